"""Times N control connections to one server: connect, read the 220
greeting, send QUIT, read the reply and wait for the close. Prints the
total in seconds. Bounded: N connections to a loopback port, 10 s per call."""

import re
import socket
import sys
import time


def read_reply(sock, buf):
    """Reads up to the final line of one reply; returns (code, rest of buf)."""
    while True:
        while b"\n" not in buf:
            chunk = sock.recv(4096)
            if not chunk:
                raise ConnectionError("closed before the reply ended: %r" % buf)
            buf += chunk
        line, _, buf = buf.partition(b"\n")
        m = re.match(rb"^(\d{3}) ", line)
        if m:
            return int(m.group(1)), buf


def one_session(port):
    with socket.create_connection(("127.0.0.1", port), timeout=10) as sock:
        code, buf = read_reply(sock, b"")
        if code != 220:
            raise RuntimeError("greeting %d" % code)
        sock.sendall(b"QUIT\r\n")
        code, buf = read_reply(sock, buf)
        if code != 221:
            raise RuntimeError("QUIT answered %d" % code)
        while sock.recv(4096):
            pass


def main():
    port, count = int(sys.argv[1]), int(sys.argv[2])
    for _ in range(5):                  # warm the page cache and the resolver
        one_session(port)
    start = time.perf_counter()
    for _ in range(count):
        one_session(port)
    print("%.3f" % (time.perf_counter() - start))


if __name__ == "__main__":
    main()

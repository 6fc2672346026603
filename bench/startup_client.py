"""Times N control connections to one server: connect, read the 220
greeting, send QUIT, read the reply and wait for the close. Prints the
total in seconds. Bounded: N connections to a loopback port, 10 s per call."""

import sys
import time

from common import connect, expect


def one_session(port):
    with connect(port) as sock:
        buf = expect(sock, b"", 220, "greeting")
        sock.sendall(b"QUIT\r\n")
        expect(sock, buf, 221, "QUIT")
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

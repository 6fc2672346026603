"""Times N NOOP round trips on one control connection: connect, read the
220 greeting, then send NOOP and read its reply N times, one at a time;
QUIT at the end. Prints the seconds the round trips took. Every reply must
carry the expected code (200; a server that wants a login first may refuse
with 530, still one round trip). Bounded: one loopback connection, 10 s per
call."""

import re
import socket
import sys
import time

FINAL = re.compile(rb"^(\d{3}) ", re.M)


class Control:
    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=10)
        self.buf = b""

    def reply(self):
        """Reads up to the final line of one reply; returns its code."""
        while True:
            end = self.buf.find(b"\n")
            if end < 0:
                chunk = self.sock.recv(4096)
                if not chunk:
                    raise ConnectionError("closed before the reply ended: %r" % self.buf)
                self.buf += chunk
                continue
            line, self.buf = self.buf[:end + 1], self.buf[end + 1:]
            m = FINAL.match(line)
            if m:
                return int(m.group(1))


def main():
    port, count, expected = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
    c = Control(port)
    if c.reply() != 220:
        raise RuntimeError("no 220 greeting")
    for _ in range(50):                 # warm up both ends
        c.sock.sendall(b"NOOP\r\n")
        c.reply()
    start = time.perf_counter()
    for _ in range(count):
        c.sock.sendall(b"NOOP\r\n")
        code = c.reply()
        if code != expected:
            raise RuntimeError("NOOP answered %d, not %d" % (code, expected))
    elapsed = time.perf_counter() - start
    c.sock.sendall(b"QUIT\r\n")
    c.reply()
    c.sock.close()
    print("%.3f" % elapsed)


if __name__ == "__main__":
    main()

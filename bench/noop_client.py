"""Times N NOOP round trips on one control connection: connect, read the
220 greeting, then send NOOP and read its reply N times, one at a time;
QUIT at the end. Prints the seconds the round trips took. Every reply must
carry the expected code (200; a server that wants a login first may refuse
with 530, still one round trip). Bounded: one loopback connection, 10 s per
call."""

import sys
import time

from common import connect, expect, read_reply


def main():
    port, count, expected = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
    sock = connect(port)
    buf = expect(sock, b"", 220, "greeting")
    for _ in range(50):                 # warm up both ends
        sock.sendall(b"NOOP\r\n")
        _, buf = read_reply(sock, buf)
    start = time.perf_counter()
    for _ in range(count):
        sock.sendall(b"NOOP\r\n")
        code, buf = read_reply(sock, buf)
        if code != expected:
            raise RuntimeError("NOOP answered %d, not %d" % (code, expected))
    elapsed = time.perf_counter() - start
    sock.sendall(b"QUIT\r\n")
    read_reply(sock, buf)
    sock.close()
    print("%.3f" % elapsed)


if __name__ == "__main__":
    main()

"""Times N login sessions to each of two servers, alternating: connect,
read the 220 greeting, (with "tls": AUTH TLS, 234 and the client
handshake,) USER, 331, PASS, 230, QUIT, 221 and the close; with "refused"
the PASS is answered 530 instead. Prints the two totals in seconds.
Arguments: plain|tls|refused, N, then port, user and password of the first
server and of the second. Bounded: 10 s per call."""

import ssl
import sys
import time

from common import connect, expect, tls_context


def one_session(port, user, password, ctx, admitted=True):
    with connect(port) as raw:
        buf = expect(raw, b"", 220, "greeting")
        sock = raw
        if ctx:
            raw.sendall(b"AUTH TLS\r\n")
            buf = expect(raw, buf, 234, "AUTH TLS")
            sock = ctx.wrap_socket(raw)
        sock.sendall(b"USER %s\r\n" % user.encode())
        buf = expect(sock, buf, 331, "USER")
        sock.sendall(b"PASS %s\r\n" % password.encode())
        buf = expect(sock, buf, 230 if admitted else 530, "PASS")
        sock.sendall(b"QUIT\r\n")
        expect(sock, buf, 221, "QUIT")
        try:
            while sock.recv(4096):
                pass
        except (ssl.SSLError, ConnectionError):
            pass                        # a close without the TLS close alert


def main():
    mode, count = sys.argv[1], int(sys.argv[2])
    servers = [(int(sys.argv[3]), sys.argv[4], sys.argv[5]),
               (int(sys.argv[6]), sys.argv[7], sys.argv[8])]
    ctx = None
    if mode == "tls":
        ctx = tls_context()
    admitted = mode != "refused"
    for server in servers:
        for _ in range(5):                  # warm the page cache
            one_session(*server, ctx, admitted)
    totals = [0.0, 0.0]
    for _ in range(count):
        for i, server in enumerate(servers):
            start = time.perf_counter()
            one_session(*server, ctx, admitted)
            totals[i] += time.perf_counter() - start
    print("%.3f %.3f" % tuple(totals))


if __name__ == "__main__":
    main()

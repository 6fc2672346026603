"""Times N explicit-TLS control connections to one server: connect, read
the 220 greeting, AUTH TLS, read 234, run the client handshake, QUIT over
TLS, read 221 and wait for the close. Prints two totals in seconds: whole
sessions, and the part from sending AUTH TLS to the end of the handshake;
the protocol and cipher agreed go to standard error. The third argument caps
the protocol version ("1.2", so that both servers can be held to the same
one; "any" for no cap). Given more ports, the sessions go to the servers in
turn and a pair of totals is printed for each. Bounded: N
connections to each loopback port, 10 s per call."""

import ssl
import sys
import time

from common import connect, expect, tls_context


def one_session(port, ctx):
    with connect(port) as raw:
        buf = expect(raw, b"", 220, "greeting")
        auth = time.perf_counter()
        raw.sendall(b"AUTH TLS\r\n")
        buf = expect(raw, buf, 234, "AUTH TLS")
        if buf:
            raise RuntimeError("bytes in clear after 234: %r" % buf)
        with ctx.wrap_socket(raw) as tls:
            handshake = time.perf_counter() - auth
            tls.sendall(b"QUIT\r\n")
            expect(tls, b"", 221, "QUIT")
            agreed = (tls.version(), tls.cipher()[0])
            try:
                while tls.recv(4096):
                    pass
            except (ssl.SSLError, ConnectionError):
                pass                    # a close without the TLS close alert
            return agreed, handshake


def main():
    port, count = int(sys.argv[1]), int(sys.argv[2])
    ctx = tls_context()
    if len(sys.argv) > 3 and sys.argv[3] == "1.2":
        ctx.maximum_version = ssl.TLSVersion.TLSv1_2
    ports = [port] + [int(p) for p in sys.argv[4:]]
    agreed = {}
    for p in ports:
        for _ in range(5):              # warm the page cache
            agreed[p], _ = one_session(p, ctx)
    totals = [[0.0, 0.0] for _ in ports]
    for _ in range(count):
        for i, p in enumerate(ports):
            start = time.perf_counter()
            handshake = one_session(p, ctx)[1]
            totals[i][0] += time.perf_counter() - start
            totals[i][1] += handshake
    print(" ".join("%.3f %.3f" % (whole, hs) for whole, hs in totals))
    for p in ports:
        print("port %d: %s %s" % (p, *agreed[p]), file=sys.stderr)


if __name__ == "__main__":
    main()

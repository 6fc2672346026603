"""Times N explicit-TLS control connections to one server: connect, read
the 220 greeting, AUTH TLS, read 234, run the client handshake, QUIT over
TLS, read 221 and wait for the close. Prints two totals in seconds: whole
sessions, and the part from sending AUTH TLS to the end of the handshake;
the protocol and cipher agreed go to standard error. Bounded: N connections to a
loopback port, 10 s per call. An optional third argument caps the protocol
version ("1.2"), so that both servers can be held to the same one."""

import ssl
import sys
import time

from common import connect, expect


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
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE     # the bench certificate is self-signed
    if len(sys.argv) > 3 and sys.argv[3] == "1.2":
        ctx.maximum_version = ssl.TLSVersion.TLSv1_2
    for _ in range(5):                  # warm the page cache
        agreed, _ = one_session(port, ctx)
    handshakes = 0.0
    start = time.perf_counter()
    for _ in range(count):
        handshakes += one_session(port, ctx)[1]
    print("%.3f %.3f" % (time.perf_counter() - start, handshakes))
    print("port %d: %s %s" % (port, *agreed), file=sys.stderr)


if __name__ == "__main__":
    main()

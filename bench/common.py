"""What the benchmark clients share: the control connection to a server on
the loopback address and the reading of its replies."""

import re
import socket

TIMEOUT = 10                            # seconds, for every socket call
# Compiled once: the NOOP client reads ten thousand replies in its timed loop.
FINAL = re.compile(rb"(\d{3}) ")


def connect(port):
    return socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT)


def read_reply(sock, buf):
    """Reads up to the final line of one reply; returns (code, rest of buf)."""
    while True:
        end = buf.find(b"\n")
        if end < 0:
            chunk = sock.recv(4096)
            if not chunk:
                raise ConnectionError("closed before the reply ended: %r" % buf)
            buf += chunk
            continue
        line, buf = buf[:end], buf[end + 1:]
        m = FINAL.match(line)
        if m:
            return int(m.group(1)), buf


def expect(sock, buf, code, what):
    """read_reply, failing unless the reply carries code; returns the rest."""
    got, buf = read_reply(sock, buf)
    if got != code:
        raise RuntimeError("%s answered %d" % (what, got))
    return buf


def logged_in(port, user, password):
    """A control connection after USER and PASS; (socket, rest of buf)."""
    sock = connect(port)
    buf = expect(sock, b"", 220, "greeting")
    sock.sendall(b"USER %s\r\n" % user.encode())
    buf = expect(sock, buf, 331, "USER")
    sock.sendall(b"PASS %s\r\n" % password.encode())
    return sock, expect(sock, buf, 230, "PASS")


class Control:
    """A logged-in control connection, optionally protected with AUTH TLS
    and PROT P, that opens passive data connections."""

    def __init__(self, port, user, password, tls=None):
        self.tls = tls
        self.sock = connect(port)
        self.buf = expect(self.sock, b"", 220, "greeting")
        if tls:
            self.cmd("AUTH TLS", 234)
            self.sock = tls.wrap_socket(self.sock)
        self.send("USER " + user)
        code, self.buf = read_reply(self.sock, self.buf)
        if code == 331:
            self.cmd("PASS " + password, 230)
        elif code != 230:               # 230: a login that asks no password
            raise RuntimeError("USER %s answered %d" % (user, code))
        if tls:
            self.cmd("PBSZ 0", 200)
            self.cmd("PROT P", 200)
        self.cmd("TYPE I", 200)

    def send(self, line):
        self.sock.sendall(line.encode() + b"\r\n")

    def reply(self, code):
        self.buf = expect(self.sock, self.buf, code, "command")

    def cmd(self, line, code):
        self.send(line)
        try:
            self.reply(code)
        except RuntimeError as e:
            raise RuntimeError("%s: %s" % (line, e)) from None

    def data(self):
        """EPSV, then the data connection (under TLS when protected, the
        control connection's session resumed as servers may require)."""
        self.send("EPSV")
        while True:
            end = self.buf.find(b"\n")
            if end < 0:
                chunk = self.sock.recv(4096)
                if not chunk:
                    raise ConnectionError("closed after EPSV")
                self.buf += chunk
                continue
            line, self.buf = self.buf[:end], self.buf[end + 1:]
            if line[:4] == b"229 ":
                break
            if FINAL.match(line):
                raise RuntimeError("EPSV: %r" % line)
        port = int(line.split(b"(|||")[1].split(b"|")[0])
        return connect(port)

    def secure(self, raw):
        """The data connection's TLS, once the server has sent its 150."""
        if not self.tls:
            return raw
        return self.tls.wrap_socket(raw, session=self.sock.session)

    def quit(self):
        try:
            self.send("QUIT")
            self.sock.close()
        except OSError:
            pass


def tls_context():
    import ssl
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE     # the bench certificate is self-signed
    return ctx

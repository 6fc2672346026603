"""TLS on the control connection as real clients see it: AUTH with ftplib,
curl and lftp up to the login, implicit TLS with and without a banner, the
replies of AUTH, PBSZ and PROT, the certificate and key lookup and the
protocol settings at start-up, a failed handshake, and the login time-out
that bounds a handshake the client never finishes."""

import fcntl
import ftplib
import os
import re
import shutil
import socket
import ssl
import subprocess
import threading
import time

import pytest

from conftest import TIMEOUT, client_context

# One distinct text per number; the conversions are those the daemon passes.
TEXTS = {
    5: "not understood <%s>",
    8: "log in first",
    9: "<%s> done",
    173: "bye",
    185: "idle for <%d>",
    214: "already protected",
    3: "user <%s> noted",
    6: "login incorrect",
    215: "auth tls go",
    216: "handshake failed <%s>",
    217: "auth ssl go",
    218: "auth <%s> unknown",
    220: "pbsz 0 taken",
    221: "pbsz <%d> refused",
    223: "prot C taken",
    224: "prot P taken",
    225: "prot <%s> refused",
    555: "<%s> not implemented",
    629: r"feat list\r\n%s",
    630: "feat end",
    633: "tls set-up failed",
    634: "cannot seed",
}

GREETING = b"220 ok\r\n"
TLS_SETUP_FAILED = b"530 tls set-up failed\r\n"


def refusal(cause=None):
    """The refusal of a bad TLS set-up, after the line that gives its cause."""
    return (b"530- " + cause.encode() + b"\r\n" if cause else b"") + TLS_SETUP_FAILED


NO_KEY_MATCH = refusal("The file KEY_FILE names does not match the certificate.")
USER_REFUSED = "530 login incorrect"   # no such account
FAILED_NEGOTIATION = "Failed TLS negotiation on control channel, disconnected. ({})"


def start(site, *options, env=None):
    """Starts the site with the texts above; `env` adds to the daemon's
    environment."""
    site.start_with_texts(TEXTS, *options, env=env)


def upgrade(client):
    """Runs the client's handshake on a RawClient after 234."""
    assert client.buf == b""
    client.sock = client_context().wrap_socket(client.sock)
    return client


# --- real clients over explicit TLS ---

def test_ftplib_gets_through_auth_pbsz_prot_to_the_login(site):
    start(site)
    ftp = site.track(ftplib.FTP_TLS(context=client_context(), timeout=TIMEOUT))
    assert ftp.connect("127.0.0.1", site.launcher.port) == GREETING.decode().strip()
    assert ftp.auth() == "234 auth tls go"
    assert isinstance(ftp.sock, ssl.SSLSocket)
    assert ftp.prot_p() == "200 prot P taken"
    with pytest.raises(ftplib.error_perm, match=re.escape(USER_REFUSED)):
        ftp.login()
    assert ftp.quit() == "221 bye"
    assert site.wait_exit() == 0


def test_curl_gets_through_auth_to_the_login(site):
    start(site)
    run = subprocess.run(["curl", "-v", "--no-progress-meter", "--ssl-reqd", "-k",
                          "--max-time", str(TIMEOUT), f"ftp://127.0.0.1:{site.launcher.port}/"],
                         capture_output=True, text=True, timeout=TIMEOUT + 5)
    transcript = run.stderr
    lines = [line for line in transcript.splitlines() if line[:2] in ("> ", "< ")]
    # curl asks for AUTH SSL first and logs in before PBSZ and PROT, which a
    # refused login leaves unsent.
    assert lines[:5] == ["< 220 ok", "> AUTH SSL", "< 234 auth ssl go",
                         "> USER anonymous", "< 331 user <anonymous> noted"], transcript
    assert lines[6] == f"< {USER_REFUSED}", transcript
    assert "SSL connection using TLSv1.3" in transcript
    assert run.returncode == 67          # CURLE_LOGIN_DENIED: a clean refusal
    assert site.wait_exit() in (0, 255)  # closed by curl: end of input or a lost connection


def test_lftp_gets_through_auth_to_the_login(site):
    start(site)
    # A named user: lftp keeps anonymous logins in clear unless told otherwise.
    # Like curl, it sends PBSZ and PROT only after a login.
    run = subprocess.run(["lftp", "-d", "-u", "tester,secret", "-e",
                          "set ftp:ssl-force true; set ssl:verify-certificate no; "
                          "set net:max-retries 1; set net:timeout 5; ls; bye",
                          "-p", str(site.launcher.port), "127.0.0.1"],
                         capture_output=True, text=True, timeout=30)
    transcript = run.stdout + run.stderr
    sent = [line for line in transcript.splitlines() if line.startswith(("---> ", "<--- "))]
    auth = sent.index("---> AUTH TLS")
    assert sent[auth + 1] == "<--- 234 auth tls go"
    after = sent[auth + 2:]
    assert "---> USER tester" in after
    assert f"<--- {USER_REFUSED}" in after
    # A refused login is given up on (net:max-retries) without a QUIT.
    last = transcript.splitlines()[-1]
    assert last.startswith("ls: ") and USER_REFUSED in last, last
    assert run.returncode == 1
    assert site.wait_exit() in (0, 255)


# --- implicit TLS ---

def implicit_ftp(port):
    """ftplib on a socket that is TLS from its first byte."""
    ctx = client_context()
    ftp = ftplib.FTP_TLS(context=ctx, timeout=TIMEOUT)
    ftp.sock = ctx.wrap_socket(socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT))
    ftp.af = ftp.sock.family
    ftp.file = ftp.sock.makefile("r", encoding=ftp.encoding)
    ftp.welcome = ftp.getresp()
    return ftp


def test_ftplib_over_implicit_tls(site):
    site.config += ["TLS_FTPS 1"]
    start(site)
    ftp = site.track(implicit_ftp(site.launcher.port))
    assert ftp.welcome == "220 ok"
    # Already protected: a second AUTH is refused.
    with pytest.raises(ftplib.error_perm, match="534 already protected"):
        ftp.sendcmd("AUTH TLS")
    assert ftp.prot_p() == "200 prot P taken"
    with pytest.raises(ftplib.error_perm, match=re.escape(USER_REFUSED)):
        ftp.login()                      # no AUTH: the socket is protected already
    assert ftp.quit() == "221 bye"
    assert site.wait_exit() == 0


def test_curl_over_implicit_tls(site):
    site.config += ["TLS_FTPS 1"]
    start(site)
    run = subprocess.run(["curl", "-v", "--no-progress-meter", "-k", "--max-time", str(TIMEOUT),
                          f"ftps://127.0.0.1:{site.launcher.port}/"],
                         capture_output=True, text=True, timeout=TIMEOUT + 5)
    transcript = run.stderr
    lines = [line for line in transcript.splitlines() if line[:2] in ("> ", "< ")]
    assert lines[0] == "< 220 ok", transcript
    assert "> AUTH SSL" not in lines and "> AUTH TLS" not in lines
    assert "> USER anonymous" in lines
    assert f"< {USER_REFUSED}" in lines
    assert run.returncode == 67
    assert site.wait_exit() in (0, 255)


class MemoryTls:
    """A client handshake driven by hand, so the test sees the raw bytes
    that arrive before and during it."""

    def __init__(self, sock):
        self.sock = sock
        self.incoming = ssl.MemoryBIO()
        self.outgoing = ssl.MemoryBIO()
        self.obj = client_context().wrap_bio(self.incoming, self.outgoing)
        self.first_bytes = None

    def _pump(self):
        data = self.outgoing.read()
        if data:
            self.sock.sendall(data)
        chunk = self.sock.recv(65536)
        if not chunk:
            raise ConnectionError("closed during TLS")
        if self.first_bytes is None:
            self.first_bytes = chunk
        self.incoming.write(chunk)

    def handshake(self):
        while True:
            try:
                self.obj.do_handshake()
                break
            except ssl.SSLWantReadError:
                self._pump()
        data = self.outgoing.read()
        if data:
            self.sock.sendall(data)

    def read_until(self, end):
        out = b""
        while not out.endswith(end):
            try:
                out += self.obj.read(65536)
            except ssl.SSLWantReadError:
                self._pump()
        return out


def test_implicit_tls_sends_the_banner_after_the_handshake(site):
    (site.data / "text" / "banner.txt").write_text("Welcome to the test site\nsecond line\n")
    site.config += ["TLS_FTPS 1", "banner /ftp-data/text/banner.txt"]
    start(site)
    with socket.create_connection(("127.0.0.1", site.launcher.port), timeout=TIMEOUT) as sock:
        # The daemon speaks only after the client's hello, and then TLS.
        sock.settimeout(1)
        with pytest.raises(socket.timeout):
            sock.recv(1, socket.MSG_PEEK)
        sock.settimeout(TIMEOUT)
        tls = MemoryTls(sock)
        tls.handshake()
        assert tls.first_bytes[0] == 0x16            # a handshake record
        assert tls.first_bytes[1:2] == b"\x03"
        assert tls.read_until(GREETING) == \
            b"220- Welcome to the test site\r\n220- second line\r\n" + GREETING


def test_plain_banner_comes_before_the_greeting(site):
    (site.data / "text" / "banner.txt").write_text("Welcome\n")
    site.config += ["banner /ftp-data/text/banner.txt"]
    start(site)
    with site.raw() as c:
        assert c.reply() == b"220- Welcome\r\n" + GREETING
        assert c.command("AUTH TLS") == b"234 auth tls go\r\n"
        upgrade(c)
        assert c.command("QUIT") == b"221 bye\r\n"
    assert site.wait_exit() == 0


# --- AUTH, PBSZ and PROT replies, before and after the handshake ---

REPLIES = [
    ("PBSZ 0", b"200 pbsz 0 taken\r\n"),
    ("PBSZ 1024", b"504 pbsz <1024> refused\r\n"),
    ("PROT P", b"200 prot P taken\r\n"),
    ("PROT C", b"200 prot C taken\r\n"),
    ("prot p", b"200 prot P taken\r\n"),
    ("PROT S", b"504 prot <S> refused\r\n"),
    ("PROT E", b"504 prot <E> refused\r\n"),
    ("AUTH XYZ", b"504 auth <XYZ> unknown\r\n"),
    ("AUTH tls-x", b"504 auth <TLS-X> unknown\r\n"),
]


@pytest.mark.parametrize("mechanism, answer", [
    ("AUTH TLS", b"234 auth tls go\r\n"),
    ("AUTH tls", b"234 auth tls go\r\n"),
    ("AUTH TLS-C", b"234 auth tls go\r\n"),
    ("AUTH SSL", b"234 auth ssl go\r\n"),
    ("AUTH TLS-S", b"234 auth ssl go\r\n"),
])
def test_auth_pbsz_prot_replies(site, mechanism, answer):
    start(site)
    with site.raw() as c:
        assert c.reply() == GREETING
        for line, want in REPLIES:          # before AUTH: accepted all the same, but protection
            if line.upper() == "PROT P":
                want = b"503 PROT P needs a protected control connection: AUTH TLS first.\r\n"
            assert c.command(line) == want, line
        assert c.command(mechanism) == answer
        upgrade(c)
        for line, want in REPLIES:
            assert c.command(line) == want, line
        for again in ("AUTH TLS", "AUTH SSL", "AUTH TLS-C", "AUTH TLS-S"):
            assert c.command(again) == b"534 already protected\r\n", again
        assert c.command("NOOP") == b"200 <NOOP> done\r\n"
        assert c.command("QUIT") == b"221 bye\r\n"
    assert site.wait_exit() == 0


# --- a failed handshake ---

def test_garbage_after_234_ends_with_421_and_status_1(site):
    start(site)
    with site.raw() as c:
        assert c.reply() == GREETING
        assert c.command("AUTH TLS") == b"234 auth tls go\r\n"
        # Five bytes, one record header's worth: all of it is read, so the
        # daemon's close sends no reset that would overtake its reply.
        c.sock.sendall(b"JUNK\n")
        rest = c.read_to_eof()
    m = re.fullmatch(rb"421 handshake failed <(SSL_accept\(ctrl\): \(SSL_ERROR_SSL\) "
                     rb"error:[0-9A-F]{8}:SSL routines::[^>]+)>\r\n", rest)
    assert m, rest
    assert site.wait_exit() == 1
    assert FAILED_NEGOTIATION.format(m.group(1).decode()) in site.log_messages("error.log")


# --- certificate, key and protocol settings at start-up ---

def split_pem(pem_path, cert_path, key_path):
    """Writes the certificate and the key of a combined PEM file apart."""
    text = pem_path.read_text()
    cert = re.search(r"-----BEGIN CERTIFICATE-----.*?-----END CERTIFICATE-----\n", text, re.S)
    key = re.search(r"-----BEGIN [A-Z ]*PRIVATE KEY-----.*?-----END [A-Z ]*PRIVATE KEY-----\n",
                    text, re.S)
    assert cert and key
    cert_path.write_text(cert.group(0))
    key_path.write_text(key.group(0))


def other_key(path):
    subprocess.run(["openssl", "genpkey", "-algorithm", "EC", "-pkeyopt",
                    "ec_paramgen_curve:prime256v1", "-out", path],
                   check=True, capture_output=True, timeout=60)


def handshake_version(site):
    """Runs AUTH TLS and the handshake; the protocol version agreed."""
    with site.raw() as c:
        assert c.reply() == GREETING
        assert c.command("AUTH TLS") == b"234 auth tls go\r\n"
        upgrade(c)
        version = c.sock.version()
        assert c.command("QUIT") == b"221 bye\r\n"
    assert site.wait_exit() == 0
    return version


def refused_at_start(site, reply=None):
    """The refusal of every client; `reply` gives it whole, else any one line
    of cause may come before the final line."""
    with site.raw() as c:
        data = c.read_to_eof()
    if reply is None:
        assert re.fullmatch(rb"(530- [^\r\n]+\r\n)?" + re.escape(TLS_SETUP_FAILED), data), data
    else:
        assert data == reply
    assert site.wait_exit() == 0


# Each row: how to lay out the files ("dir" is a directory outside the site
# root), the configuration lines, the environment, and the outcome: the
# protocol version a handshake agrees on, or None for a refused start-up.
def layout_none(site, d):
    pass


def layout_cert_dir(site, d):
    shutil.copyfile(site.certificate, d / "named.pem")


def layout_split(site, d):
    split_pem(site.certificate, d / "cert.pem", d / "key.pem")


def layout_split_other_key(site, d):
    layout_split(site, d)
    other_key(d / "key.pem")


def layout_split_traditional_key(site, d):
    """The key in its type's own form ("EC PRIVATE KEY")."""
    layout_split(site, d)
    subprocess.run(["openssl", "pkey", "-in", d / "key.pem", "-traditional", "-out", d / "ec.pem"],
                   check=True, capture_output=True, timeout=60)
    (d / "ec.pem").replace(d / "key.pem")


def layout_split_key_of_another_type(site, d):
    layout_split(site, d)
    subprocess.run(["openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048",
                    "-out", d / "key.pem"], check=True, capture_output=True, timeout=60)


def layout_rsa(site, d):
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", d / "rsa.pem",
                    "-out", d / "rsa.crt", "-days", "2", "-subj", "/CN=localhost"],
                   check=True, capture_output=True, timeout=60)
    (d / "rsa.pem").write_text((d / "rsa.crt").read_text() + (d / "rsa.pem").read_text())


SETTINGS = [
    pytest.param(layout_cert_dir, ["CERT_FILE named.pem"], {"SSL_CERT_DIR": "{dir}"}, "TLSv1.3",
                 id="name-without-slash-in-cert-dir"),
    pytest.param(layout_none, ["CERT_FILE named.pem"], {"SSL_CERT_DIR": "{dir}"},
                 refusal("The file CERT_FILE names cannot be opened: No such file or directory."),
                 id="name-without-slash-found-nowhere"),
    pytest.param(layout_none, ["CERT_FILE {dir}/missing.pem"], {},
                 refusal("The file CERT_FILE names cannot be opened: No such file or directory."),
                 id="missing-certificate"),
    pytest.param(layout_none, ["KEY_FILE {dir}/missing.pem"], {}, "TLSv1.3",
                 id="missing-key-falls-back-to-certificate"),
    pytest.param(layout_split, ["CERT_FILE {dir}/cert.pem", "KEY_FILE {dir}/key.pem"], {}, "TLSv1.3",
                 id="separate-key"),
    pytest.param(layout_split, ["CERT_FILE {dir}/cert.pem"], {},
                 refusal("The file CERT_FILE names holds no private key."), id="certificate-without-key"),
    pytest.param(layout_split_other_key, ["CERT_FILE {dir}/cert.pem", "KEY_FILE {dir}/key.pem"], {},
                 NO_KEY_MATCH, id="key-of-another-certificate"),
    pytest.param(layout_split_traditional_key, ["CERT_FILE {dir}/cert.pem", "KEY_FILE {dir}/key.pem"], {},
                 "TLSv1.3", id="separate-key-in-its-type's-form"),
    pytest.param(layout_split_key_of_another_type, ["CERT_FILE {dir}/cert.pem", "KEY_FILE {dir}/key.pem"], {},
                 NO_KEY_MATCH, id="key-of-another-type"),
    pytest.param(layout_rsa, ["CERT_FILE {dir}/rsa.pem"], {}, "TLSv1.3", id="rsa-certificate-and-key"),
    pytest.param(layout_none, ["TLS_MIN_PROTOCOL TLSv1.4"], {},
                 refusal("TLS_MIN_PROTOCOL names no protocol (TLSv1, TLSv1.1, TLSv1.2, TLSv1.3)."),
                 id="min-protocol-unknown"),
    pytest.param(layout_none, ["TLS_MAX_PROTOCOL SSLv3"], {},
                 refusal("TLS_MAX_PROTOCOL names no protocol (TLSv1, TLSv1.1, TLSv1.2, TLSv1.3)."),
                 id="max-protocol-unknown"),
    pytest.param(layout_none, ["TLS_MAX_PROTOCOL tlsv1.2"], {}, "TLSv1.2", id="max-protocol-1.2"),
    pytest.param(layout_none, ["TLS_MIN_PROTOCOL TLSv1.3"], {}, "TLSv1.3", id="min-protocol-1.3"),
    pytest.param(layout_none, ["TLS_MIN_PROTOCOL TLSv1.2", "TLS_MIN_PROTOCOL TLSv1.9"], {}, "TLSv1.3",
                 id="first-line-wins"),
]


@pytest.mark.parametrize("layout, lines, env, outcome", SETTINGS)
def test_tls_settings_at_start_up(site, layout, lines, env, outcome):
    elsewhere = site.base / "elsewhere"
    elsewhere.mkdir()
    layout(site, elsewhere)
    # The fixture's CERT_FILE line comes first and would win; rows that name
    # the certificate replace it.
    if any(line.startswith("CERT_FILE") for line in lines):
        site.config = [line for line in site.config if not line.startswith("CERT_FILE")]
    site.config += [line.format(dir=elsewhere) for line in lines]
    start(site, env={k: v.format(dir=elsewhere) for k, v in env.items()})
    if isinstance(outcome, bytes):
        refused_at_start(site, outcome)
    else:
        assert handshake_version(site) == outcome


def layout_not_pem(site, d):
    (d / "garbage.pem").write_text("not a certificate\n")


# Each row: the layout and lines as above, and the error-log lines (patterns,
# in order) that say why a client was refused: set-up happens before the
# change of root, and the refusal must still be found in the site's log.
REASONS = [
    pytest.param(layout_none, ["CERT_FILE {dir}/missing.pem"],
                 [r"CERT_FILE {dir}/missing\.pem cannot be opened: No such file or directory",
                  r"No certificate files found!"], id="missing-certificate"),
    pytest.param(layout_none, ["CERT_FILE named.pem"],
                 [r"CERT_FILE named\.pem cannot be opened: No such file or directory, nor found in {dir} or \S+",
                  r"No certificate files found!"], id="name-without-slash-found-nowhere"),
    pytest.param(layout_not_pem, ["CERT_FILE {dir}/garbage.pem"],
                 [r"SSL_CTX_use_certificate_file\({dir}/garbage\.pem\) error:[0-9A-F]+:SSL routines::PEM lib",
                  r"CERT_FILE {dir}/garbage\.pem holds no certificate",
                  r"error creating main ssl ctx 3"], id="certificate-not-pem"),
    pytest.param(layout_split, ["CERT_FILE {dir}/cert.pem"],
                 [r"SSL_CTX_use_PrivateKey_file\({dir}/cert\.pem\) error:[0-9A-F]+:SSL routines::PEM lib",
                  r"CERT_FILE {dir}/cert\.pem holds no private key, and no KEY_FILE names another",
                  r"error creating main ssl ctx 4"], id="certificate-without-key"),
    pytest.param(layout_none, ["TLS_MIN_PROTOCOL TLSv1.4"],
                 [r"TLSv1\.4 is not a valid value for TLS_MIN_PROTOCOL"], id="min-protocol-unknown"),
]


@pytest.mark.parametrize("layout, lines, logged", REASONS)
def test_refused_tls_set_up_says_why_in_the_error_log(site, layout, lines, logged):
    """Every client is refused, one in clear too: start-up sets TLS up for
    all. The reason, with the file and the library's words, is in the
    site's error log."""
    elsewhere = site.base / "elsewhere"
    elsewhere.mkdir()
    layout(site, elsewhere)
    if any(line.startswith("CERT_FILE") for line in lines):
        site.config = [line for line in site.config if not line.startswith("CERT_FILE")]
    site.config += [line.format(dir=elsewhere) for line in lines]
    start(site, env={"SSL_CERT_DIR": str(elsewhere)})
    refused_at_start(site)
    messages = site.log_messages("error.log")
    patterns = [p.format(dir=re.escape(str(elsewhere))) for p in logged]
    assert len(messages) == len(patterns), messages
    for message, pattern in zip(messages, patterns):
        assert re.fullmatch(pattern, message), messages


def test_unseedable_generator_refuses_start_up(site):
    # A random generator the library cannot instantiate: it never reports
    # itself seeded, whatever is fed to it.
    conf = site.base / "openssl.cnf"
    conf.write_text("openssl_conf = init\n[init]\nrandom = random_sect\n"
                    "[random_sect]\nrandom = CTR-DRBG\ncipher = NO-SUCH-CIPHER\n")
    start(site, env={"OPENSSL_CONF": str(conf)})
    with site.raw() as c:
        assert c.read_to_eof() == b"530 cannot seed\r\n"
    assert site.wait_exit() == 0


# The library's configuration file of a checked set-up is left unread only
# when it sets nothing up; one that does holds for every start-up after the
# first, and so does an edit that makes one that set nothing set something.
CHACHA_ONLY = ("openssl_conf = init\n[init]\nssl_conf = ssl_sect\n[ssl_sect]\n"
               "system_default = system_sect\n[system_sect]\n"
               "Ciphersuites = TLS_CHACHA20_POLY1305_SHA256\n")
SETS_NOTHING = "openssl_conf = init\n[init]\n"


def handshake_cipher(site):
    """Runs AUTH TLS and the handshake; the cipher suite agreed."""
    with site.raw() as c:
        assert c.reply() == GREETING
        assert c.command("AUTH TLS") == b"234 auth tls go\r\n"
        upgrade(c)
        cipher = c.sock.cipher()[0]
        assert c.command("QUIT") == b"221 bye\r\n"
    assert site.wait_exit() == 0
    return cipher


@pytest.mark.parametrize("confs", [
    pytest.param([(CHACHA_ONLY, "TLS_CHACHA20_POLY1305_SHA256")], id="sets-up"),
    pytest.param([(SETS_NOTHING, "TLS_AES_256_GCM_SHA384"), (CHACHA_ONLY, "TLS_CHACHA20_POLY1305_SHA256")],
                 id="edited-to-set-up"),
])
def test_checked_set_up_keeps_its_library_configuration(site, confs):
    conf = site.base / "openssl.cnf"
    conf.write_text(confs[0][0])
    start(site, env={"OPENSSL_CONF": str(conf)})
    for text, cipher in confs:
        conf.write_text(text)
        for _ in range(3):               # the first checks, the others find it checked
            assert handshake_cipher(site) == cipher


# --- a set-up checked before ---
# The first start-up of a set-up builds the three contexts and remembers the
# set-up; later ones build a context only when a handshake needs it. Neither
# may let a start-up through that the first would refuse.

def test_later_start_ups_of_a_checked_set_up_run_tls(site):
    start(site)
    for _ in range(3):                   # the first checks, the others find it checked
        assert handshake_version(site) == "TLSv1.3"
    implicit_conf = site.base / "implicit.conf"
    implicit_conf.write_text(site.config_path.read_text() + "TLS_FTPS 1\n")
    site.launcher = site.launch([site.bin, "-r", implicit_conf, "-I", "0", "-n", "0",
                                 "-s", site.base / "strings.bin"])
    for _ in range(2):
        ftp = site.track(implicit_ftp(site.launcher.port))
        assert ftp.welcome == "220 ok"
        assert ftp.quit() == "221 bye"
        assert site.wait_exit() == 0


def replace_key(site, d):
    other_key(d / "key.pem")


def rewrite_key_in_place(site, d):
    """Another key of the same length into the same file: the same inode and
    size, and maybe the same time stamps."""
    fresh = d / "fresh.pem"
    other_key(fresh)
    with open(d / "key.pem", "r+b") as f:
        f.write(fresh.read_bytes())
        f.truncate()


def remove_certificate(site, d):
    (d / "cert.pem").unlink()


def add_lines(*lines):
    def change(site, d):
        site.config += list(lines)
        site.write_config()
    return change


def assertion(expression):
    return re.compile(rb"550 ASSERT: \(" + re.escape(expression.encode()) +
                      rb"\) in file \S+ line \d+ inside function tls_init_ctx\r\n")


CHANGES = [
    pytest.param(replace_key, NO_KEY_MATCH, None, id="key-of-another-certificate"),
    pytest.param(rewrite_key_in_place, NO_KEY_MATCH, None, id="key-rewritten-in-place"),
    pytest.param(remove_certificate, refusal("The file CERT_FILE names cannot be opened: No such file or directory."),
                 None, id="certificate-removed"),
    pytest.param(add_lines("CIPHERS_FOR_DATA NO-SUCH-CIPHER"), None,
                 "SSL_CTX_set_cipher_list(ssl_ctx, tls_cipher_list)", id="data-cipher-list-unknown"),
    pytest.param(add_lines("CIPHERS13_FOR_DIR TLS_NO_SUCH_SUITE"), None,
                 "SSL_CTX_set_ciphersuites(ssl_ctx, tls13_cipher_suites)", id="listing-suites-unknown"),
    pytest.param(add_lines("ECDHE_CURVES no-such-curve"), None,
                 "SSL_CTX_set1_groups_list(ctx.get(), ecdhe_curves) == 1", id="curves-unknown"),
]


@pytest.mark.parametrize("checked_before", [False, True], ids=["first-start-up", "checked-before"])
@pytest.mark.parametrize("change, reply, report", CHANGES)
def test_start_up_refuses_a_bad_set_up_checked_or_not(site, change, reply, report, checked_before):
    """Refused at start-up with the reply a client always got, whether or not
    an earlier start-up checked the set-up before it went bad."""
    d = site.base / "elsewhere"
    d.mkdir()
    split_pem(site.certificate, d / "cert.pem", d / "key.pem")
    site.config = [line for line in site.config if not line.startswith("CERT_FILE")]
    site.config += [f"CERT_FILE {d}/cert.pem", f"KEY_FILE {d}/key.pem"]
    start(site)
    if checked_before:
        for _ in range(2):
            assert handshake_version(site) == "TLSv1.3"
    change(site, d)
    if report:
        site.expect_assertion_report(report)
    with site.raw() as c:
        data = c.read_to_eof()
    if reply:
        assert data == reply
    else:
        assert assertion(report).fullmatch(data), data
    assert site.wait_exit() == 0


# Records of set-ups gone by are never looked up again: however many set-ups
# a host goes through, the folder of checked set-ups holds at most 64. The
# folder is shared by every daemon on the host, so each daemon here sees one
# of the test's own in its place, through a mount namespace of its own.
CHECKED_DIR = os.environ.get("QORVEX_CHECKED_DIR", "/run/qorvex")
CHECKED_RECORDS_MAX = 64
RECORD_NAME = re.compile(r"setup-[0-9a-f]{16}")


def test_folder_of_checked_set_ups_stays_bounded(site):
    own = site.base / "checked"
    own.mkdir(mode=0o700)
    os.makedirs(CHECKED_DIR, mode=0o700, exist_ok=True)     # the mount point
    strings = site.write_strings(TEXTS)
    site.config += ["login_prompt ok"]
    site.start(argv=["unshare", "--mount", "--propagation", "private",
                     "/bin/sh", "-c", 'mount --bind "$0" "$1" && shift && exec "$@"', own, CHECKED_DIR,
                     site.bin, "-r", site.config_path, "-I", "0", "-n", "0", "-s", strings])
    records = set()
    for i in range(CHECKED_RECORDS_MAX + 8):
        cert = site.base / f"cert-{i}.pem"          # a path of its own: a set-up of its own
        shutil.copyfile(site.certificate, cert)
        cert.chmod(0o600)
        site.config = [f"CERT_FILE {cert}" if line.startswith("CERT_FILE ") else line for line in site.config]
        site.write_config()
        assert handshake_version(site) == "TLSv1.3"
        before, records = records, {p.name for p in own.iterdir()}
        assert all(RECORD_NAME.fullmatch(name) for name in records), records
        assert len(records - before) == 1, f"set-up {i} not remembered"
        assert len(records) <= CHECKED_RECORDS_MAX, f"set-up {i}"


# --- the login time-out bounds the handshake ---

TIMED_OUT = "SSL_accept(ctrl): (SSL_ERROR_SYSCALL) with errno Connection timed out"


@pytest.mark.slow
def test_silent_client_is_cut_off_at_the_login_time_out(site):
    """Two clients that never send a TLS hello, side by side: one after
    AUTH TLS, one on an implicit-TLS site (a second launcher on the same
    site root, its configuration file beside the first)."""
    start(site)
    implicit_conf = site.base / "implicit.conf"
    implicit_conf.write_text(site.config_path.read_text() + "TLS_FTPS 1\n")
    strings = site.base / "strings.bin"
    implicit = site.launch([site.bin, "-r", implicit_conf, "-I", "0", "-n", "0", "-s", strings])
    results = {}

    def after_auth():
        with site.raw(timeout=90) as c:
            assert c.reply() == GREETING
            assert c.command("AUTH TLS") == b"234 auth tls go\r\n"
            started = time.monotonic()
            results["auth"] = (c.read_to_eof(), time.monotonic() - started)

    def implicit_silent():
        with socket.create_connection(("127.0.0.1", implicit.port), timeout=90) as sock:
            started = time.monotonic()
            data = b""
            while chunk := sock.recv(4096):
                data += chunk
            results["implicit"] = (data, time.monotonic() - started)

    threads = [threading.Thread(target=f) for f in (after_auth, implicit_silent)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(100)

    data, took = results["auth"]
    assert data == f"421 handshake failed <{TIMED_OUT}>\r\n".encode()
    assert 58.5 <= took <= 63
    assert site.wait_exit(10) == 1

    data, took = results["implicit"]
    assert data == b""               # nothing in clear, not even the failure
    assert 58.5 <= took <= 63
    assert implicit.wait_exit(10) == 0
    assert site.log_messages("error.log").count(FAILED_NEGOTIATION.format(TIMED_OUT)) == 2


@pytest.mark.slow
def test_handshake_failure_is_answered_while_the_error_log_is_locked(site):
    """Another daemon of the site may be appending to error.log when the
    handshake times out: the failure is answered at once all the same, and
    logged once the lock is free."""
    start(site)
    log = site.data / "logs" / "error.log"
    with site.raw(timeout=90) as c:
        assert c.reply() == GREETING
        assert c.command("AUTH TLS") == b"234 auth tls go\r\n"
        started = time.monotonic()
        # The lock the daemon's log writer takes: fcntl, a write lock over
        # the whole file.
        fd = os.open(log, os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o644)
        try:
            fcntl.lockf(fd, fcntl.LOCK_EX)
            data = c.reply()
            took = time.monotonic() - started
            assert data == f"421 handshake failed <{TIMED_OUT}>\r\n".encode()
            assert 58.5 <= took <= 63
            # The daemon waits for the lock: nothing logged, nothing ended.
            assert site.launcher.running() == site.launcher.pids
            assert log.read_text() == ""
        finally:
            os.close(fd)
        assert c.read_to_eof() == b""
    assert site.wait_exit() == 1
    assert site.log_messages("error.log") == [FAILED_NEGOTIATION.format(TIMED_OUT)]

"""Command lines as the daemon reads them before login: words in any case,
the line limit, telnet answers, the refusals, the commands that work without
a login, the login limit, the debug log's masking of passwords, and real
clients that get as far as the login."""

import re
import select
import socket
import subprocess
import threading
import time

import pytest

from conftest import TIMEOUT

# One distinct text per number, so that every reply names the string it came
# from; the conversions are those the callers pass.
TEXTS = {
    3: "user <%s> noted",
    4: "pass out of sequence",
    5: "not understood <%s>",
    6: "login incorrect",
    8: "log in first",
    9: "<%s> done",
    16: "type now <%c>",
    173: "bye",
    174: "form refused",
    175: "ebcdic refused",
    176: "restart at <%llu>",
    177: "local 8 taken",
    178: "byte size refused",
    179: "stru F taken",
    180: "stru refused",
    181: "mode S taken",
    182: "mode refused",
    183: "allo ignored",
    185: "idle for <%d>",
    213: "system type",
    218: "auth <%s> unknown",
    220: "pbsz 0 taken",
    221: "pbsz <%d> refused",
    223: "prot C taken",
    224: "prot P taken",
    225: "prot <%s> refused",
    555: "<%s> not implemented",
    585: "rest <%s> not a number",
    629: r"feat list\r\n%s",
    630: "feat end",
}

LOGIN_FIRST = b"530 log in first\r\n"
BYE = b"221 bye\r\n"
TOO_LONG = b"502 Command line too long. Logging out...\r\n"


def done(word):
    return b"200 <%s> done\r\n" % word.encode()


def unimplemented(word):
    return b"502 <%s> not implemented\r\n" % word.encode()


NOOP_OK = done("NOOP")
OUT_OF_SEQUENCE = b"503 pass out of sequence\r\n"

FEATURES = [" AUTH TLS", " AUTH SSL", " PBSZ", " PROT", " CPSV", " SSCN", " MDTM", " SIZE",
            " REST STREAM", " SYST", " EPRT", " EPSV", " CEPR"]
FEATURES_UTF8 = FEATURES[:10] + [" UTF8"] + FEATURES[10:]


def feat_reply(features):
    return ("211- feat list\r\n" + "\r\n".join(features) + "\r\n211 feat end\r\n").encode()


def start(site, *options):
    site.start_with_texts(TEXTS, *options)


def line_bytes(line):
    """A text line gets CR LF; bytes go out exactly as given."""
    return line if isinstance(line, bytes) else line.encode() + b"\r\n"


FINAL_LINE = re.compile(rb"(?:^|\n)\d{3} [^\n]*\n\Z")


def take(client, want):
    """The next len(want) bytes the daemon sends. Stops short once what came
    differs from `want` and a final reply line has ended, or at the end of
    the connection, so a wrong reply fails at once instead of timing out."""
    while len(client.buf) < len(want):
        if not want.startswith(client.buf) and FINAL_LINE.search(client.buf):
            break
        if not client._fill():
            break
    got, client.buf = client.buf[:len(want)], client.buf[len(want):]
    return got


def converse(site, steps):
    """Greeting, then each (line, reply) in turn; every reply is compared
    byte for byte, an empty one meaning that nothing is sent."""
    c = site.raw()
    try:
        assert c.reply() == b"220 ok\r\n"
        for line, want in steps:
            c.sock.sendall(line_bytes(line))
            assert take(c, want) == want, line
    except BaseException:
        c.close()
        raise
    return c


def error_log_bytes(site):
    path = site.data / "logs" / "error.log"
    return path.read_bytes() if path.exists() else b""


# --- one command line, one reply, and the connection goes on ---

PROT_P_BEFORE_AUTH = b"503 PROT P needs a protected control connection: AUTH TLS first.\r\n"


def row(line, reply, id):
    return pytest.param([(line, reply)], id=id)


def rows(lines, reply, prefix):
    """One row per line; `reply` is the bytes, or made from the line."""
    return [row(line, reply(line) if callable(reply) else reply, f"{prefix}-{line}")
            for line in lines]


X1016 = b"X" * 1016         # "AUTH " + X1016 is a line of 1021 characters

EXCHANGES = [
    # Command words in any case; arguments are read after the word.
    row("noop", NOOP_OK, "word-lower-case"),
    row("NoOp", NOOP_OK, "word-mixed-case"),
    row("syst", b"215 system type\r\n", "syst-lower-case"),
    row("type i", b"200 type now <I>\r\n", "type-lower-case-letter"),

    # The longest line that is taken: 1021 characters and the LF. A CR
    # counts as a character; a doubled 255 is one; dropped and answered
    # telnet commands count for nothing.
    row(b"AUTH " + X1016 + b"\n", b"504 auth <" + X1016 + b"> unknown\r\n", "1021-characters"),
    row(b"AUTH " + X1016[1:] + b"\r\n", b"504 auth <" + X1016[1:] + b"> unknown\r\n",
        "1020-characters-and-cr"),
    row(b"Y" * 1021 + b"\n", LOGIN_FIRST, "1021-characters-not-understood"),
    row(b"AUTH " + X1016[1:] + b"\xff\xff\n", b"504 auth <" + X1016[1:] + b"\xff> unknown\r\n",
        "1021-characters-last-from-255-255"),
    row(b"AUTH " + X1016 + b"\xff\xf4\n", b"504 auth <" + X1016 + b"> unknown\r\n",
        "1021-characters-and-dropped-255-244"),
    row(b"AUTH " + X1016 + b"\xff\xfb\x01\n",
        b"\xff\xfe\x01504 auth <" + X1016 + b"> unknown\r\n", "1021-characters-and-answered-will"),

    # Telnet: options refused, other commands dropped, 255 255 is one 255.
    row(b"\xff\xfb\x01NOOP\r\n", b"\xff\xfe\x01" + NOOP_OK, "telnet-will-gets-dont"),
    row(b"\xff\xfc\x01NOOP\r\n", b"\xff\xfe\x01" + NOOP_OK, "telnet-wont-gets-dont"),
    row(b"\xff\xfd\x01NOOP\r\n", b"\xff\xfc\x01" + NOOP_OK, "telnet-do-gets-wont"),
    row(b"\xff\xfe\x01NOOP\r\n", b"\xff\xfc\x01" + NOOP_OK, "telnet-dont-gets-wont"),
    row(b"NO\xff\xfd\x18OP\r\n", b"\xff\xfc\x18" + NOOP_OK, "telnet-do-inside-word"),
    row(b"\xff\xfb\x01\xff\xfd\x03NOOP\r\n", b"\xff\xfe\x01\xff\xfc\x03" + NOOP_OK,
        "telnet-two-options"),
    row(b"\xff\xfb\x01X\r\n", b"\xff\xfe\x01" + LOGIN_FIRST, "telnet-will-in-line-not-understood"),
    row(b"NO\xff\xf4OP\r\n", NOOP_OK, "telnet-ip-dropped-inside-word"),
    row(b"NOOP\xff\xf1\r\n", NOOP_OK, "telnet-nop-dropped-before-line-end"),
    row(b"AUTH A\xff\xffB\r\n", b"504 auth <A\xffB> unknown\r\n", "telnet-255-255-is-one-255"),
    row(b"AUTH A\xff\xf2B\r\n", b"504 auth <AB> unknown\r\n", "telnet-dm-dropped-inside-argument"),

    # Lines that are not understood before login.
    row("", LOGIN_FIRST, "empty-line"),
    row(b"\n", LOGIN_FIRST, "lone-lf"),
    row(" NOOP", LOGIN_FIRST, "leading-blank"),
    row("XYZZY", LOGIN_FIRST, "unknown-word"),
    row("NOOPX", LOGIN_FIRST, "word-with-extra-letter"),
    row("QUIT ", LOGIN_FIRST, "quit-and-blank"),
    row("NOOP 5", LOGIN_FIRST, "noop-with-argument"),
    row("NOOP\t", LOGIN_FIRST, "noop-and-tab"),
    row("TYPE X", LOGIN_FIRST, "type-unknown-letter"),
    row("TYPE", LOGIN_FIRST, "type-without-argument"),
    row("TYPE  A", LOGIN_FIRST, "type-two-blanks"),
    row("TYPE A N N", LOGIN_FIRST, "type-extra-form"),
    row("STRU", LOGIN_FIRST, "stru-without-argument"),
    row("STRU F F", LOGIN_FIRST, "stru-extra-letter"),
    row("ALLO", LOGIN_FIRST, "allo-without-argument"),
    row("ALLO x", LOGIN_FIRST, "allo-letter"),
    row("PBSZ x", LOGIN_FIRST, "pbsz-not-a-number"),
    row("REST", LOGIN_FIRST, "rest-without-argument"),
    row("REST ", LOGIN_FIRST, "rest-empty-argument"),
    row("AUTH", LOGIN_FIRST, "auth-without-argument"),
    row("IDNT", LOGIN_FIRST, "idnt-without-argument"),
    row("SITE", LOGIN_FIRST, "site-without-word"),
    row("SITE  WHO", LOGIN_FIRST, "site-two-blanks"),
    # A NUL ends what the lexer sees of the line: the rest is not understood.
    row(b"SITE WHO\x00\r\n", LOGIN_FIRST, "site-word-then-nul"),
    row(b"SITE\x00 WHO\r\n", LOGIN_FIRST, "site-then-nul"),
    row(b"SITE \x00WHO\r\n", LOGIN_FIRST, "site-blank-then-nul"),
    row(b"NOOP\x00\r\n", LOGIN_FIRST, "noop-then-nul"),
    row(b"TYPE A\x00\r\n", LOGIN_FIRST, "type-then-nul"),
    row(b"USER x\x00y\r\n", LOGIN_FIRST, "user-name-with-nul"),

    # USER and PASS: the blank decides whether the handler is reached.
    row("USER", LOGIN_FIRST, "user-without-blank"),
    row("PASS", LOGIN_FIRST, "pass-without-blank"),
    row("USER x", b"331 user <x> noted\r\n", "user-name"),
    row("PASS ", OUT_OF_SEQUENCE, "pass-blank-is-empty-password"),
    row("PASS x", OUT_OF_SEQUENCE, "pass-password"),

    # A repeated IDNT is logged, not answered.
    row("IDNT x", b"", "idnt-after-start-up"),

    *rows(["ACCT x", "SMNT x", "REIN", "MLFL", "MAIL", "MSND", "MSOM", "MSAM", "MRSQ",
           "MRCP x"], lambda line: unimplemented(line.split()[0]), "unimplemented"),
    row("rein", unimplemented("REIN"), "unimplemented-lower-case"),
    row("MAIL anything at all", unimplemented("MAIL"), "unimplemented-with-argument"),

    # Commands that need a login: one refusal each (STOU and SITE too).
    *rows(["PORT 1,2,3,4,5,6", "PORT 999,2,3,4,5,6", "EPRT |1|1.2.3.4|5|", "EPRT x", "PASV",
           "EPSV", "EPSV ALL", "CPSV", "CEPR", "CEPR ON", "SSCN", "SSCN ON", "RETR f", "STOR f",
           "APPE f", "NLST", "NLST d", "LIST", "LIST -l", "STAT", "STAT f", "DELE f", "RNFR f",
           "RNTO f", "CWD", "CWD d", "XCWD d", "CDUP", "XCUP", "HELP", "HELP SITE", "HELP NOOP",
           "MKD d", "XMKD d", "RMD d", "XRMD d", "PWD", "XPWD", "STOU f", "SIZE f", "MDTM f",
           "SITE WHO", "SITE HELP", "SITE XYZ", "SITE CHMOD 755 f", "SITE IDLE 100",
           "SITE EMULATE x", "site who"], LOGIN_FIRST, "needs-login"),

    # Commands that work before login.
    row("NOOP", NOOP_OK, "noop"),
    row("ABOR", b"225 <ABOR> done\r\n", "abor"),
    row("SYST", b"215 system type\r\n", "syst"),
    row("FEAT", feat_reply(FEATURES), "feat"),
    row("TYPE A", b"200 type now <A>\r\n", "type-a"),
    row("TYPE A N", b"200 type now <A>\r\n", "type-a-n"),
    row("type a n", b"200 type now <A>\r\n", "type-a-n-lower-case"),
    row("TYPE A T", b"504 form refused\r\n", "type-a-t"),
    row("TYPE A C", b"504 form refused\r\n", "type-a-c"),
    row("TYPE E", b"504 ebcdic refused\r\n", "type-e"),
    row("TYPE E N", b"504 ebcdic refused\r\n", "type-e-n"),
    row("TYPE I", b"200 type now <I>\r\n", "type-i"),
    row("TYPE L", b"200 local 8 taken\r\n", "type-l"),
    row("TYPE L 8", b"200 local 8 taken\r\n", "type-l-8"),
    row("TYPE L8", b"200 local 8 taken\r\n", "type-l8"),
    row("TYPE L 7", b"504 byte size refused\r\n", "type-l-7"),
    row("TYPE L7", b"504 byte size refused\r\n", "type-l7"),
    row("STRU F", b"200 stru F taken\r\n", "stru-f"),
    row("STRU R", b"504 stru refused\r\n", "stru-r"),
    row("STRU P", b"504 stru refused\r\n", "stru-p"),
    row("MODE S", b"200 mode S taken\r\n", "mode-s"),
    row("MODE B", b"502 mode refused\r\n", "mode-b"),
    row("MODE C", b"502 mode refused\r\n", "mode-c"),
    row("ALLO 5", b"202 allo ignored\r\n", "allo"),
    row("ALLO 5 R 3", b"202 allo ignored\r\n", "allo-record-size"),
    row("allo 5 r 3", b"202 allo ignored\r\n", "allo-lower-case"),
    row("REST 100", b"350 restart at <100>\r\n", "rest"),
    row("REST 0", b"350 restart at <0>\r\n", "rest-0"),
    row("REST 10x", b"501 rest <10x> not a number\r\n", "rest-trailing-garbage"),
    row("REST x", b"501 rest <x> not a number\r\n", "rest-not-a-number"),
    row("PBSZ 0", b"200 pbsz 0 taken\r\n", "pbsz-0"),
    row("PBSZ 1024", b"504 pbsz <1024> refused\r\n", "pbsz-1024"),
    row("PROT C", b"200 prot C taken\r\n", "prot-c"),
    # Protection needs AUTH first.
    row("PROT P", PROT_P_BEFORE_AUTH, "prot-p"),
    row("PROT p", PROT_P_BEFORE_AUTH, "prot-p-lower-case"),
    row("PROT X", b"504 prot <X> refused\r\n", "prot-x"),
    row("PROT safe", b"504 prot <SAFE> refused\r\n", "prot-word-upper-cased"),
    row("AUTH XYZ", b"504 auth <XYZ> unknown\r\n", "auth-unknown"),
    row("auth xyz", b"504 auth <XYZ> unknown\r\n", "auth-unknown-upper-cased"),
]


@pytest.mark.parametrize("steps", EXCHANGES)
def test_exchange(site, steps):
    start(site)
    with converse(site, steps) as c:
        # Nothing more was sent, and the connection still serves commands.
        c.send("NOOP")
        c.send("QUIT")
        assert c.read_to_eof() == NOOP_OK + BYE
    assert site.wait_exit() == 0


def test_sequence_of_refusals_and_replies(site):
    """Refused lines of every kind in a row, each answered once."""
    start(site)
    steps = [("TYPE X", LOGIN_FIRST), ("NOOP", NOOP_OK), ("ACCT x", unimplemented("ACCT")),
             ("REIN", unimplemented("REIN")), ("CWD d", LOGIN_FIRST), ("", LOGIN_FIRST),
             ("TYPE A T", b"504 form refused\r\n"), ("REST 10x", b"501 rest <10x> not a number\r\n"),
             ("REST 7", b"350 restart at <7>\r\n"), ("SITE XYZ", LOGIN_FIRST),
             ("IDNT again", b""), ("MODE S", b"200 mode S taken\r\n")]
    with converse(site, steps) as c:
        c.send("QUIT")
        assert c.read_to_eof() == BYE
    assert site.wait_exit() == 0


@pytest.mark.parametrize("config, features", [
    pytest.param([], FEATURES, id="default"),
    pytest.param(["show_extension_utf8 yes"], FEATURES_UTF8, id="utf8-yes"),
    pytest.param(["show_extension_utf8 YES"], FEATURES_UTF8, id="utf8-yes-any-case"),
    pytest.param(["show_extension_utf8 no"], FEATURES, id="utf8-no"),
    pytest.param(["show_extension_utf8 no", "show_extension_utf8 yes"], FEATURES,
                 id="utf8-first-line-decides"),
])
def test_feat(site, config, features):
    site.config += config
    start(site)
    with converse(site, [("FEAT", feat_reply(features))]) as c:
        c.send("QUIT")
        assert c.read_to_eof() == BYE


# --- lines after which the connection ends ---

ENDINGS = [
    pytest.param([], b"AUTH " + X1016 + b"X\n", TOO_LONG, id="1022-characters"),
    pytest.param([], b"Y" * 1022 + b"\n", TOO_LONG, id="1022-characters-not-understood"),
    pytest.param([], b"AUTH " + X1016 + b"\r\n", TOO_LONG, id="1021-characters-and-cr"),
    pytest.param([], b"AUTH " + X1016[1:] + b"\xff\xff\xff\xff\n", TOO_LONG,
                 id="two-255-255-past-the-limit"),
    pytest.param([], b"NOOP\r\n", NOOP_OK, id="end-after-whole-line"),
    # A last line cut by the end of input is read from its own bytes: the
    # grammar wants the line end, so it is not understood.
    pytest.param([], b"NOOP", LOGIN_FIRST, id="cut-line"),
    pytest.param([], b"NOOP\xff", LOGIN_FIRST, id="cut-line-ending-in-255"),
    pytest.param([("AUTH XYZQ", b"504 auth <XYZQ> unknown\r\n")], b"AUTH X", LOGIN_FIRST,
                 id="cut-line-after-longer-line"),
    pytest.param([("REST 12345", b"350 restart at <12345>\r\n")], b"REST 9", LOGIN_FIRST,
                 id="cut-rest-after-longer-line"),
    pytest.param([], b"QUIT", LOGIN_FIRST, id="cut-quit"),
    # The login check comes before the SITE word is read; the word cut there
    # is not understood either, and the one refusal stands.
    pytest.param([], b"SITE WHO", LOGIN_FIRST, id="cut-site-word"),
    pytest.param([], b"QUIT\r\n", BYE, id="quit"),
    pytest.param([], b"quit\n", BYE, id="quit-lower-case-lf"),
]


@pytest.mark.parametrize("steps, last, rest", ENDINGS)
def test_connection_end(site, steps, last, rest):
    """`last` is sent and the sending side closed; the daemon sends `rest`,
    closes the connection and exits 0."""
    start(site)
    with converse(site, steps) as c:
        c.sock.sendall(last)
        c.sock.shutdown(socket.SHUT_WR)
        assert c.read_to_eof() == rest
    assert site.wait_exit() == 0


# --- the client's bytes in the logs: escaped, and cut after 256 of them ---

CUT = rb"\..."
# A byte a log line may not hold: any control byte but the line's own end.
CONTROL_BYTE = re.compile(rb"[\x00-\x09\x0b-\x1f\x7f]")

LOGGED = [
    # (options, bytes sent after the greeting, reply, error-log message)
    pytest.param([], b"Y" * 1022 + b"\n", TOO_LONG,
                 b"WARNING: line too long detected (" + b"Y" * 256 + CUT + b")...", id="line-too-long"),
    pytest.param([], b"\x1b[2J\r\x00" + b"Y" * 1016 + b"\n", TOO_LONG,
                 rb"WARNING: line too long detected (\x1b[2J\x0d\x00" + b"Y" * 250 + CUT + b")...",
                 id="line-too-long-with-controls"),
    pytest.param([], b"IDNT MiXeD a\x1b\\\xff\xffb\r\n", b"",
                 rb"SECURITY : attempt to reissue IDNT command : MiXeD a\x1b\\\xffb", id="repeated-idnt"),
    # The debug log: the line without its line end, NULs and all.
    pytest.param(["-d"], b"NOOP\r\n", NOOP_OK, b"command: NOOP", id="debug-line"),
    pytest.param(["-d"], b"SITE WHO\x00\r\n", LOGIN_FIRST, rb"command: SITE WHO\x00", id="debug-nul"),
    pytest.param(["-d"], b"NOOP\x1b]0;x\x07\rX\r\n", LOGIN_FIRST, rb"command: NOOP\x1b]0;x\x07\x0dX",
                 id="debug-escape-sequences"),
    pytest.param(["-d"], b"AUTH \xc3\xa9\xc2\x9b\xed\xa0\x80\r\n",
                 b"504 auth <\xc3\xa9\xc2\x9b\xed\xa0\x80> unknown\r\n",
                 b"command: AUTH \xc3\xa9" + rb"\xc2\x9b\xed\xa0\x80", id="debug-utf8-kept-the-rest-escaped"),
    pytest.param(["-d"], b"AUTH " + X1016 + b"\n", b"504 auth <" + X1016 + b"> unknown\r\n",
                 b"command: AUTH " + X1016[:251] + CUT, id="debug-long-line"),
    pytest.param(["-d"], b"PASS \x1bsecret\r\n", OUT_OF_SEQUENCE, b"command: PASS password",
                 id="debug-password-masked"),
]


@pytest.mark.parametrize("options, sent, reply, message", LOGGED)
def test_client_bytes_are_logged_escaped_and_cut(site, options, sent, reply, message):
    start(site, *options)
    with converse(site, [(sent, reply)]) as c:
        c.sock.shutdown(socket.SHUT_WR)
        assert c.read_to_eof() == b""
    assert site.wait_exit() == 0
    log = error_log_bytes(site)
    assert b"[%-8d] %s\n" % (site.launcher.pids[0], message) in log
    assert CONTROL_BYTE.search(log) is None


# --- the debug log never shows a password ---

def test_debug_log_masks_passwords(site):
    site.config += ["site_cmd NEWPASS is PASSWD"]
    start(site, "-d")
    secrets = {
        "PASS secret1": OUT_OF_SEQUENCE,
        "pass secret2": OUT_OF_SEQUENCE,
        "PASS  secret3": OUT_OF_SEQUENCE,
        "SITE PASSWD secret4": LOGIN_FIRST,
        "site passwd secret5": LOGIN_FIRST,
        "SITE CHPASS bob secret6": LOGIN_FIRST,
        "SITE ADDUSER bob secret7": LOGIN_FIRST,
        "SITE GADDUSER grp bob secret8": LOGIN_FIRST,
        "SITE NEWPASS secret9": LOGIN_FIRST,
    }
    with converse(site, [*secrets.items(), ("NOOP", NOOP_OK)]) as c:
        c.send("QUIT")
        assert c.read_to_eof() == BYE
    assert site.wait_exit() == 0
    log = error_log_bytes(site)
    assert log.count(b"] command: PASS password\n") == 3
    assert b"] command: NOOP\n" in log
    leaks = [(path.name, line) for path in (site.data / "logs").iterdir()
             for line in path.read_bytes().split(b"\n") if b"secret" in line]
    assert leaks == []


# --- the login limit ---

def stalled_client(site, stop):
    """A client that reads none of its replies (with a small receive window)
    and sends FEAT after FEAT until `stop` is set or the connection ends: the
    daemon's writes wait on a full connection, and whatever room opens is
    filled again. The time of the greeting and the sending thread."""
    sock = site.track(socket.socket(socket.AF_INET, socket.SOCK_STREAM))
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    sock.settimeout(TIMEOUT)
    sock.connect(("127.0.0.1", site.launcher.port))
    greeting = b""
    while not greeting.endswith(b"\n"):
        greeting += sock.recv(1)
    assert greeting == b"220 ok\r\n"
    greeted = time.monotonic()

    def flood():
        sock.setblocking(False)
        chunk = b"FEAT\r\n" * 1000
        while not stop.is_set():
            try:
                sock.send(chunk)
            except BlockingIOError:
                select.select([], [sock], [], 0.2)
            except OSError:
                return

    thread = threading.Thread(target=flood)
    thread.start()
    return greeted, thread


@pytest.mark.slow
def test_login_limit_counts_from_the_greeting(site):
    """The 60-second login limit counts from the greeting: no command before
    login extends it, understood or not, and a client that has stopped
    reading its replies is cut off at it all the same. Three connections run
    side by side; the stalled one comes first, so its daemon is the first."""
    start(site, "-l")
    stop = threading.Event()
    stalled_greeted, flood = stalled_client(site, stop)
    stalled_pid = site.launcher.wait_spawn(1)
    results = {}

    def session(name, line):
        with site.raw(timeout=90) as c:
            assert c.reply() == b"220 ok\r\n"
            greeted = time.monotonic()
            time.sleep(10)
            c.sock.sendall(line_bytes(line))
            results[name] = (greeted, c.read_to_eof(), time.monotonic())

    threads = [threading.Thread(target=session, args=args)
               for args in (("unknown", "XYZZY"), ("known", "NOOP"))]
    for t in threads:
        t.start()
    deadline = stalled_greeted + 70
    while stalled_pid not in site.launcher.exits and time.monotonic() < deadline:
        time.sleep(0.05)
    stalled_ended = time.monotonic()
    stop.set()
    flood.join(TIMEOUT)
    for t in threads:
        t.join(100)
    timed_out = b"421 idle for <60>\r\n"

    # A limit that a command extended would end 10 seconds late; the
    # margin below that is the machine's load, not the daemon's.
    # Its 421 finds no room; the daemon ends without waiting for it.
    assert site.launcher.exits.get(stalled_pid) == 1
    assert 58.5 <= stalled_ended - stalled_greeted <= 68

    greeted, data, ended = results["unknown"]
    assert data == LOGIN_FIRST + timed_out
    assert 58.5 <= ended - greeted <= 68

    greeted, data, ended = results["known"]
    assert data == NOOP_OK + timed_out
    assert 58.5 <= ended - greeted <= 68

    assert sorted(site.wait_exit() for _ in range(3)) == [1, 1, 1]
    login_log = site.log_lines("login.log")
    for pid in site.launcher.pids:
        assert (pid, "TIMEOUT: unknown (*@127.0.0.1) timed out after being idle 60 seconds.") \
            in login_log
    assert "LOGOUT" not in site.log("login.log")


@pytest.mark.slow
def test_command_floods_before_login_end_at_the_login_limit(site):
    """Clients that send commands as fast as they can before login are cut
    off at the 60-second limit all the same: one that reads each reply (the
    daemon never waits on it) and one that reads none (the daemon waits in
    its writes). Under -d each writes a small, fixed share of the log."""
    site.expect_exit(1)                 # the login limit is an idle time-out
    start(site, "-d")
    stop = threading.Event()
    stalled_greeted, flood = stalled_client(site, stop)
    stalled_pid = site.launcher.wait_spawn(1)
    with site.raw(timeout=TIMEOUT) as c:
        assert c.reply() == b"220 ok\r\n"
        greeted = time.monotonic()
        last = b""
        # A limit that held still while commands came would never end: the
        # loop gives up well past it.
        while time.monotonic() < greeted + 80:
            c.send("XYZZY")
            last = c.reply()
            if not last.endswith(b"\r\n") or last.startswith(b"421"):
                break
        ended = time.monotonic()
        assert last == b"421 idle for <60>\r\n"
        assert c.read_to_eof() == b""
    while stalled_pid not in site.launcher.exits and time.monotonic() < stalled_greeted + 80:
        time.sleep(0.05)
    stalled_ended = time.monotonic()
    stop.set()
    flood.join(TIMEOUT)

    # The margin above 60 seconds is the machine's load, not the daemon's.
    assert 58.5 <= ended - greeted <= 68
    assert site.launcher.exits.get(stalled_pid) == 1
    assert 58.5 <= stalled_ended - stalled_greeted <= 68
    log = site.log("error.log")
    # Before login the debug log is held to a client's small share of the
    # logs, which ends with the line that says so.
    assert log.count("further log lines before login are dropped") == 2
    assert len(log) < 2 * 21 * 600


# --- real clients stop at the login of an account that does not exist ---

def test_curl_gets_to_the_login(site):
    start(site)
    run = subprocess.run(["curl", "-v", "--max-time", str(TIMEOUT),
                          f"ftp://127.0.0.1:{site.launcher.port}/"],
                         capture_output=True, text=True, timeout=TIMEOUT + 5)
    transcript = run.stderr
    assert "< 220 ok" in transcript
    assert "> USER anonymous" in transcript
    assert "< 331 user <anonymous> noted" in transcript
    assert "< 530 login incorrect" in transcript
    assert run.returncode == 67          # CURLE_LOGIN_DENIED: a clean refusal
    assert site.wait_exit() in (0, 255)  # closed by curl: end of input or a lost connection


def test_lftp_gets_to_the_login(site):
    start(site)
    run = subprocess.run(["lftp", "-d", "-e", "set net:max-retries 1; set net:timeout 5; ls; bye",
                          "-p", str(site.launcher.port), "127.0.0.1"],
                         capture_output=True, text=True, timeout=30)
    transcript = run.stdout + run.stderr
    assert "<--- 220 ok" in transcript
    # The feature list is read to its end, refusals and all.
    assert "---> FEAT" in transcript
    assert "<---  REST STREAM" in transcript
    assert "<--- 211 feat end" in transcript
    assert "---> USER anonymous" in transcript
    assert "<--- 530 login incorrect" in transcript
    last = transcript.splitlines()[-1]
    assert last.startswith("ls: ") and "530 login incorrect" in last, last
    assert run.returncode == 1
    assert "<--- 221 bye" in transcript      # lftp says goodbye
    assert site.wait_exit() == 0

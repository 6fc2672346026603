"""Fixtures of the end-to-end tests: a fresh site root per test, its own
configuration, certificate and ipc_key, a launcher that plays the
super-server, and clients that see the exact bytes the daemon sends."""

import contextlib
import ctypes
import errno
import fcntl
import ftplib
import functools
import hashlib
import io
import os
import random
import re
import shutil
import signal
import socket
import ssl
import struct
import subprocess
import sys
import tempfile
import termios
import threading
import time
from pathlib import Path

import pytest

from launcher import Launcher

REPO = Path(__file__).resolve().parents[2]
QORVEX_BIN = Path(os.environ.get("QORVEX_BIN", REPO / "build" / "qorvex"))
QORVEX_STRINGS = Path(os.environ.get("QORVEX_STRINGS", REPO / "build" / "qvstrings.bin"))

TIMEOUT = 10            # seconds for every client call and every wait
BUSYBOX = Path("/bin/busybox")    # static: it runs inside the site root

# "%.24s [%-8u] %s\n": ctime text, pid left-aligned in 8 columns, message.
LOG_LINE = re.compile(r"^(\w{3} \w{3} [ \d]\d \d\d:\d\d:\d\d \d{4}) \[(\d+) *\] (.*)$")

# The assertion report: an error-log line and, while the control connection
# is buffered, the same text as a 550 reply. The daemon then ends with status
# 0, as after QUIT, so only the text tells a report from a clean end.
ASSERTION_REPORT = re.compile(r"ASSERT: \((.*)\) in file \S+ line \d+ inside function \S+")
ASSERTION_REPLY = re.compile(rb"^550 (ASSERT: .*)\r$", re.M)


def pytest_configure(config):
    config.addinivalue_line(
        "markers", "slow: waits out a long timer of the daemon; ctest runs each such test "
                   "on its own, beside the rest of its file")


def strings_record(sid, text, count=None, length=None):
    """One record of a compiled strings file, as the daemon reads it: a
    header of three host-order 32-bit integers (id, text length, line count),
    then the text with no terminator. Count and length default to what the
    text holds; tests give others to build the files the loader refuses.
    The strings compiler writes the same records (encode_strings); it is not
    used here because it refuses to write most of what these tests need."""
    data = text.encode() if isinstance(text, str) else text
    if count is None:
        count = len([piece for piece in data.split(b"\n") if piece])
    if length is None:
        length = len(data)
    return struct.pack("=III", sid, length, count) + data


ACCOUNT_PASSWORD = "s3cret!"


def password_hash(password, salt=b"\x01\x02\x03\x04"):
    """The stored form of a password in the passwd file."""
    key = hashlib.pbkdf2_hmac("sha1", password.encode(), salt, 100, 20)
    return f"${salt.hex()}${key.hex()}"


def client_context():
    """A TLS client that takes the test certificate, which is self-signed."""
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    return ctx


class ResumingFTP_TLS(ftplib.FTP_TLS):
    """ftplib over explicit TLS whose protected data connections resume the
    control connection's TLS session, as the daemon requires (and as curl and
    lftp do on their own)."""

    def ntransfercmd(self, cmd, rest=None):
        conn, size = ftplib.FTP.ntransfercmd(self, cmd, rest)
        if self._prot_p:
            conn = self.context.wrap_socket(conn, server_hostname=self.host, session=self.sock.session)
        return conn, size


def tls_ftp(timeout=TIMEOUT):
    """An FTP_TLS client that takes the test certificate and resumes the
    control connection's session on its protected data connections."""
    return ResumingFTP_TLS(context=client_context(), timeout=timeout)


def user_credits(site, name):
    """The CREDITS figure of an account's user file, or None without one."""
    values = user_values(site, "CREDITS", name)
    return values[0] if values else None


def fnv1a_64(data):
    """The daemon's 64-bit hash of bytes, which its index files hold."""
    h = 0xcbf29ce484222325
    for byte in data:
        h = ((h ^ byte) * 0x100000001b3) & 0xFFFFFFFFFFFFFFFF
    return h


def expect_closed_silently(site, client, status):
    """The daemon closes the connection without another byte and exits with
    `status`."""
    assert client.read_to_eof() == b""
    assert site.wait_exit() == status


# System V objects of a site: the site lock and the online table share the
# ipc_key, the directory cache takes key + 1 and the online extension key + 2.
_libc = ctypes.CDLL(None, use_errno=True)
_libc.shmget.argtypes = [ctypes.c_int, ctypes.c_size_t, ctypes.c_int]
_libc.shmctl.argtypes = [ctypes.c_int, ctypes.c_int, ctypes.c_void_p]
_libc.semget.argtypes = [ctypes.c_int, ctypes.c_int, ctypes.c_int]
IPC_RMID = 0
IPC_KEY_SPAN = 3


def _ipc_ids(key):
    return _libc.shmget(key, 0, 0), _libc.semget(key, 0, 0)


def ipc_in_use(key):
    return any(i >= 0 for k in range(key, key + IPC_KEY_SPAN) for i in _ipc_ids(k))


def remove_ipc(key):
    """Removes the segments and semaphore sets of the site's keys; a key
    with nothing behind it (ENOENT) is fine."""
    for k in range(key, key + IPC_KEY_SPAN):
        shmid, semid = _ipc_ids(k)
        if shmid >= 0:
            _libc.shmctl(shmid, IPC_RMID, None)
        if semid >= 0:
            _libc.semctl(semid, 0, IPC_RMID)


def pick_ipc_key():
    # Random keys keep parallel ctest processes apart; a key whose objects
    # already exist belongs to someone else and is passed over.
    rng = random.SystemRandom()
    while True:
        key = rng.randrange(0x10000000, 0x7fffffff - IPC_KEY_SPAN)
        if not ipc_in_use(key):
            return key


def held_in_socket(sock):
    """What a client that stopped reading holds unread, once that has stopped
    growing for half a second: longer than a delayed acknowledgement waits,
    so by then the sender has seen every byte acknowledged."""
    held, steady_since = -1, time.monotonic()
    while time.monotonic() - steady_since < 0.5:
        now = struct.unpack("i", fcntl.ioctl(sock.fileno(), termios.FIONREAD, b"\0" * 4))[0]
        if now != held:
            held, steady_since = now, time.monotonic()
        time.sleep(0.05)
    return held


def wait_blocked(pid, timeout=TIMEOUT):
    """Waits until the process sleeps in a system call: after a reply has
    arrived, that is the daemon waiting for the next command, no longer
    inside the write that sent the reply."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        with open(f"/proc/{pid}/stat") as f:
            state = f.read().rpartition(")")[2].split()[0]
        if state == "S":
            return
        time.sleep(0.005)
    raise TimeoutError(f"process {pid} still running after {timeout}s")


class RawClient:
    """A control connection read line by line, bytes exactly as sent."""

    def __init__(self, port, timeout=TIMEOUT, host="127.0.0.1", source=None):
        """`source` is the loopback address to connect from, None for any."""
        self.sock = socket.create_connection((host, port), timeout=timeout,
                                             source_address=(source, 0) if source else None)
        self.buf = b""
        self.received = b""              # every byte read, for the end-of-test checks

    def _fill(self):
        chunk = self.sock.recv(65536)
        self.buf += chunk
        self.received += chunk
        return bool(chunk)

    def readline(self):
        """One line with its line end, or what is left before EOF (b"" at EOF)."""
        while b"\n" not in self.buf:
            if not self._fill():
                line, self.buf = self.buf, b""
                return line
        line, _, self.buf = self.buf.partition(b"\n")
        return line + b"\n"

    def reply(self):
        """Every byte up to and including the final line of one reply
        ("ddd " form); stops early at EOF."""
        out = b""
        while True:
            line = self.readline()
            out += line
            if not line or re.match(rb"^\d{3} ", line):
                return out

    def send(self, line):
        if isinstance(line, str):
            line = line.encode()
        self.sock.sendall(line + b"\r\n")

    def command(self, line):
        self.send(line)
        return self.reply()

    def read_to_eof(self):
        """Everything the daemon still sends before it closes the connection."""
        while self._fill():
            pass
        data, self.buf = self.buf, b""
        return data

    def close(self):
        self.sock.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


class SyslogCapture:
    """The syslog socket the daemons of a site write to: a datagram socket
    that a private mount namespace puts at /dev/log for each daemon, drained
    by a thread (the kernel queues only a few datagrams, and a daemon whose
    line finds the queue full waits)."""

    def __init__(self, base):
        self.dev = Path(base) / "dev"
        self.dev.mkdir()
        # What the daemons open under /dev besides the log socket.
        self.devices = ("null", "zero", "random", "urandom")
        for name in self.devices:
            (self.dev / name).touch()
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.sock.bind(str(self.dev / "log"))
        # A daemon started as another user writes to it too.
        (self.dev / "log").chmod(0o666)
        self.sock.settimeout(0.1)
        self._lines = []
        self._stop = threading.Event()
        self._reader = None
        self._start_reader()

    def _start_reader(self):
        self._stop.clear()
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self):
        while not self._stop.is_set():
            try:
                data = self.sock.recv(65536)
            except socket.timeout:
                continue
            except OSError:
                return
            self._lines.append(data.decode(errors="replace"))

    def _stop_reader(self):
        self._stop.set()
        self._reader.join(TIMEOUT)

    def wrap(self, argv):
        """argv run with this socket as its /dev/log."""
        binds = "; ".join(f'mount --bind /dev/{d} "$0/{d}"' for d in self.devices)
        return ["unshare", "--mount", "--propagation", "private",
                "/bin/sh", "-c", binds + '; mount --rbind "$0" /dev && exec "$@"', self.dev, *argv]

    def messages(self):
        """The text of every line received so far, without the priority,
        time and tag that the C library puts before it. Call it after the
        daemon has ended: its lines were queued before it went on."""
        self._stop_reader()
        self.sock.setblocking(False)
        try:
            while True:
                self._lines.append(self.sock.recv(65536).decode(errors="replace"))
        except BlockingIOError:
            pass
        self.sock.settimeout(0.1)
        self._start_reader()
        # Under its own name, whatever the process title says.
        head = re.compile(r"<\d+>\w{3} [ \d]\d \d\d:\d\d:\d\d qorvex\[\d+\]: ")
        assert all(head.match(line) for line in self._lines), self._lines
        return [head.sub("", line, count=1) for line in self._lines]

    def close(self):
        self._stop_reader()
        self.sock.close()


class Site:
    """A site root in a temporary directory with the layout the daemon
    expects, and a configuration file beside it (outside the root).
    Tests extend `config` (lines) and `options` before `start`. At the end
    the test fails if a daemon of the site made an assertion report the
    test did not expect, or a sanitizer report, or ended in a way the test
    did not expect."""

    def __init__(self, base, certificate, sanitizer_dir):
        self.base = Path(base)
        self.root = self.base / "root"
        self.datapath = "/ftp-data"
        self.data = self.root / "ftp-data"
        self.config_path = self.base / "qorvex.conf"
        self.bin = QORVEX_BIN
        self.ipc_key = pick_ipc_key()
        self.certificate = self.root / "ftpd.pem"
        self.config = [
            "# written by the end-to-end fixture",
            f"rootpath {self.root}",
            f"datapath {self.datapath}",
            f"ipc_key 0x{self.ipc_key:08x}",
            f"CERT_FILE {self.certificate}",
            "max_users 10",
        ]
        self.options = []
        self.launcher = None
        self.launchers = []
        self.clients = []
        self.expected_assertions = set()
        self.expected_exits = set()
        self.syslog = None
        # After the change of root the sanitizer's report path is read
        # inside the site: the same path there, emptied into the test's
        # directory at the end.
        self.sanitizer_dir = sanitizer_dir
        self.sanitizer_dir_inside = self.root / str(sanitizer_dir).lstrip("/")
        self._lay_out(certificate)

    def _lay_out(self, certificate):
        for d in ("bin", "etc", "site"):
            (self.root / d).mkdir(parents=True)
        for d in ("logs", "users", "groups", "text", "help", "misc", "msgs", "byefiles"):
            (self.data / d).mkdir(parents=True)
        if not QORVEX_STRINGS.is_file():
            pytest.fail(f"compiled strings missing: {QORVEX_STRINGS} (build first)")
        shutil.copyfile(QORVEX_STRINGS, self.root / "bin" / "qvstrings.bin")
        shutil.copyfile(certificate, self.certificate)
        os.chmod(self.certificate, 0o600)
        (self.root / "etc" / "passwd").write_text("admitted:*:100:300:0:/site:/bin/false\n")
        (self.root / "etc" / "group").write_text("testers:Test group:300:0\n")
        self.user_file("admitted", "IP *@127.0.0.1")
        if daemon_is_sanitized():
            # Written with the account's effective ids once a user has
            # logged in, by whichever account it is.
            self.sanitizer_dir_inside.mkdir(parents=True)
            self.sanitizer_dir_inside.chmod(0o1777)
            (self.root / "proc").mkdir()

    def user_file(self, name, *lines):
        path = self.data / "users" / name
        path.write_text("".join(line + "\n" for line in lines))
        return path

    def add_account(self, name, uid=101, gid=300, field=None, home=None, user_lines=(),
                    mask="IP *@127.0.0.1"):
        """An account that can log in: a passwd line (the password field
        `field`, by default the hash of ACCOUNT_PASSWORD), its home
        directory inside the site and a user file in the group testers with
        the mask and `user_lines`. Returns the home as the daemon sees it."""
        home = home or f"/site/{name}"
        (self.root / home.lstrip("/")).mkdir(parents=True, exist_ok=True)
        field = password_hash(ACCOUNT_PASSWORD) if field is None else field
        with open(self.root / "etc" / "passwd", "a") as f:
            f.write(f"{name}:{field}:{uid}:{gid}:0:{home}:/bin/false\n")
        self.user_file(name, "GROUP testers 0", *([mask] if mask else []), *user_lines)
        return home

    def login(self, name="joe", password=ACCOUNT_PASSWORD):
        """An ftplib client logged in as `name`."""
        client = self.ftp()
        assert client.login(name, password).startswith("230")
        return client

    def install_script(self, name, body):
        """A shell script under the site root's /bin, run by the static
        busybox shell; its path as the daemon sees it."""
        bindir = self.root / "bin"
        if not (bindir / "busybox").exists():
            shutil.copy(BUSYBOX, bindir / "busybox")
            os.symlink("busybox", bindir / "sh")
        path = bindir / name
        path.write_text("#!/bin/sh\n" + body + "\n")
        path.chmod(0o755)
        return "/bin/" + name

    def write_config(self, extra_lines=()):
        self.config_path.write_text("".join(line + "\n" for line in [*self.config, *extra_lines]))
        return self.config_path

    def write_strings(self, records, name="strings.bin"):
        """A compiled strings file beside the configuration, from its bytes
        or from {number: text}; its path."""
        if isinstance(records, dict):
            records = b"".join(strings_record(n, t) for n, t in records.items())
        path = self.base / name
        path.write_bytes(records)
        return path

    def start(self, *options, argv=None, write_config=True, env=None, host="127.0.0.1"):
        """Writes the configuration (unless told not to) and starts
        listening on the loopback address `host`; each connection then gets
        a daemon run with [qorvex, -r, config, *site.options, *options], or
        `argv` as given; `env` adds to the daemon's environment."""
        if write_config:
            self.write_config()
        if argv is None:
            argv = [self.bin, "-r", self.config_path, *self.options, *options]
        self.launcher = self.launch(argv, env, host)
        return self.launcher

    def start_with_texts(self, texts, *options, env=None):
        """Starts with the strings file of `texts` ({number: text}), the
        greeting "ok" and neither ident nor name look-ups."""
        strings = self.write_strings(texts)
        self.config += ["login_prompt ok"]
        self.start("-I", "0", "-n", "0", "-s", strings, *options, env=env)

    def capture_syslog(self):
        """Daemons started from now on write their syslog lines to the
        site's SyslogCapture, which this returns."""
        if self.syslog is None:
            self.syslog = SyslogCapture(self.base)
        return self.syslog

    def launch(self, argv, env=None, host="127.0.0.1"):
        """Another listener for daemons of this site, run with `argv`; it is
        closed and checked with the site."""
        if not self.bin.is_file():
            pytest.fail(f"daemon missing: {self.bin} (build first)")
        if self.syslog is not None:
            argv = self.syslog.wrap(argv)
        if daemon_is_sanitized():
            # The leak check lists the threads under /proc, which the site
            # root lacks: a private mount namespace per daemon lends it one.
            argv = ["unshare", "--mount", "--propagation", "private",
                    "/bin/sh", "-c", 'mount --bind /proc "$0" && exec "$@"', self.root / "proc",
                    *argv]
        launcher = Launcher(argv, env={**os.environ, **env} if env else None, host=host)
        self.launchers.append(launcher)
        return launcher

    def ftp(self, timeout=TIMEOUT, encoding="utf-8"):
        client = ftplib.FTP(timeout=timeout, encoding=encoding)
        self.clients.append(client)
        client.connect("127.0.0.1", self.launcher.port)
        return client

    def raw(self, timeout=TIMEOUT, source=None):
        """A raw client of the current listener, from the loopback address
        `source` when given."""
        client = RawClient(self.launcher.port, timeout, self.launcher.host, source)
        self.clients.append(client)
        return client

    def track(self, client):
        """A client made by the test itself, closed with the site."""
        self.clients.append(client)
        return client

    def wait_exit(self, timeout=TIMEOUT):
        return self.launcher.wait_exit(timeout)

    def log(self, name):
        """Text of a log file of the site, empty when it was never written."""
        path = self.data / "logs" / name
        return path.read_text(errors="replace") if path.exists() else ""

    def log_lines(self, name):
        """(pid, message) of every line of a log file with process ids;
        a line not in that form fails the test."""
        out = []
        for line in self.log(name).splitlines():
            m = LOG_LINE.match(line)
            assert m, f"{name}: malformed log line {line!r}"
            out.append((int(m.group(2)), m.group(3)))
        return out

    def log_messages(self, name):
        return [message for _, message in self.log_lines(name)]

    def expect_assertion_report(self, expression):
        """The test provokes the assertion report of `expression` (as the
        report quotes it) on purpose; the check at the end lets it pass."""
        self.expected_assertions.add(expression)

    def assertion_reports(self):
        """Every assertion report a daemon of the site made: the error-log
        lines, and the 550 replies the site's raw clients read (before the
        configuration names the site the log line goes to syslog alone, so
        only the reply shows it). By text alone: the daemon exits 0 after one, as after QUIT."""
        # Not log_lines: a debug log's lines may hold a CR of the client's.
        logged = [m.group(3) for line in self.log("error.log").split("\n")
                  if (m := LOG_LINE.match(line)) and ASSERTION_REPORT.fullmatch(m.group(3))]
        replied = [m.decode(errors="replace") for c in self.clients if isinstance(c, RawClient)
                   for m in ASSERTION_REPLY.findall(c.received)]
        return logged + replied

    def expect_exit(self, status):
        """Daemons of the site may end with `status` (as the launcher gives
        it: -signum for a signal) without the test waiting for them;
        -signal.SIGKILL lets daemons run until the site kills them."""
        self.expected_exits.add(status)

    def check_exit_statuses(self):
        """Fails on a daemon that had to be killed at the end, or that ended
        with a status other than 0 that the test neither read through
        wait_exit nor declared with expect_exit (a sanitizer that cannot
        write its report ends the daemon with 1)."""
        # One that ended on its own just as the kill was sent keeps its status.
        killed = [pid for launcher in self.launchers for pid in launcher.killed
                  if launcher.exits.get(pid) == -signal.SIGKILL
                  and -signal.SIGKILL not in self.expected_exits]
        assert not killed, f"daemons still running at the end, killed: {killed}"
        unexpected = [(pid, status) for launcher in self.launchers
                      for pid, status in launcher.unseen_exits()
                      if status != 0 and status not in self.expected_exits]
        # A sanitizer ends the daemon with 1 after its report; the report
        # says more than the status.
        reports = [p.read_text(errors="replace") for p in sorted(self.sanitizer_dir.iterdir())]
        assert not unexpected, (f"daemons ended with unexpected statuses (pid, status): {unexpected}"
                                + "".join(f"\n--- sanitizer report\n{r}" for r in reports))

    def check_assertion_reports(self):
        """Fails on any assertion report the test did not expect."""
        def expected(report):
            m = ASSERTION_REPORT.fullmatch(report)
            return m is not None and m.group(1) in self.expected_assertions
        unexpected = [r for r in self.assertion_reports() if not expected(r)]
        assert not unexpected, f"assertion report: {unexpected}"

    def close(self):
        """Closes the clients and gives their daemons a moment to end on
        their own (their exit runs the leak check), ends those still running
        and removes the shared objects; then checks what the daemons left:
        the launchers' failures and the assertion reports. Sanitizer reports
        go to the test's directory, which sanitizer_reports reads after this.
        Then the daemons' exit statuses are checked (check_exit_statuses)."""
        for client in self.clients:
            client.close()
        deadline = time.monotonic() + TIMEOUT
        for launcher in self.launchers:
            launcher.wait_all(max(0, deadline - time.monotonic()))
            launcher.close()
        remove_ipc(self.ipc_key)
        if self.syslog is not None:
            self.syslog.close()
        if self.sanitizer_dir_inside.is_dir():
            for report in self.sanitizer_dir_inside.iterdir():
                shutil.move(report, self.sanitizer_dir / report.name)
        errors = [e for launcher in self.launchers for e in launcher.errors]
        assert not errors, f"launcher failed: {errors}"
        self.check_assertion_reports()
        self.check_exit_statuses()


@functools.cache
def daemon_is_sanitized():
    """Whether the daemon under test was built with the sanitizers."""
    return QORVEX_BIN.is_file() and b"__asan_init" in QORVEX_BIN.read_bytes()


SANITIZER_OPTIONS = ("ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS")


@contextlib.contextmanager
def sanitizer_log_dir():
    """Gives the processes started inside a report directory of their own
    for AddressSanitizer, LeakSanitizer and UndefinedBehaviorSanitizer
    (log_path: the daemon's standard error leads to /dev/null), and fails
    when a report is found there at the end. Options already in the
    environment stay; a daemon built without sanitizers never reads them."""
    d = Path(tempfile.mkdtemp(prefix="qorvex-sanitizer-"))
    saved = {name: os.environ.get(name) for name in SANITIZER_OPTIONS}
    for name, value in saved.items():
        os.environ[name] = ":".join(filter(None, [value, f"log_path={d}/report"]))
    try:
        yield d
    finally:
        for name, value in saved.items():
            if value is None:
                del os.environ[name]
            else:
                os.environ[name] = value
        reports = {p.name: p.read_text(errors="replace") for p in sorted(d.iterdir())}
        shutil.rmtree(d, ignore_errors=True)
        if reports:
            pytest.fail("sanitizer report:\n" + "\n".join(f"--- {name}\n{text}"
                                                         for name, text in reports.items()),
                        pytrace=False)


@pytest.fixture(autouse=True)
def sanitizer_reports():
    """Every test: the directory its daemons write sanitizer reports to."""
    with sanitizer_log_dir() as d:
        yield d


@pytest.fixture(scope="session")
def certificate():
    """A throwaway self-signed certificate and key in one PEM file."""
    d = Path(tempfile.mkdtemp(prefix="qorvex-e2e-cert-"))
    try:
        key, crt = d / "key.pem", d / "crt.pem"
        subprocess.run(["openssl", "req", "-x509", "-newkey", "ec",
                        "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                        "-keyout", key, "-out", crt, "-days", "3650",
                        "-subj", "/CN=localhost"],
                       check=True, capture_output=True, timeout=60)
        pem = d / "ftpd.pem"
        pem.write_bytes(crt.read_bytes() + key.read_bytes())
        yield pem
    finally:
        shutil.rmtree(d, ignore_errors=True)


@pytest.fixture(scope="session")
def version_text():
    """The daemon's version text, from its first line when started without
    a connected socket."""
    if not QORVEX_BIN.is_file():
        pytest.fail(f"daemon missing: {QORVEX_BIN} (build first)")
    with sanitizer_log_dir():
        run = subprocess.run([QORVEX_BIN], stdin=subprocess.DEVNULL, capture_output=True,
                             timeout=TIMEOUT)
    return run.stdout.decode(errors="replace").split("\n", 1)[0]


@pytest.fixture
def site(certificate, sanitizer_reports):
    base = tempfile.mkdtemp(prefix="qorvex-e2e-")
    s = None
    try:
        s = Site(base, certificate, sanitizer_reports)
        yield s
    finally:
        try:
            if s is not None:
                s.close()
        finally:
            shutil.rmtree(base, ignore_errors=True)


# What several test modules share: an account that moves files, the
# numbers of a user file, and the online table as other programs read it.

UPLOADER_UID, UPLOADER_GID = 101, 300
TRANSFER_RIGHTS = [
    # One statistics section: the user file's per-section lines are read.
    "stat_section DEFAULT *",
    "download /site/* *",
    "upload /site/* *",
    "resume /site/* *",
    "overwrite /site/* *",
]


# dupefile_record: name, time, uploader, private flag, padding.
DUPE = struct.Struct("=256si25sB2x")
assert DUPE.size == 288
# A record index's header: magic ... checksum (the last 8 of its 128 bytes).
INDEX_HEADER_SIZE = 128


def index_is_whole_and_current(data_path):
    """The index beside the file has a whole header that names the file as
    it is now."""
    index = data_path.with_name(data_path.name + ".index")
    head = index.read_bytes()[:INDEX_HEADER_SIZE]
    if len(head) < INDEX_HEADER_SIZE or head[:8] != b"qvrecix\0":
        return False
    dev, ino, size, mtime, ctime = struct.unpack_from("=QQqqq", head, 32)
    st = data_path.stat()
    return (struct.unpack_from("=Q", head, 120)[0] == fnv1a_64(head[:120])
            and (dev, ino, size, mtime, ctime) == (st.st_dev, st.st_ino, st.st_size, st.st_mtime_ns, st.st_ctime_ns))


def stor_verdict(site, name):
    """STOR of the name on a fresh connection (so that no copy of the dupe
    file in a session's memory answers): 226 or the refusal's code."""
    ftp = site.ftp()
    ftp.login("joe", ACCOUNT_PASSWORD)
    try:
        code = int(ftp.storbinary(f"STOR {name}", io.BytesIO(b"data"))[:3])
    except ftplib.error_perm as refused:
        code = int(str(refused)[:3])
    ftp.quit()
    return code


def payload(size, seed=b"qorvex"):
    """size bytes that differ at every offset, so a shifted or repeated
    block shows."""
    out = bytearray()
    block = 0
    while len(out) < size:
        out += hashlib.sha256(seed + block.to_bytes(8, "big")).digest()
        block += 1
    return bytes(out[:size])


@contextlib.contextmanager
def small_tmpfs(site, path):
    """path, a folder of the site, on a tmpfs of 4 MiB holding what it held;
    unmounted whatever the test's outcome."""
    laid_out = site.base / (path.name + "-laid-out")
    shutil.copytree(path, laid_out, symlinks=True)
    subprocess.run(["mount", "-t", "tmpfs", "-o", "size=4m,mode=0755", "tmpfs", str(path)], check=True)
    try:
        shutil.copytree(laid_out, path, symlinks=True, dirs_exist_ok=True)
        yield site
    finally:
        # Lazily: daemons of the site may still have their root in it.
        subprocess.run(["umount", "-l", str(path)], check=True)


def fill(path, pages_left=0):
    """Writes to path until no byte more fits, then gives back room for the
    given number of pages (a tmpfs counts pages: a lock file takes one)."""
    with open(path, "wb", buffering=0) as f:
        for size in (65536, 1):
            try:
                while True:
                    f.write(b"\0" * size)
            except OSError as e:
                assert e.errno == errno.ENOSPC
    if pages_left:
        size = os.path.getsize(path)
        os.truncate(path, size - size % 4096 - 4096 * pages_left)


def make_home(site, name="joe", user_lines=("RATIO 0",)):
    """An account whose home it owns, so that its uploads can land there."""
    home = site.add_account(name, uid=UPLOADER_UID, gid=UPLOADER_GID, user_lines=user_lines)
    path = site.root / home.lstrip("/")
    os.chown(path, UPLOADER_UID, UPLOADER_GID)
    return path


def put_file(home, name, data, mode=0o644):
    """A file in the home of make_home, owned by its account."""
    path = home / name
    path.write_bytes(data)
    os.chown(path, UPLOADER_UID, UPLOADER_GID)
    path.chmod(mode)
    return path


def check_script(site, keyword, body):
    """A script as the program of the setting `keyword`."""
    script = site.install_script(f"{keyword}.sh", body)
    site.config += [f"{keyword} {script}"]


def raw_login(site, name="joe"):
    """A raw client logged in as `name`."""
    c = site.raw()
    assert c.reply().startswith(b"220")
    c.send(f"USER {name}")
    c.reply()
    assert c.command(f"PASS {ACCOUNT_PASSWORD}").startswith(b"230")
    return c


def raw_pasv(c):
    """Enters passive mode; the address to connect to."""
    reply = c.command("PASV").decode()
    numbers = [int(n) for n in reply[reply.index("(") + 1:reply.index(")")].split(",")]
    return ".".join(map(str, numbers[:4])), numbers[4] * 256 + numbers[5]


def keyword_lines(path, keyword):
    """The lines of a user or group file that start with `keyword`."""
    return [line for line in path.read_text().splitlines() if line.split(" ", 1)[0] == keyword]


# One record of the directory database: status, padding, time, uploader,
# group, files, padding, bytes, path (255 bytes), padding.
DIRLOG = struct.Struct("=HHiHHHHQ255s9x")
assert DIRLOG.size == 288


def dirlog_records(site):
    """(path, status, files, bytes) of each record of the directory database."""
    path = site.data / "logs" / "dirlog"
    data = path.read_bytes() if path.exists() else b""
    out = []
    for i in range(len(data) // DIRLOG.size):
        status, _, when, uploader, _, files, _, size, name = DIRLOG.unpack_from(data, i * DIRLOG.size)
        out.append((name.rstrip(b"\0").decode(), status, files, size))
    return out


def passwd_entry(site, name):
    """The fields of the account's line in the site's passwd file, or None
    without one."""
    for line in (site.root / "etc" / "passwd").read_text().splitlines():
        fields = line.split(":")
        if fields[0] == name:
            return fields
    return None


def user_values(site, keyword, name="joe"):
    """The numbers of the first line of a user file that starts with
    `keyword` (the one of section 0), or None without one."""
    lines = keyword_lines(site.data / "users" / name, keyword)
    return [int(w) for w in lines[0].split()[1:]] if lines else None


_libc.shmat.argtypes = [ctypes.c_int, ctypes.c_void_p, ctypes.c_int]
_libc.shmat.restype = ctypes.c_void_p
_libc.shmdt.argtypes = [ctypes.c_void_p]
SHM_RDONLY = 0o10000

SLOT_SIZE = 904
EXT_SIZE = 52

# The slot as the site's other programs read it: offset, struct format.
SLOT_FIELDS = {
    "tagline": (0, "64s"),
    "username": (64, "24s"),
    "status": (88, "256s"),
    "ssl_flag": (344, "=h"),
    "host": (346, "256s"),
    "currentdir": (602, "256s"),
    "padding": (858, "2s"),
    "groupid": (860, "=i"),
    "login_time": (864, "=i"),
    "tstart_sec": (868, "=i"),
    "tstart_usec": (872, "=i"),
    "txfer_sec": (876, "=i"),
    "txfer_usec": (880, "=i"),
    "bytes_xfer": (884, "=Q"),
    "bytes_txfer": (892, "=Q"),
    "procid": (900, "=i"),
}
EXT_FIELDS = {"kind": (0, "=i"), "addr": (4, "48s")}


def _slot_text(raw):
    """A NUL-terminated field as text; the bytes after the NUL must be 0 too
    (slots are zeroed whole before they are filled)."""
    head, _, tail = raw.partition(b"\0")
    assert tail.strip(b"\0") == b"", raw
    return head.decode()


def _parse_slot(buf, fields):
    out = {}
    for name, (offset, fmt) in fields.items():
        value = struct.unpack_from(fmt, buf, offset)[0]
        out[name] = _slot_text(value) if isinstance(value, bytes) and name != "padding" else value
    return out


def read_segment(key, size):
    """A copy of the segment of the key, or None when there is none."""
    shmid = _libc.shmget(key, 0, 0)
    if shmid < 0:
        return None
    addr = _libc.shmat(shmid, None, SHM_RDONLY)
    assert addr not in (None, ctypes.c_void_p(-1).value), os.strerror(ctypes.get_errno())
    try:
        return ctypes.string_at(addr, size)
    finally:
        _libc.shmdt(addr)


def read_table(site, slots=10):
    """(raw slot bytes, parsed slot, parsed extension) of every slot."""
    table = read_segment(site.ipc_key, slots * SLOT_SIZE)
    ext = read_segment(site.ipc_key + 2, slots * EXT_SIZE)
    assert table is not None and ext is not None
    return [(table[i * SLOT_SIZE:(i + 1) * SLOT_SIZE],
             _parse_slot(table[i * SLOT_SIZE:], SLOT_FIELDS),
             _parse_slot(ext[i * EXT_SIZE:], EXT_FIELDS)) for i in range(slots)]


def occupied(site, slots=10):
    """{pid: (index, raw slot, parsed slot, parsed extension)} of the slots
    in use."""
    return {s["procid"]: (i, raw, s, e) for i, (raw, s, e) in enumerate(read_table(site, slots))
            if s["procid"]}


def wait_settled(site, clients):
    """Waits until the daemon of each client sits in its read for the next
    command."""
    for n in range(1, len(clients) + 1):
        wait_blocked(site.launcher.wait_spawn(n))


# --- Another local account racing the daemon ---

OTHER_UID = 65534                 # another local account of the host

_EXCHANGE = """
import ctypes, os, sys
os.setgroups([])
os.setgid(65534)
os.setuid(65534)
libc = ctypes.CDLL(None, use_errno=True)
AT_FDCWD, RENAME_EXCHANGE = -100, 2
if libc.renameat2(AT_FDCWD, sys.argv[1].encode(), AT_FDCWD, sys.argv[2].encode(), RENAME_EXCHANGE) != 0:
    sys.exit(os.strerror(ctypes.get_errno()))
"""


def started_for_gives(site, bob_credits):
    """alice (100 credits) may give to bob (bob_credits), every section free;
    the site started for daemons that a tracer kills."""
    site.add_account("alice", uid=101, user_lines=("CREDITS 100", "LOGINS 10 10"))
    site.add_account("bob", uid=102, user_lines=(f"CREDITS {bob_credits}",))
    site.config += ["stat_section DEFAULT /* no", "-give *"]
    site.expect_exit(-signal.SIGKILL)
    site.start("-n", "0")
    return site


def dead_pid():
    """The id of a process that has ended."""
    child = subprocess.Popen(["true"])
    child.wait()
    return child.pid


def traced_listener(site, calls, log, kill_at=None, paths=()):
    """A listener whose daemons run under strace, tracing the system calls
    (a comma-separated list) into log; with kill_at, a daemon gets SIGKILL
    on entering the kill_at-th of them. With paths, only the calls that
    name one of them (as the daemon inside its changed root does) count."""
    argv = ["strace", "-qq", "-f", "-o", str(log), "-e", f"trace={calls}"]
    for p in paths:
        argv += ["-P", str(p)]
    if kill_at is not None:
        argv += ["-e", f"inject={calls}:signal=KILL:when={kill_at}"]
    argv += [str(site.bin), "-r", str(site.config_path), "-n", "0"]
    # The leak checker of a sanitized build cannot work under a tracer.
    options = ":".join(filter(None, [os.environ.get("ASAN_OPTIONS"), "detect_leaks=0"]))
    return site.launch(argv, env={"ASAN_OPTIONS": options})


def traced_calls(log):
    """The calls a traced_listener's log holds, a call cut in two by
    another process's counted once."""
    return [line for line in log.read_text().splitlines() if "resumed>" not in line]


def open_to_other_accounts(site, *dirs):
    """The site reachable by another local account, which may write in
    `dirs` (paths under the site root), as one with write access to the
    upload area may."""
    os.chmod(site.base, 0o755)
    for d in dirs:
        d.mkdir(parents=True, exist_ok=True)
        d.chmod(0o777)


def exchange_as_other_account(a, b):
    """renameat2(RENAME_EXCHANGE) of the two entries by a process of user id
    65534: each takes the other's name at once, a link as well as a folder."""
    run = subprocess.run([sys.executable, "-c", _EXCHANGE, str(a), str(b)], capture_output=True, text=True,
                         timeout=TIMEOUT)
    assert run.returncode == 0, run.stderr


def exchange_while_stopped(pid, syscalls, paths, send, a, b):
    """Calls send() (a command to the daemon `pid`) with strace attached,
    which stops the daemon (SIGSTOP) as it returns from the first of
    `syscalls` that names one of `paths`: a path as the daemon writes it
    inside its changed root (str), or a folder under the site root (Path) for
    a call given a descriptor of it. Then another local account exchanges a
    and b, and the daemon goes on, no longer traced."""
    while_stopped(pid, syscalls, paths, send, lambda: exchange_as_other_account(a, b))


def while_stopped(pid, syscalls, paths, send, meanwhile):
    """As exchange_while_stopped, with meanwhile() done while the daemon is
    stopped."""
    argv = ["strace", "-qq", "-o", "/dev/null", "-p", str(pid), "-e", "trace=" + ",".join(syscalls),
            "-e", "inject=" + ",".join(syscalls) + ":signal=STOP:when=1"]
    for p in paths:
        argv += ["-P", str(p)]
    tracer = subprocess.Popen(argv)

    def state(name):
        if name == "State":
            return Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()[0]
        for line in Path(f"/proc/{pid}/status").read_text().splitlines():
            if line.startswith(name + ":"):
                return line.split()[1]
        return None

    def wait_for(name, values, what):
        deadline = time.monotonic() + TIMEOUT
        while state(name) not in values:
            if tracer.poll() is not None or time.monotonic() > deadline:
                pytest.fail(f"daemon {pid}: {what}")
            time.sleep(0.01)

    try:
        wait_for("TracerPid", [str(tracer.pid)], "strace did not attach")
        send()
        wait_for("State", ["t", "T"], f"never stopped on {syscalls}")
        meanwhile()
        os.kill(pid, signal.SIGCONT)
    finally:
        tracer.terminate()
        tracer.wait(TIMEOUT)


# Another local account of the host: a process of user id 65534 that opens
# site files as any account can and locks them, for as long as the test likes.
_ANOTHER_ACCOUNT = """
import fcntl, os, sys
os.setgroups([])
os.setgid(65534)
os.setuid(65534)
take = fcntl.flock if sys.argv[1] == "flock" else fcntl.lockf
# A write record lock needs a file open for writing: one of this account's own.
own = sys.argv[1] == "lockf" and int(sys.argv[2]) & fcntl.LOCK_EX
fds = [os.open(path, os.O_RDWR | os.O_CREAT, 0o644) if own else os.open(path, os.O_RDONLY)
       for path in sys.argv[3:]]
for fd in fds:
    take(fd, int(sys.argv[2]))
print("held", flush=True)
sys.stdin.read()
"""


@contextlib.contextmanager
def held_by_another_account(site, paths, mode, how="flock"):
    """Each of the paths, all mode 0644 as the daemon keeps its shared files,
    opened read-only and locked by a process of user id 65534 with flock
    (how "flock") or a record lock over the whole file (how "lockf": a
    read lock for LOCK_SH), in mode, until the block ends. A write record
    lock (lockf, LOCK_EX) is taken on files of that account's own, made by
    it where they are missing."""
    os.chmod(site.base, 0o755)   # the test's directory: a local account reaches the site
    paths = [str(p) for p in paths]
    holder = subprocess.Popen([sys.executable, "-c", _ANOTHER_ACCOUNT, how, str(mode), *paths],
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        assert holder.stdout.readline() == "held\n"
        assert all(os.stat(p).st_mode & 0o777 == 0o644 for p in paths)
        yield
    finally:
        holder.kill()
        holder.wait()

"""Protected data connections (PROT P) belong to the client of the control
connection: they must resume its TLS session, so that another program at
the same address that connects to a passive port first gets nothing; curl,
lftp and a resuming ftplib client move files byte-exact, and a setting lets
clients that cannot resume through. Where the daemon is the TLS client of
the data connection (CPSV, SSCN) nothing binds the peer to the session, so
such a connection is taken only as a site-to-site transfer the site allows.
A download to a client that stops reading ends within a few seconds of the
data time-out, under TLS as in clear, however often signals arrive, and is
charged for exactly what the client got (those tests wait the fixed 120
seconds out)."""

import ftplib
import io
import os
import socket
import shutil
import signal
import ssl
import subprocess
import tempfile
import threading
import time

import pytest

from conftest import (ACCOUNT_PASSWORD, REPO, TIMEOUT, TRANSFER_RIGHTS, Site, client_context, held_in_socket,
                      make_home, payload, put_file, tls_ftp, user_values, wait_blocked)

NOT_RESUMED = "435 TLS handshake on the data connection failed: the control connection's TLS session was not resumed"


@pytest.fixture
def joe(site):
    home = make_home(site)
    site.config += TRANSFER_RIGHTS
    return site, home


def logged_in(site, client):
    site.track(client)
    client.connect("127.0.0.1", site.launcher.port)
    client.login("joe", ACCOUNT_PASSWORD)
    client.prot_p()
    return client


def retr(ftp, name):
    got = bytearray()
    ftp.retrbinary(f"RETR {name}", got.extend)
    return bytes(got)


def test_a_stranger_on_the_passive_port_gets_nothing(joe):
    site, home = joe
    secret = payload(100000, b"secret")
    put_file(home, "secret.bin", secret)
    site.start("-n", "0")
    ftp = logged_in(site, tls_ftp())
    host, port = ftplib.parse227(ftp.sendcmd("PASV"))
    # Another program at the client's address is first on the port, with a
    # TLS session of its own.
    stranger = site.track(socket.create_connection((host, port), timeout=TIMEOUT))
    ftp.putcmd("RETR secret.bin")
    assert ftp.getresp().startswith("150 ")
    stranger = client_context().wrap_socket(stranger)
    with pytest.raises(ftplib.error_temp) as refused:
        ftp.getresp()
    assert str(refused.value) == NOT_RESUMED
    got = b""
    try:
        while chunk := stranger.recv(65536):
            got += chunk
    except (ssl.SSLError, OSError):
        pass
    assert got == b""
    # The client itself goes on, and gets the file.
    assert retr(ftp, "secret.bin") == secret
    ftp.quit()


@pytest.mark.parametrize("config, resuming, allowed", [
    ([], True, True),
    ([], False, False),
    (["TLS_MAX_PROTOCOL TLSv1.2"], True, True),
    (["TLS_MAX_PROTOCOL TLSv1.2"], False, False),
    # Without tickets a TLS 1.2 session is resumed by its id.
    (["TLS_MAX_PROTOCOL TLSv1.2", "TLS_OPS 6438920"], True, True),
    # The setting for clients that cannot resume; off unless it says 1.
    (["TLS_ALLOW_UNRESUMED_DATA 1"], False, True),
    (["TLS_ALLOW_UNRESUMED_DATA 0"], False, False),
])
def test_data_connections_resume_the_control_session(joe, config, resuming, allowed):
    site, home = joe
    site.config += config
    data = payload(300000)
    put_file(home, "f.bin", data)
    site.start("-n", "0")
    client = tls_ftp() if resuming else ftplib.FTP_TLS(context=client_context(), timeout=TIMEOUT)
    ftp = logged_in(site, client)
    if allowed:
        assert retr(ftp, "f.bin") == data
        assert ftp.storbinary("STOR up.bin", io.BytesIO(data)).startswith("226")
        assert (home / "up.bin").read_bytes() == data
        assert sorted(ftp.nlst()) == ["f.bin", "up.bin"]
    else:
        for command in ("RETR f.bin", "STOR up.bin", "NLST"):
            # The handshake completes; then the daemon refuses and closes.
            ftp.transfercmd(command).close()
            with pytest.raises(ftplib.error_temp) as refused:
                ftp.getresp()
            assert str(refused.value) == NOT_RESUMED
    ftp.quit()
    assert (home / "up.bin").exists() == allowed


def readme_ftplib_class():
    """The ResumingFTP_TLS class of the README's TLS section, defined by
    running its block as it stands."""
    text = (REPO / "README.md").read_text()
    marker = "<!-- tests/e2e/test_protected_data.py runs this block as it stands. -->\n```python\n"
    assert text.count(marker) == 1
    block = text.split(marker, 1)[1].split("```\n", 1)[0]
    namespace = {}
    exec(compile(block, "README.md", "exec"), namespace)
    return namespace["ResumingFTP_TLS"]


def test_the_readmes_ftplib_lines_move_files_over_protected_data(joe):
    site, home = joe
    data = payload(200000)
    put_file(home, "f.bin", data)
    site.start("-n", "0")
    ftp = logged_in(site, readme_ftplib_class()(context=client_context(), timeout=TIMEOUT))
    assert retr(ftp, "f.bin") == data
    assert ftp.storbinary("STOR up.bin", io.BytesIO(data)).startswith("226")
    assert (home / "up.bin").read_bytes() == data
    assert sorted(ftp.nlst()) == ["f.bin", "up.bin"]
    ftp.quit()


def test_curl_over_protected_data(joe, tmp_path):
    site, home = joe
    site.start("-n", "0")
    data = payload(3 * 1024 * 1024 + 5)
    (tmp_path / "local").write_bytes(data)
    url = f"ftp://joe:{ACCOUNT_PASSWORD}@127.0.0.1:{site.launcher.port}/up.bin"
    for args in (["-T", tmp_path / "local"], ["-o", tmp_path / "back"]):
        run = subprocess.run(["curl", "-sS", "-v", "--ssl-reqd", "-k", "--max-time", str(TIMEOUT), *args, url],
                             capture_output=True, text=True, timeout=TIMEOUT + 5)
        assert run.returncode == 0, run.stderr
        assert "> PROT P" in run.stderr
    assert (home / "up.bin").read_bytes() == data
    assert (tmp_path / "back").read_bytes() == data


def test_lftp_over_protected_data(joe, tmp_path):
    site, home = joe
    site.start("-n", "0")
    data = payload(3 * 1024 * 1024 + 7)
    (tmp_path / "local").write_bytes(data)
    script = ("set ftp:ssl-force true; set ftp:ssl-protect-data true; set ftp:ssl-protect-list true; "
              "set ssl:verify-certificate no; set net:max-retries 1; "
              f"put {tmp_path / 'local'} -o up.bin; get up.bin -o {tmp_path / 'back'}; cls -1; bye")
    run = subprocess.run(["lftp", "-d", "-u", f"joe,{ACCOUNT_PASSWORD}", "-p", str(site.launcher.port),
                          "-e", script, "127.0.0.1"], capture_output=True, text=True, timeout=TIMEOUT * 2)
    assert run.returncode == 0, run.stderr
    assert "---> PROT P" in run.stdout + run.stderr
    assert "up.bin" in run.stdout.split()
    assert (home / "up.bin").read_bytes() == data
    assert (tmp_path / "back").read_bytes() == data


# --- data connections on which the daemon is the TLS client ---

REFUSED_TO = "425 Transfers to a foreign address are not allowed."
REFUSED_FROM = "425 Transfers from a foreign address are not allowed."
PROT_P_BEFORE_AUTH = "503 PROT P needs a protected control connection: AUTH TLS first."


@pytest.fixture(scope="module")
def stranger_context(tmp_path_factory):
    """A TLS server context with a self-signed certificate of its own."""
    d = tmp_path_factory.mktemp("stranger")
    key, crt = d / "key.pem", d / "crt.pem"
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                    "-nodes", "-keyout", key, "-out", crt, "-days", "1", "-subj", "/CN=stranger"],
                   check=True, capture_output=True, timeout=60)
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(crt, key)
    return ctx


class Stranger(threading.Thread):
    """Another program at the client's address, first on the announced port,
    that serves TLS there: it sends `upload`, or keeps what it is sent."""

    def __init__(self, site, ctx, host, port, upload=b""):
        super().__init__(daemon=True)
        self.sock = site.track(socket.create_connection((host, port), timeout=TIMEOUT))
        self.ctx, self.upload = ctx, upload
        self.handshaken = False
        self.got = b""
        self.start()

    def run(self):
        try:
            tls = self.ctx.wrap_socket(self.sock, server_side=True)
            self.handshaken = True
            if self.upload:
                tls.sendall(self.upload)
                tls.unwrap()
            while chunk := tls.recv(65536):
                self.got += chunk
        except (ssl.SSLError, OSError):
            pass


def client_mode(ftp, setup):
    """The address of a passive port whose connection the daemon will take as
    the TLS client."""
    for line in setup[:-1]:
        ftp.voidcmd(line)
    return ftplib.parse227(ftp.sendcmd(setup[-1]))


@pytest.mark.parametrize("setup", [["CPSV"], ["SSCN ON", "PASV"]], ids=["cpsv", "sscn"])
@pytest.mark.parametrize("command", ["RETR secret.bin", "STOR up.bin"])
def test_a_stranger_serving_tls_on_the_port_gets_no_transfer(joe, stranger_context, setup, command):
    site, home = joe
    secret = payload(100000, b"secret")
    put_file(home, "secret.bin", secret)
    site.start("-n", "0")
    ftp = logged_in(site, tls_ftp())
    ftp.voidcmd("TYPE I")
    host, port = client_mode(ftp, setup)
    injected = b"the stranger's bytes"
    stranger = Stranger(site, stranger_context, host, port, injected if command.startswith("STOR") else b"")
    ftp.putcmd(command)
    # No site-to-site transfer is allowed here, so none from the client's
    # own address either: the daemon cannot tell the client from the stranger.
    with pytest.raises(ftplib.error_temp) as refused:
        ftp.getresp()
    assert str(refused.value) == (REFUSED_FROM if command.startswith("STOR") else REFUSED_TO)
    stranger.join(TIMEOUT)
    assert not stranger.handshaken
    assert stranger.got == b""
    # The control connection goes on; a transfer the daemon serves works.
    if "SSCN ON" in setup:
        ftp.voidcmd("SSCN OFF")
    assert retr(ftp, "secret.bin") == secret
    ftp.quit()
    # Looked at once the daemon took the next command: a refused upload's
    # file goes after the refusal is sent.
    assert not (home / "up.bin").exists()


def test_protection_needs_tls_on_the_control_connection(joe):
    site, home = joe
    site.config += ["allow_fxp yes yes no *"]
    put_file(home, "f.bin", b"content")
    site.start("-n", "0")
    ftp = site.ftp()
    ftp.login("joe", ACCOUNT_PASSWORD)
    with pytest.raises(ftplib.error_perm) as refused:
        ftp.sendcmd("PROT P")
    assert str(refused.value) == PROT_P_BEFORE_AUTH
    # CPSV after it: the data goes in clear, as the 150 reply says, and no
    # handshake is waited for.
    ftp.voidcmd("TYPE I")
    host, port = ftplib.parse227(ftp.sendcmd("CPSV"))
    data = site.track(socket.create_connection((host, port), timeout=TIMEOUT))
    ftp.putcmd("RETR f.bin")
    opened = ftp.getresp()
    assert opened.startswith("150 ") and "protected" not in opened
    got = b""
    while chunk := data.recv(65536):
        got += chunk
    assert got == b"content"
    assert ftp.voidresp().startswith("226")
    # Once the control connection is protected, PROT P is taken.
    ftp.quit()
    ftp = logged_in(site, tls_ftp())
    assert retr(ftp, "f.bin") == b"content"
    ftp.quit()


@pytest.fixture
def other_site(certificate, sanitizer_reports):
    """A second site, the other end of a site-to-site transfer."""
    base = tempfile.mkdtemp(prefix="qorvex-e2e-")
    s = Site(base, certificate, sanitizer_reports)
    try:
        yield s
    finally:
        try:
            s.close()
        finally:
            shutil.rmtree(base, ignore_errors=True)


@pytest.mark.parametrize("cpsv_side, port_side, allow", [
    # From this site to the other: the download goes to a foreign server.
    ("RETR f.bin", "STOR copy.bin", "allow_fxp yes no no *"),
    # From the other site to this one.
    ("STOR copy.bin", "RETR f.bin", "allow_fxp no yes no *"),
], ids=["download", "upload"])
def test_a_site_to_site_transfer_the_site_allows_still_works(joe, other_site, cpsv_side, port_side, allow):
    """The client asks this site for CPSV and the other for PORT to it: the
    other site connects and serves TLS, this one is its TLS client. The other
    one cannot resume a session it never saw, which its setting lets through."""
    site, home = joe
    data = payload(200000)
    site.config += [allow]
    other_home = make_home(other_site)
    other_site.config += TRANSFER_RIGHTS + ["TLS_ALLOW_UNRESUMED_DATA 1", "allow_fxp yes yes no *"]
    put_file(home if cpsv_side.startswith("RETR") else other_home, "f.bin", data)
    site.start("-n", "0")
    other_site.start("-n", "0")
    here = logged_in(site, tls_ftp())
    there = other_site.track(tls_ftp())
    there.connect("127.0.0.1", other_site.launcher.port)
    there.login("joe", ACCOUNT_PASSWORD)
    there.prot_p()
    for ftp in (here, there):
        ftp.voidcmd("TYPE I")
    host, port = ftplib.parse227(here.sendcmd("CPSV"))
    there.voidcmd("PORT " + ",".join(host.split(".") + [str(port // 256), str(port % 256)]))
    here.putcmd(cpsv_side)
    there.putcmd(port_side)
    for ftp in (here, there):
        assert ftp.getresp().startswith("150 ")
    for ftp in (here, there):
        assert ftp.voidresp().startswith("226")
    assert ((other_home if cpsv_side.startswith("RETR") else home) / "copy.bin").read_bytes() == data
    here.quit()
    there.quit()


@pytest.mark.parametrize("size, piece", [
    (20 * 1024 * 1024 + 3, 1024 * 1024),
    # Pieces smaller than a record and records cut at odd places.
    (300000, 777),
])
def test_protected_upload_is_byte_exact(joe, size, piece):
    site, home = joe
    site.start("-n", "0")
    data = payload(size)
    ftp = logged_in(site, tls_ftp())
    conn = ftp.transfercmd("STOR up.bin")
    for start in range(0, size, piece):
        conn.sendall(data[start:start + piece])
    conn.unwrap().close()
    assert ftp.voidresp().startswith("226")
    assert (home / "up.bin").read_bytes() == data
    ftp.quit()


@pytest.mark.parametrize("connect, final", [
    # Connected, but no handshake ever comes.
    (True, "435 TLS handshake on the data connection failed: timeout"),
    # Nobody connects.
    (False, "425 Can't open data connection (timeout)."),
])
def test_data_connection_set_up_is_bounded(joe, connect, final):
    site, home = joe
    put_file(home, "f.bin", b"content")
    site.start("-n", "0")
    ftp = logged_in(site, tls_ftp(timeout=30))
    host, port = ftplib.parse227(ftp.sendcmd("PASV"))
    if connect:
        site.track(socket.create_connection((host, port), timeout=TIMEOUT))
    ftp.putcmd("RETR f.bin")
    if connect:
        assert ftp.getresp().startswith("150 ")
    with pytest.raises(ftplib.error_temp) as ended:
        ftp.getresp()
    assert str(ended.value) == final
    # Only the transfer failed; the next one works.
    assert retr(ftp, "f.bin") == b"content"
    ftp.quit()


# --- downloads to a client that stops reading ---

DATA_TIMEOUT = 120         # seconds without progress, fixed
LATE = 10                  # seconds past the limit that still count as on time
CREDITS = 1024 * 1024      # KiB, more than the file


def big_file(home):
    """A file far larger than every buffer between the daemon and the client."""
    path = home / "big.bin"
    with open(path, "wb") as f:
        f.truncate(512 * 1024 * 1024)
    os.chown(path, 101, 300)
    path.chmod(0o644)


def stalled_download(site, ftp, name):
    """RETR of name on a data connection that reads nothing. Its receive
    buffer has a fixed size, which the kernel does not grow while the
    daemon writes, so that the stall is certain; it still takes enough for
    a charge."""
    host, port = ftplib.parse227(ftp.sendcmd("PASV"))
    data = site.track(socket.socket(socket.AF_INET, socket.SOCK_STREAM))
    data.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 256 * 1024)
    data.settimeout(TIMEOUT)
    data.connect((host, port))
    assert ftp.sendcmd(f"RETR {name}").startswith("150 ")
    if isinstance(ftp, ftplib.FTP_TLS):
        data = ftp.context.wrap_socket(data, server_hostname=ftp.host, session=ftp.sock.session)
    return data


@pytest.mark.slow
@pytest.mark.parametrize("protected, config", [
    (True, []),
    # A speed limit sends by buffered writes in clear too.
    (False, ["speed_limit /site/* 4000000 0"]),
], ids=["protected", "limited"])
def test_download_to_a_client_that_stops_reading_fails_alone(site, protected, config):
    home = make_home(site, user_lines=("RATIO 3", f"CREDITS {CREDITS}"))
    site.config += TRANSFER_RIGHTS + config
    big_file(home)
    site.start("-n", "0", "-o")
    if protected:
        ftp = logged_in(site, tls_ftp(timeout=DATA_TIMEOUT + 2 * LATE))
    else:
        ftp = site.ftp(timeout=DATA_TIMEOUT + 2 * LATE)
        ftp.login("joe", ACCOUNT_PASSWORD)
    data = stalled_download(site, ftp, "big.bin")
    started = time.monotonic()
    with pytest.raises(ftplib.error_temp, match="^426 Data connection: Connection timed out"):
        ftp.getresp()
    assert DATA_TIMEOUT - 1 < time.monotonic() - started < DATA_TIMEOUT + LATE
    data.close()
    # Only the transfer failed.
    assert ftp.voidcmd("NOOP").startswith("200")
    ftp.quit()
    site.wait_exit()
    # Logged as incomplete, and charged for what went out.
    [line] = site.log("xferlog").splitlines()
    fields = line.split()
    sent = int(fields[7])
    assert fields[-1] == "i" and fields[8] == "/site/joe/big.bin" and fields[11] == "o"
    assert 0 < sent < 512 * 1024 * 1024
    assert user_values(site, "CREDITS") == [CREDITS - sent // 1024]


# --- the same through a storm of signals, counted to the byte ---

SIGNAL_EVERY = 0.1         # seconds: no second of the stall passes without signals
SPEED_LIMIT = ["speed_limit /site/* 4000000 0"]    # sends by writes in clear too


def lines_file(home, size):
    """A text file of size bytes, each line ended by a bare LF."""
    line = b"a line of text\n"
    path = home / "text.txt"
    path.write_bytes(line * (size // len(line)))
    os.chown(path, 101, 300)
    path.chmod(0o644)


def sighup_storm(pid):
    """SIGHUPs to pid every SIGNAL_EVERY seconds, until the event returned is set."""
    stop = threading.Event()

    def storm():
        while not stop.wait(SIGNAL_EVERY):
            os.kill(pid, signal.SIGHUP)

    threading.Thread(target=storm, daemon=True).start()
    return stop


def drained(data):
    """Everything that still waits on the data connection, to its end: the
    daemon resets a connection it gives up on, and what arrived before the
    reset is read first."""
    got = bytearray()
    try:
        while chunk := data.recv(1 << 20):
            got += chunk
    except ConnectionResetError:
        pass
    data.close()
    return bytes(got)


PUMPS = ["sendfile", "mapped", "buffered", "protected", "ascii"]


def start_stalled_download(site, pump):
    """A download by the given pump to a client that stops reading, as
    `stalled_download` makes it: the control client, the daemon's pid and
    the data connection."""
    home = make_home(site, user_lines=("RATIO 3", f"CREDITS {CREDITS}"))
    site.config += TRANSFER_RIGHTS + ([] if pump in ("sendfile", "protected") else SPEED_LIMIT)
    if pump == "ascii":
        lines_file(home, 64 * 1024 * 1024)
        name = "text.txt"
    else:
        # Below the mapping limit the file is mapped, above it read.
        big_file(home)
        if pump == "mapped":
            os.truncate(home / "big.bin", 64 * 1024 * 1024)
        name = "big.bin"
    site.start("-n", "0", "-o")
    if pump == "protected":
        ftp = logged_in(site, tls_ftp(timeout=DATA_TIMEOUT + 2 * LATE))
    else:
        ftp = site.ftp(timeout=DATA_TIMEOUT + 2 * LATE)
        ftp.login("joe", ACCOUNT_PASSWORD)
    if pump == "ascii":
        ftp.voidcmd("TYPE A")
    pid = site.launcher.wait_spawn()
    return ftp, pid, stalled_download(site, ftp, name)


def assert_charged_what_the_client_got(site, pump, data):
    """Once the daemon gave up on the data connection: the file bytes the
    client got are what the transfer log and the charge show."""
    got = drained(data)
    # The client's CR before each LF is no byte of the file; a cut that falls
    # between the two counts the LF, since its CR went out.
    got_of_file = (len(got) - got.count(b"\r") + got.endswith(b"\r")
                   if pump == "ascii" else len(got))
    assert got_of_file > 0
    [line] = site.log("xferlog").splitlines()
    assert int(line.split()[7]) == got_of_file
    assert user_values(site, "CREDITS") == [CREDITS - got_of_file // 1024]


def stall_under_signals(site, pump):
    """While SIGHUPs (a reload the daemon keeps for the next command) come
    more often than once a second, a stalled download fails alone at the
    data time-out, and is logged and charged for exactly the file bytes the
    client got."""
    ftp, pid, data = start_stalled_download(site, pump)
    stop = sighup_storm(pid)
    started = time.monotonic()
    try:
        with pytest.raises(ftplib.error_temp, match="^426 "):
            ftp.getresp()
    finally:
        stop.set()
    assert DATA_TIMEOUT - 1 < time.monotonic() - started < DATA_TIMEOUT + LATE
    # Only the transfer failed.
    assert ftp.voidcmd("NOOP").startswith("200")
    ftp.quit()
    site.wait_exit()
    assert_charged_what_the_client_got(site, pump, data)


@pytest.mark.parametrize("pump", PUMPS)
def test_session_ended_during_a_stalled_download_charges_what_the_client_got(site, pump):
    """A session ended from outside while its download waits on a client that
    stopped reading, in the midst of a chunk: the part of the chunk that went
    out is booked with the rest."""
    ftp, pid, data = start_stalled_download(site, pump)
    held_in_socket(data)
    wait_blocked(pid)
    os.kill(pid, signal.SIGTERM)
    site.wait_exit()
    assert_charged_what_the_client_got(site, pump, data)


@pytest.mark.slow
@pytest.mark.parametrize("pump", ["sendfile", "mapped", "buffered"])
def test_clear_download_stalled_under_signals(site, pump):
    stall_under_signals(site, pump)


@pytest.mark.slow
@pytest.mark.parametrize("pump", ["protected", "ascii"])
def test_download_stalled_under_signals(site, pump):
    stall_under_signals(site, pump)


@pytest.mark.slow
def test_clear_download_to_a_client_that_stops_reading(joe):
    site, home = joe
    big_file(home)
    site.start("-n", "0")
    ftp = site.ftp(timeout=DATA_TIMEOUT + 2 * LATE)
    ftp.login("joe", ACCOUNT_PASSWORD)
    data = site.track(ftp.transfercmd("RETR big.bin"))
    started = time.monotonic()
    with pytest.raises(ftplib.error_temp, match="^426 Sendfile error: Resource temporarily unavailable"):
        ftp.getresp()
    assert time.monotonic() - started < DATA_TIMEOUT + LATE
    data.close()
    # Only the transfer failed.
    assert ftp.voidcmd("NOOP").startswith("200")
    ftp.quit()

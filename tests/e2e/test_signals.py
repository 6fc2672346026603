"""Signals sent to a running daemon: the configuration reload that SIGHUP
asks for happens between two commands, never inside one, a reload that
fails keeps the configuration in force, a download goes on through them,
and a storm of them against a large configuration leaves every reply
intact."""

import ftplib
import io
import os
import signal
import socket
import subprocess
import threading
import time

import pytest

from conftest import TIMEOUT, TRANSFER_RIGHTS, make_home, payload, put_file, user_values, wait_blocked

TEXTS = {
    8: "log in first",
    9: "<%s> done",
    173: "bye",
    612: "config <%s> unreadable",
    629: r"feat list\r\n%s",
    630: "feat end",
}

LOGIN_FIRST = b"530 log in first\r\n"
UTF8 = b"\r\n UTF8\r\n"
FEAT_END = b"211 feat end\r\n"


def start(site, *options):
    site.start_with_texts(TEXTS, *options)


def reload_file(site, name, extra_lines=()):
    """A configuration inside the site root, where the daemon reads it after
    its change of root: the site's own lines and `extra_lines`. Its path
    there."""
    path = site.root / "etc" / name
    path.write_text("".join(line + "\n" for line in [*site.config, *extra_lines]))
    return "/etc/" + name


def greeted(site):
    c = site.raw()
    assert c.reply() == b"220 ok\r\n"
    pid = site.launcher.wait_spawn()
    wait_blocked(pid)
    return c, pid


def test_reload_applies_from_the_next_command(site):
    site.config += ["reload_config " + reload_file(site, "reloaded.conf", ["show_extension_utf8 yes"])]
    start(site)
    c, pid = greeted(site)
    assert UTF8 not in c.command("FEAT")
    os.kill(pid, signal.SIGHUP)
    assert UTF8 in c.command("FEAT")
    assert c.command("QUIT") == b"221 bye\r\n"
    assert site.wait_exit() == 0


@pytest.mark.parametrize("reload_lines", [
    pytest.param(None, id="missing"),
    pytest.param(["include /etc/missing.conf"], id="include-missing"),
    pytest.param([], id="empty"),
    pytest.param(["login_prompt " + " ".join(f"w{i}" for i in range(50))], id="line-of-50-arguments"),
])
def test_failed_reload_keeps_the_running_configuration(site, reload_lines):
    """A reload that cannot read its file, or reads only part of it, leaves
    the configuration in force: the session goes on under it, and the
    account it writes at the end keeps its credits and ratio (a logout under
    the half-read or empty configuration wrote bare statistics lines)."""
    make_home(site, user_lines=["RATIO 3", "CREDITS 500000"])
    site.config += [*TRANSFER_RIGHTS, "show_extension_utf8 yes", "reload_config /etc/reload.conf"]
    if reload_lines is not None:
        # The site root and data path come first, as in a file that does load.
        lines = [*site.config[:3], *reload_lines] if reload_lines else []
        (site.root / "etc" / "reload.conf").write_text("".join(line + "\n" for line in lines))
    site.start("-n", "0")
    ftp = site.login()
    pid = site.launcher.wait_spawn()
    os.kill(pid, signal.SIGHUP)
    assert ftp.voidcmd("NOOP").startswith("200")
    assert " UTF8" in ftp.sendcmd("FEAT")
    ftp.quit()
    assert site.wait_exit() == 0
    assert user_values(site, "CREDITS") == [500000]
    assert user_values(site, "RATIO") == [3]
    assert (pid, "Error reading config file /etc/reload.conf: the running configuration is kept") \
        in site.log_lines("error.log")


def test_unreadable_reload_file_is_reported_once_per_cause(site):
    """A storm of SIGHUPs against a file that cannot be read wrote its lines
    at every signal: each cause is written once, again when it changes, and
    again after a reload that was taken."""
    make_home(site)
    site.config += ["reload_config /etc/reload.conf"]
    reload_conf = site.root / "etc" / "reload.conf"
    site.start("-n", "0")
    ftp = site.login()
    pid = site.launcher.wait_spawn()

    def storm():
        for _ in range(5):
            os.kill(pid, signal.SIGHUP)
            assert ftp.voidcmd("NOOP").startswith("200")

    storm()                                              # missing
    reload_conf.write_text("")                           # empty
    storm()
    reload_conf.write_text("".join(line + "\n" for line in site.config))
    storm()                                              # taken
    reload_conf.unlink()
    storm()                                              # missing again
    ftp.quit()
    assert site.wait_exit() == 0
    missing = "cannot open config file (/etc/reload.conf) : No such file or directory"
    kept = "Error reading config file /etc/reload.conf: the running configuration is kept"
    reported = [m for p, m in site.log_lines("error.log")
                if p == pid and "/etc/reload.conf" in m and not m.startswith("WARNING")]
    assert reported == [missing, kept, kept, missing, kept]


def test_reload_of_rules_longer_than_any_name(site):
    """Rules a reload brings are only evaluated when a command asks them: a
    token or a name longer than any the system holds matches nobody, and the
    rule goes on to its next token; a path pattern too long to expand
    refuses. Each ended the session with an assertion report at the first
    command that asked the rule."""
    home = make_home(site)
    put_file(home, "f.bin", payload(4096))
    site.config += ["reload_config /etc/rules.conf", "login_prompt ok"]
    rules = [*site.config,
             "-misc !-" + "u" * 40 + " !=" + "g" * 40 + " -joe",
             "download /site/" + "p" * 4100 + " *",
             *TRANSFER_RIGHTS]
    (site.root / "etc" / "rules.conf").write_text("".join(line + "\n" for line in rules))
    site.config += TRANSFER_RIGHTS
    site.start("-n", "0", "-I", "0")
    ftp = site.login()
    pid = site.launcher.wait_spawn()
    assert ftp.sendcmd("SITE TIME") == "200 Permission denied."
    assert ftp.retrbinary("RETR f.bin", lambda _: None).startswith("226")
    os.kill(pid, signal.SIGHUP)
    assert "Current time:" in ftp.sendcmd("SITE TIME")
    with pytest.raises(ftplib.error_perm):
        ftp.retrbinary("RETR f.bin", lambda _: None)
    assert ftp.voidcmd("NOOP").startswith("200")
    ftp.quit()
    assert site.wait_exit() == 0


# The moments, by their x86-64 system call numbers, as /proc shows the call
# a stopped process is in.
MOMENTS = {"getpeername": 52, "getsockname": 51, "setsockopt": 54}


def _held_daemon(launcher_pid, binary, moment):
    """The daemon strace runs as its child (strace forks a short-lived
    helper first), once strace holds it at the moment's system call."""
    deadline = time.monotonic() + TIMEOUT
    while time.monotonic() < deadline:
        with open(f"/proc/{launcher_pid}/task/{launcher_pid}/children") as f:
            for child in f.read().split():
                try:
                    if os.readlink(f"/proc/{child}/exe") != str(binary):
                        continue
                    with open(f"/proc/{child}/syscall") as f:
                        if f.read().split()[0] == str(MOMENTS[moment]):
                            return int(child)
                except OSError:
                    pass             # gone, or not yet the daemon
        time.sleep(0.002)
    raise TimeoutError(f"strace {launcher_pid} held no daemon at {moment}")


STARTING = 6


@pytest.mark.skipif(os.uname().machine != "x86_64", reason="system call numbers of x86-64")
@pytest.mark.parametrize("moment", MOMENTS)
@pytest.mark.parametrize("sig, status", [(signal.SIGHUP, 0), (signal.SIGTERM, 33)],
                         ids=["SIGHUP", "SIGTERM"])
def test_signals_in_the_first_moments_of_a_daemon(site, moment, sig, status):
    """Daemons held by strace at a system call of their start, before any
    handler stands, get a storm of real signals. A SIGHUP is the reload it
    asks for: every daemon greets, has reloaded, and serves; its default
    action ended them before the greeting. Any other signal before login
    ends the daemon with status 33, as after the handlers stand."""
    site.config += ["login_prompt ok", "reload_config " + reload_file(site, "reloaded.conf",
                                                                      ["login_prompt ok", "show_extension_utf8 yes"])]
    strings = site.write_strings(TEXTS)
    site.write_config()
    site.start(argv=["strace", "-qq", "-o", "/dev/null", "-e", f"trace={moment}",
                     "-e", f"inject={moment}:delay_enter=2000000:when=1",
                     site.bin, "-r", site.config_path, "-I", "0", "-n", "0", "-s", strings],
               # The leak checker of a sanitized build cannot work under a tracer.
               env={"ASAN_OPTIONS": ":".join(filter(None, [os.environ.get("ASAN_OPTIONS"),
                                                           "detect_leaks=0"]))})
    clients = [site.raw() for _ in range(STARTING)]
    daemons = [_held_daemon(site.launcher.wait_spawn(n), site.bin, moment) for n in range(1, STARTING + 1)]
    for _ in range(50):
        for pid in daemons:
            os.kill(pid, sig)
        time.sleep(0.001)
    if sig == signal.SIGHUP:
        for c in clients:
            assert c.reply() == b"220 ok\r\n"
            assert UTF8 in c.command("FEAT")
            assert c.command("QUIT") == b"221 bye\r\n"
    for c in clients:
        c.read_to_eof()
    assert sorted(site.wait_exit() for _ in range(STARTING)) == [status] * STARTING


def test_reload_with_fewer_sections_keeps_the_others_numbers(site):
    """A configuration that names fewer statistics sections than a user file
    holds leaves the other columns as they were: a rewrite under a reload
    without the second section dropped its credits and counters."""
    make_home(site, user_lines=["RATIO 3 3", "CREDITS 100 5000", "ALLUP 1 1 1 2 2 2"])
    site.config += TRANSFER_RIGHTS
    fewer = reload_file(site, "fewer.conf")
    site.config += ["stat_section MP3 /site/mp3/* yes", f"reload_config {fewer}"]
    site.start("-n", "0")
    ftp = site.login()
    pid = site.launcher.wait_spawn()
    os.kill(pid, signal.SIGHUP)
    assert ftp.voidcmd("NOOP").startswith("200")
    ftp.storbinary("STOR up.bin", io.BytesIO(payload(2048)))
    ftp.quit()
    assert site.wait_exit() == 0
    assert user_values(site, "CREDITS") == [106, 5000]
    assert user_values(site, "RATIO") == [3, 3]
    allup = user_values(site, "ALLUP")
    assert allup[:2] == [2, 3] and allup[3:] == [2, 2, 2]


def test_reload_path_out_of_reach_is_reported_at_start(site):
    """A reload path outside the site root cannot be read after the change
    of root: the operator learns it at start, not at the first SIGHUP."""
    site.config += [f"reload_config {site.config_path}"]
    start(site)
    c, pid = greeted(site)
    assert c.command("QUIT") == b"221 bye\r\n"
    assert site.wait_exit() == 0
    assert (pid, f"WARNING: reload_config {site.config_path} cannot be read inside the site root "
                 "(No such file or directory): a SIGHUP will keep the running configuration") \
        in site.log_lines("error.log")


def test_reload_path_inside_the_site_root_is_not_reported(site):
    site.config += ["reload_config " + reload_file(site, "reloaded.conf")]
    start(site)
    c, _ = greeted(site)
    assert c.command("QUIT") == b"221 bye\r\n"
    assert site.wait_exit() == 0
    assert "reload_config" not in site.log("error.log")


def test_sighups_during_a_clear_download_never_cut_it(site):
    """A signal interrupts sendfile with part of its chunk sent; that is
    progress, not the end of the file nor a stall. Two such cut sends in a
    row ended the download with "426 Timeout while sending data". The
    client reads slowly, so that every signal lands in a blocked send."""
    home = make_home(site)
    site.config += TRANSFER_RIGHTS
    site.config += ["reload_config " + reload_file(site, "reloaded.conf", TRANSFER_RIGHTS)]
    data = payload(24 * 1024 * 1024)
    put_file(home, "big.bin", data)
    site.start("-n", "0")
    ftp = site.login()
    pid = site.launcher.wait_spawn()
    conn = site.track(ftp.transfercmd("RETR big.bin"))
    got = bytearray()
    next_signal, sent = time.monotonic() + 0.2, 0
    while True:
        chunk = conn.recv(16384)
        if not chunk:
            break
        got += chunk
        time.sleep(0.002)
        if sent < 8 and time.monotonic() >= next_signal:
            os.kill(pid, signal.SIGHUP)
            sent += 1
            next_signal += 0.2
    conn.close()
    assert sent == 8
    assert ftp.voidresp().startswith("226")
    assert bytes(got) == data
    assert ftp.voidcmd("NOOP").startswith("200")
    ftp.quit()
    assert site.wait_exit() == 0


STORM_LINES = 3000
STORM_COMMANDS = 300
# The storm's time limit: STORM_FACTOR times what the same commands take on
# this machine at this moment with one reload before each, which is the most
# a storm may cost them, and never under STORM_LIMIT seconds. A handler that
# reloads at every signal starves them so that they do not finish in it. A
# fixed limit failed on a loaded machine under the sanitizers, and so did one
# measured without the reloads: both measured the machine, not the daemon.
STORM_FACTOR = 10
STORM_LIMIT = 15


def test_sighup_storm_against_a_large_configuration(site):
    """A SIGHUP every half millisecond while commands walk a configuration
    of some thousand lines: FEAT looks up a keyword it lacks (a walk of the
    whole list), and a SITE line under -d is checked against every
    "site_cmd" line. A reload in the handler freed the list under such a
    walk (the sanitizer build reports it) and, at every signal, kept the
    commands from getting anywhere."""
    site.config += [f"site_cmd W{i} is WHO" for i in range(STORM_LINES)]
    # The file names itself: every SIGHUP reloads it.
    site.config += ["reload_config /etc/storm.conf"]
    reload_file(site, "storm.conf")
    start(site, "-d")
    c, pid = greeted(site)

    stop = threading.Event()
    sent = [0]

    def storm():
        while not stop.is_set():
            try:
                os.kill(pid, signal.SIGHUP)
            except ProcessLookupError:
                break
            sent[0] += 1
            time.sleep(0.0005)

    def walk(before_each=lambda: None):
        before_each()
        feat = c.command("FEAT")
        assert feat.startswith(b"211- feat list\r\n") and feat.endswith(FEAT_END), feat
        before_each()
        assert c.command("SITE W7 x") == LOGIN_FIRST

    calm = time.monotonic()
    for _ in range(STORM_COMMANDS // 2):
        walk(lambda: os.kill(pid, signal.SIGHUP))
    limit = max(STORM_LIMIT, STORM_FACTOR * (time.monotonic() - calm))

    thread = threading.Thread(target=storm)
    thread.start()
    try:
        commands = 0
        deadline = time.monotonic() + limit
        # Commands go on until the storm has reached its hundredth signal
        # too: on a loaded machine the sending thread may lag behind them.
        while (commands < STORM_COMMANDS or sent[0] < 100) and time.monotonic() < deadline:
            walk()
            commands += 2
    finally:
        stop.set()
        thread.join(TIMEOUT)
    assert commands >= STORM_COMMANDS, (commands, limit)
    assert sent[0] >= 100, sent
    assert c.command("QUIT") == b"221 bye\r\n"
    assert site.wait_exit() == 0
    # The debug log's lines keep the client's CR; every other line would be
    # a report of a crash.
    others = [line for line in site.log("error.log").split("\n")
              if line and "] command: " not in line and line != "\r"]
    assert others == []


def test_the_documented_reload_command_reaches_every_session_and_no_super_server(site):
    """The manual's `pkill -HUP -x qorvex`, narrowed with -P to the sessions
    this test's stand-in super-server started: every session reloads, and
    the stand-in, which is no qorvex process, is left alone."""
    site.config += ["reload_config " + reload_file(site, "reloaded.conf", ["show_extension_utf8 yes"])]
    start(site)
    sessions = [greeted(site)[0]]
    sessions.append(site.raw())
    assert sessions[1].reply() == b"220 ok\r\n"
    pids = {site.launcher.wait_spawn(1), site.launcher.wait_spawn(2)}
    for pid in pids:
        wait_blocked(pid)
    for c in sessions:
        assert UTF8 not in c.command("FEAT")
    found = subprocess.run(["pgrep", "-x", "-P", str(os.getpid()), "qorvex"], capture_output=True, text=True,
                           timeout=TIMEOUT)
    assert {int(p) for p in found.stdout.split()} == pids
    subprocess.run(["pkill", "-HUP", "-x", "-P", str(os.getpid()), "qorvex"], check=True, timeout=TIMEOUT)
    for c in sessions:
        assert UTF8 in c.command("FEAT")
        assert c.command("QUIT") == b"221 bye\r\n"
    assert sorted(site.wait_exit() for _ in sessions) == [0, 0]

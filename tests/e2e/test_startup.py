"""Start-up of the daemon as a client and the super-server see it: the
greeting, the refusals before it, the exit statuses, and the reply strings
that are sent before login."""

import os
import pty
import re
import signal
import socket
import subprocess

import pytest

from conftest import QORVEX_BIN, TIMEOUT, expect_closed_silently, strings_record, wait_blocked

INETD_NOTICE = "This application cannot be executed from commandline, you have to use inetd.\n"
# Name, version, build date in parentheses, then a description that carries
# the TLS library's version text in parentheses.
VERSION = re.compile(r"^qorvex \S+ \([^)]+\) .*\(OpenSSL \d+\.\d+\.\d+[^)]*\)")


# --- no connected socket on descriptor 0 ---

def _run_detached(kind):
    """Starts the daemon the way an operator might by mistake; returns
    (standard output with line ends as written by the program, status)."""
    if kind == "pty":
        master, slave = pty.openpty()
        proc = subprocess.Popen([QORVEX_BIN], stdin=slave, stdout=slave,
                                stderr=subprocess.DEVNULL, start_new_session=True)
        os.close(slave)
        out = b""
        while True:
            try:
                chunk = os.read(master, 4096)
            except OSError:             # EIO once the program's side is closed
                break
            if not chunk:
                break
            out += chunk
        os.close(master)
        status = proc.wait(TIMEOUT)
        return out.replace(b"\r\n", b"\n").decode(errors="replace"), status
    if kind == "pipe":
        r, w = os.pipe()
        stdin = r
    elif kind == "devnull":
        stdin = subprocess.DEVNULL
    elif kind == "unconnected-socket":
        sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        stdin = sock.fileno()
    run = subprocess.run([QORVEX_BIN], stdin=stdin, capture_output=True, timeout=TIMEOUT)
    if kind == "pipe":
        os.close(r)
        os.close(w)
    elif kind == "unconnected-socket":
        sock.close()
    return run.stdout.decode(errors="replace"), run.returncode


@pytest.mark.parametrize("kind", ["pipe", "devnull", "unconnected-socket", "pty"])
def test_without_connected_socket_prints_version_and_inetd_notice(kind):
    out, status = _run_detached(kind)
    version = out.split("\n", 1)[0]
    assert VERSION.match(version), out
    assert out == f"{version}\n\n{INETD_NOTICE}\n"
    assert status == 1


# --- the greeting ---

GREETINGS = [
    pytest.param(["login_prompt Welcome"], "Welcome", id="login_prompt"),
    pytest.param(["login_prompt Welcome[:space:]to[:space:]site[:hash:]1"],
                 "Welcome to site#1", id="login_prompt-encoded-blank-and-hash"),
    pytest.param(["sitename_long TESTSITE", "login_prompt Hello"], "Hello",
                 id="login_prompt-before-sitename_long"),
    pytest.param(["login_prompt first", "login_prompt second"], "first",
                 id="first-login_prompt-line"),
    pytest.param(["sitename_long TESTSITE"], "TESTSITE ({version}) ready.",
                 id="sitename_long"),
    pytest.param(["login_prompt", "sitename_long TESTSITE"], "TESTSITE ({version}) ready.",
                 id="login_prompt-without-argument"),
    pytest.param([], "FTP ({version}) ready.", id="neither"),
    pytest.param(["login_prompt 100%[:space:]%s%d%n"], "100% %s%d%n", id="not-a-format"),
    pytest.param(["login_prompt !Bbold!0[:space:]!!x[:space:]!x[:space:]end!"],
                 "bold !x !x end!", id="colour-codes-without-colour"),
]


@pytest.mark.parametrize("lines, text", GREETINGS)
def test_greeting(site, version_text, lines, text):
    site.config += lines
    site.start()
    with site.raw() as c:
        assert c.reply() == b"220 %s\r\n" % text.format(version=version_text).encode()


# --- the reply strings file ---

REFUSED_STRINGS = [
    pytest.param(strings_record(0, "x"), id="id-0"),
    pytest.param(strings_record(20001, "x"), id="id-20001"),
    pytest.param(strings_record(173, "x", count=0), id="count-0"),
    pytest.param(strings_record(173, "x\n" * 51, count=51), id="count-51"),
    pytest.param(strings_record(173, "", count=1), id="length-0"),
    pytest.param(strings_record(173, "x" * 20481), id="length-20481"),
    pytest.param(strings_record(173, "abcde", length=10), id="short-text"),
    pytest.param(strings_record(173, "one\n\n", count=2), id="fewer-lines-than-count"),
    pytest.param(strings_record(173, "ok") + strings_record(0, "x"), id="bad-second-record"),
]

ACCEPTED_STRINGS = [
    pytest.param(b"", id="empty-file"),
    pytest.param(strings_record(1, "a") + strings_record(20000, "b"), id="id-1-and-20000"),
    pytest.param(strings_record(173, "\n".join("l%d" % i for i in range(50))), id="count-50"),
    pytest.param(strings_record(173, "x" * 20480), id="length-20480"),
    pytest.param(strings_record(173, "a\nb\nc", count=1), id="text-past-count"),
    pytest.param(strings_record(173, "x") + b"\x01\x02\x03\x04\x05", id="trailing-partial-header"),
]


@pytest.mark.parametrize("where", ["option", "default"])
def test_missing_strings_file_is_refused(site, where):
    if where == "option":
        path = site.base / "nowhere.bin"
        site.options += ["-s", str(path)]
    else:
        path = site.root / "bin" / "qvstrings.bin"
        path.unlink()
    site.start()
    with site.raw() as c:
        assert c.reply() == b"530 Couldn't load strings file %s\r\n" % bytes(path)
        expect_closed_silently(site, c, 0)


@pytest.mark.parametrize("content", REFUSED_STRINGS)
def test_corrupt_strings_file_is_refused(site, content):
    path = site.write_strings(content)
    site.config += ["login_prompt ok"]
    site.start("-s", str(path))
    with site.raw() as c:
        assert c.reply() == b"530 Couldn't load strings file %s\r\n" % bytes(path)
        expect_closed_silently(site, c, 0)


@pytest.mark.parametrize("content", ACCEPTED_STRINGS)
def test_valid_strings_file_is_accepted(site, content):
    path = site.write_strings(content)
    site.config += ["login_prompt ok"]
    site.start("-s", str(path))
    with site.raw() as c:
        assert c.reply() == b"220 ok\r\n"


# --- the configuration file ---

def _base(site):
    return "".join(line + "\n" for line in site.config).encode()


REFUSED_CONFIGS = [
    pytest.param(None, id="missing"),
    pytest.param("directory", id="directory"),
    pytest.param(lambda s: b"", id="empty"),
    pytest.param(lambda s: b"\0" + _base(s), id="nul-first"),
    pytest.param(lambda s: _base(s) + b"k" * 30 + b" 1\n", id="keyword-30-characters"),
    pytest.param(lambda s: _base(s) + b"include /nonexistent/qorvex.conf\n",
                 id="include-of-missing-file"),
    pytest.param(lambda s: _base(s) + b"include\n", id="include-without-path"),
]


@pytest.mark.parametrize("make", REFUSED_CONFIGS)
def test_unreadable_config_is_refused(site, make):
    path = site.config_path
    if make == "directory":
        path.mkdir()
    elif make is not None:
        path.write_bytes(make(site))
    site.start(write_config=False)
    with site.raw() as c:
        assert c.reply() == b"530 Error reading config file %s\r\n" % bytes(path)
        expect_closed_silently(site, c, 0)


def test_default_config_path(site):
    if os.path.exists("/etc/qorvex.conf"):
        pytest.skip("this machine has a /etc/qorvex.conf")
    site.start(argv=[site.bin])
    with site.raw() as c:
        assert c.reply() == b"530 Error reading config file /etc/qorvex.conf\r\n"
        expect_closed_silently(site, c, 0)


def test_keyword_of_29_characters_and_include_are_read(site):
    included = site.base / "greeting.conf"
    included.write_text("login_prompt included\n")
    site.config += ["k" * 29 + " 1", f"include {included}"]
    site.start()
    with site.raw() as c:
        assert c.reply() == b"220 included\r\n"


# --- options and exit statuses ---

@pytest.mark.parametrize("options", [
    pytest.param(["-z"], id="unknown-option"),
    pytest.param(["-u", "someone"], id="u-ignored"),
    pytest.param(["-I"], id="I-without-argument"),
    pytest.param(["-I", "-z"], id="I-followed-by-option"),
    pytest.param(["-v", "-d", "-x", "-X", "-l", "-L", "-e", "-m", "-i", "-o"], id="flags"),
    pytest.param(["-n", "0", "-t", "60", "-T", "120", "-I", "1"], id="numbers"),
])
def test_options_that_do_not_stop_start_up(site, options):
    site.config += ["login_prompt ok"]
    site.start(*options)
    with site.raw() as c:
        assert c.reply() == b"220 ok\r\n"


@pytest.mark.parametrize("option", ["-r", "-s", "-n", "-t", "-T", "-u"])
def test_option_without_argument_exits_1_before_greeting(site, option):
    site.config += ["login_prompt ok"]
    site.start(option)
    with site.raw() as c:
        expect_closed_silently(site, c, 1)


def test_quit_before_login(site):
    site.start()
    ftp = site.ftp()
    assert ftp.getwelcome().startswith("220 ")
    assert ftp.quit().startswith("221 ")
    assert site.wait_exit() == 0


BLOCKED_EXIT = ("ERROR : signal %d was received while we were blocking signals or while "
                "we were uid 0 -> skipping logout procedures and stopping qorvex")


@pytest.mark.parametrize("signum, status, warning", [
    (signal.SIGTERM, 33, "WARNING : qorvex was terminated from outside by other process"),
    (signal.SIGINT, 33, "WARNING : qorvex received signal %d" % signal.SIGINT),
    (signal.SIGUSR1, 33, "WARNING : qorvex received signal %d" % signal.SIGUSR1),
    (signal.SIGABRT, 6, None),
    (signal.SIGPIPE, 255, None),
    # A fault ends the process in its handler, which writes the lines itself.
    (signal.SIGSEGV, 33, "ERROR : qorvex crashed while processing Connecting... "
                         "!!! please report this to the developers ASAP"),
    (signal.SIGBUS, 33, "WARNING : qorvex received signal %d" % signal.SIGBUS),
], ids=lambda v: v.name if isinstance(v, signal.Signals) else None)
def test_signal_before_login(site, signum, status, warning):
    site.config += ["login_prompt ok"]
    site.start()
    with site.raw() as c:
        assert c.reply() == b"220 ok\r\n"
        pid = site.launcher.wait_spawn()
        wait_blocked(pid)
        os.kill(pid, signum)
        expect_closed_silently(site, c, status)
    errors = site.log_lines("error.log")
    if warning is not None:
        assert errors[-2:] == [(pid, warning), (pid, BLOCKED_EXIT % signum)]
    assert "LOGOUT" not in site.log("login.log")


def test_sighup_without_reload_config_changes_nothing(site):
    site.config += ["login_prompt ok"]
    site.start()
    with site.raw() as c:
        assert c.reply() == b"220 ok\r\n"
        pid = site.launcher.wait_spawn()
        wait_blocked(pid)
        os.kill(pid, signal.SIGHUP)
        assert c.command("QUIT").startswith(b"221 ")
        expect_closed_silently(site, c, 0)


# --- clients no user file admits ---

REFUSED = ": connection refused: ident@ip not added to any users."


@pytest.mark.parametrize("users, options, message", [
    pytest.param({}, [], "*@127.0.0.1 (127.0.0.1)" + REFUSED, id="no-user-files"),
    pytest.param({"someone": "IP *@10.1.2.3"}, [], "*@127.0.0.1 (127.0.0.1)" + REFUSED,
                 id="other-address"),
    pytest.param({"someone": "IP alice@127.0.0.1"}, [], "*@127.0.0.1 (127.0.0.1)" + REFUSED,
                 id="other-ident"),
    pytest.param({"default.user": "IP *@127.0.0.1"}, [], "*@127.0.0.1 (127.0.0.1)" + REFUSED,
                 id="template-is-no-user"),
    pytest.param({}, ["-X"], "disabled@disabled (disabled)" + REFUSED, id="X-hides-client"),
])
def test_client_no_user_admits_is_closed_without_reply(site, users, options, message):
    (site.data / "users" / "admitted").unlink()
    for name, line in users.items():
        site.user_file(name, line)
    site.config += ["login_prompt ok"]
    site.start("-I", "0", "-n", "0", *options)
    with site.raw() as c:
        expect_closed_silently(site, c, 0)
    pid = site.launcher.pids[0]
    assert (pid, message) in site.log_lines("login.log")


# --- statistics sections ---

def _sections(n, short=()):
    return ["stat_section S%d /site/s%d/*" % (i, i) if i not in short else "stat_section S%d" % i
            for i in range(n)]


@pytest.mark.parametrize("lines, refused", [
    pytest.param(_sections(10), False, id="10"),
    pytest.param(_sections(11), True, id="11"),
    pytest.param(_sections(11, short={5}), False, id="11-counting-stops-at-line-without-pattern"),
    pytest.param(_sections(10) + ["stat_section S10"], False, id="11th-without-pattern"),
])
def test_statistics_sections_limit(site, lines, refused):
    strings = site.write_strings({635: "Too many sections"})
    site.config += ["login_prompt ok", *lines]
    site.start("-s", str(strings))
    with site.raw() as c:
        if refused:
            assert c.reply() == b"530 Too many sections\r\n"
            expect_closed_silently(site, c, 0)
        else:
            assert c.reply() == b"220 ok\r\n"


# --- reply strings sent before login ---

GOODBYES = [
    pytest.param(strings_record(173, "Goodbye"), b"221 Goodbye\r\n", id="one-line"),
    pytest.param(strings_record(173, "line one\nline two"), b"221- line one\r\n221 line two\r\n",
                 id="continued-line"),
    pytest.param(strings_record(173, "a\n\n\nb", count=2), b"221- a\r\n221 b\r\n", id="empty-lines-skipped"),
    pytest.param(strings_record(173, "a\nb", count=1), b"221 a\r\n", id="lines-past-count-ignored"),
    pytest.param(strings_record(173, r"first\r\nsecond"), b"221 first\r\nsecond\r\n",
                 id="backslash-r-backslash-n"),
    pytest.param(strings_record(173, r"x\r\ny" + "\n" + r"z\r\n"), b"221- x\r\ny\r\n221 z\r\n\r\n",
                 id="backslash-r-backslash-n-both-lines"),
    pytest.param(strings_record(173, "!Bbye!0 !!now!! !x end!"), b"221 bye !now! !x end!\r\n",
                 id="colour-codes-without-colour"),
    pytest.param(strings_record(173, "!Bcontinued!0\nlast"), b"221- continued\r\n221 last\r\n",
                 id="colour-codes-in-continued-line"),
    pytest.param(strings_record(173, "100%% done"), b"221 100% done\r\n", id="last-line-is-format"),
    pytest.param(strings_record(173, "100% literal\nend"), b"221- 100% literal\r\n221 end\r\n",
                 id="continued-line-is-literal"),
    pytest.param(strings_record(173, "first") + strings_record(173, "second"), b"221 first\r\n",
                 id="first-record-of-number"),
    pytest.param(strings_record(172, "other"), b"221 No such string (number 173) found!\r\n",
                 id="missing-number"),
]


@pytest.mark.parametrize("strings, sent", GOODBYES)
def test_goodbye_string(site, strings, sent):
    path = site.write_strings(strings)
    site.config += ["login_prompt ok"]
    site.start("-s", str(path))
    with site.raw() as c:
        assert c.reply() == b"220 ok\r\n"
        c.send("QUIT")
        assert c.read_to_eof() == sent
    assert site.wait_exit() == 0


@pytest.mark.parametrize("line, sent", [
    pytest.param("HELP", b"530 Log in first!\r\n", id="command-that-needs-login"),
    pytest.param("STAT", b"530 Log in first!\r\n", id="stat-needs-login"),
    pytest.param("XYZZY", b"530 Log in first!\r\n", id="unknown-word"),
    pytest.param("", b"530 Log in first!\r\n", id="empty-line"),
    pytest.param("ACCT x", b"502 ACCT !not implemented\r\n", id="unimplemented-command"),
])
def test_refusals_before_login(site, line, sent):
    path = site.write_strings({8: "Log in first!!", 555: "%s !B!!not!0 implemented", 173: "bye"})
    site.config += ["login_prompt ok"]
    site.start("-s", str(path))
    with site.raw() as c:
        assert c.reply() == b"220 ok\r\n"
        assert c.command(line) == sent
        # Refused once, and the connection goes on.
        assert c.command("QUIT") == b"221 bye\r\n"
    assert site.wait_exit() == 0


@pytest.mark.parametrize("text", ["%s %s %s %s %s %s not implemented", "%s%n not implemented",
                                  "%d not implemented"])
def test_strings_text_reading_what_its_callers_do_not_pass_is_left_out(site, text):
    # String 555 is sent with one string argument, the command's name. The
    # refusal is logged as the file is loaded, before the change of root:
    # to syslog, like every start-up line before it.
    path = site.write_strings({555: text, 173: "bye"})
    site.config += ["login_prompt ok"]
    site.start("-s", str(path))
    with site.raw() as c:
        assert c.reply() == b"220 ok\r\n"
        assert c.command("ACCT x") == b"502 No such string (number 555) found!\r\n"
        assert c.command("QUIT") == b"221 bye\r\n"
    assert site.wait_exit() == 0

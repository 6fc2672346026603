"""The configuration file as a client sees it (the greeting carries the first
argument of login_prompt verbatim), the start-up settings with their limits,
and the log files: the form of their lines, their modes, and appends from many
daemons at once."""

import os
import re
import signal
import stat
import time
from concurrent.futures import ThreadPoolExecutor

import pytest

from conftest import LOG_LINE, expect_closed_silently, wait_blocked

REFUSED = object()      # the configuration cannot be read: 530 and exit 0
REFUSAL = ": connection refused: ident@ip not added to any users."


def _conf(site, *lines, eol="\n", last_eol=True):
    """The fixture's configuration followed by `lines`, every line ended
    by `eol` (the last one too, unless told otherwise)."""
    text = eol.join([*site.config, *lines])
    return (text + eol if last_eol else text).encode()


def _file(site, name, text):
    """Writes a file beside the configuration; its path as text."""
    path = site.base / name
    path.write_text(text)
    return str(path)


def _chain(site, depth):
    """`depth` files, each including the next; the last sets the greeting."""
    path = _file(site, f"chain{depth}.conf", "login_prompt deepest\n")
    for i in range(depth - 1, 0, -1):
        path = _file(site, f"chain{i}.conf", f"include {path}\n")
    return path


def _self_include(site):
    return _conf(site, f"include {site.config_path}", "login_prompt ok")


def _mutual_include(site):
    other = site.base / "other.conf"
    other.write_text(f"include {site.config_path}\n")
    return _conf(site, f"include {other}", "login_prompt ok")


IF_ELSE = ["login_prompt if", "elseip", "login_prompt else", "endifip"]

READ_CONFIGS = [
    # Comments and escapes.
    pytest.param(lambda s: _conf(s, "# whole line", "   # indented", "login_prompt Hi # trailing"),
                 "220 Hi", id="comments"),
    pytest.param(lambda s: _conf(s, "login_prompt #first-argument"), "220 FTP ({version}) ready.",
                 id="comment-takes-all-arguments"),
    pytest.param(lambda s: _conf(s, r"login_prompt a\#b#c d"), r"220 a\#b#c",
                 id="escaped-hash-keeps-whole-line"),
    pytest.param(lambda s: _conf(s, r"login_prompt a#b\#c"), "220 a",
                 id="first-hash-unescaped-ends-line"),
    pytest.param(lambda s: _conf(s, "login_prompt a[:space:][:space:]b[:hash:][:hash:]c"),
                 "220 a  b##c", id="space-and-hash-every-occurrence"),
    pytest.param(lambda s: _conf(s, "login_prompt Hello[:space:]world[:hash:]1"),
                 "220 Hello world#1", id="space-and-hash"),
    pytest.param(lambda s: _conf(s, "login_prompt\tHi\tthere"), "220 Hi", id="tab-separates-words"),
    pytest.param(lambda s: _conf(s, "LOGIN_PROMPT Hi"), "220 Hi", id="keyword-any-case"),
    # Line ends.
    pytest.param(lambda s: _conf(s, "login_prompt Hi", eol="\r\n"), "220 Hi", id="crlf"),
    pytest.param(lambda s: _conf(s, "login_prompt Hi\r", last_eol=False), "220 Hi\r",
                 id="cr-kept-on-last-line-without-lf"),
    pytest.param(lambda s: _conf(s, "login_prompt Hi", last_eol=False), "220 Hi",
                 id="last-line-without-lf"),
    # Read, not refused: without a rootpath the default site root has no strings.
    pytest.param(lambda s: b"# nothing but comments\n\n   \n\t\n",
                 "530- No rootpath is set in {config}: the site root is taken as /qorvex, which cannot be opened: "
                 "No such file or directory.\r\n"
                 "530 Couldn't load strings file /qorvex/bin/qvstrings.bin",
                 id="only-comments-and-blank-lines"),
    # Keywords.
    pytest.param(lambda s: _conf(s, "k" * 29 + " 1", "login_prompt after"), "220 after",
                 id="keyword-29-characters"),
    pytest.param(lambda s: _conf(s, "include " + _file(s, "inc.conf", "k" * 30 + " 1\n")), REFUSED,
                 id="keyword-30-characters-in-include"),
    pytest.param(lambda s: _conf(s, "ifip 10.*", "k" * 30 + " 1", "endifip", "login_prompt ok"),
                 "220 ok", id="keyword-30-characters-skipped"),
    # Includes.
    pytest.param(lambda s: _conf(s, "include " + _file(s, "inc.conf", "login_prompt included\n"),
                                 "login_prompt main"),
                 "220 included", id="include-first-wins"),
    pytest.param(lambda s: _conf(s, "login_prompt main",
                                 "include " + _file(s, "inc.conf", "login_prompt included\n")),
                 "220 main", id="main-first-wins"),
    pytest.param(lambda s: _conf(s, "include " + _chain(s, 4)), "220 deepest", id="include-chain-of-4"),
    pytest.param(lambda s: _conf(s, *["include " + _file(s, "inc.conf", "max_users 10\n")] * 20,
                                 "login_prompt after"),
                 "220 after", id="same-include-20-times"),
    pytest.param(lambda s: _conf(s, "include " + _file(s, "inc.conf", "include\n")), REFUSED,
                 id="include-without-path-in-include"),
    pytest.param(lambda s: _conf(s, f"include {s.base}"), REFUSED, id="include-of-directory"),
    pytest.param(lambda s: _conf(s, "include " + _file(s, "inc.conf", "")), REFUSED,
                 id="include-of-empty-file"),
    pytest.param(_self_include, REFUSED, id="includes-itself"),
    pytest.param(_mutual_include, REFUSED, id="includes-each-other"),
    # Blocks on the client address (127.0.0.1).
    pytest.param(lambda s: _conf(s, "ifip 127.0.0.*", *IF_ELSE), "220 if", id="ifip-match"),
    pytest.param(lambda s: _conf(s, "ifip 10.*", *IF_ELSE), "220 else", id="ifip-no-match"),
    pytest.param(lambda s: _conf(s, "ifip 10.* 127.*", *IF_ELSE), "220 if", id="ifip-second-mask"),
    pytest.param(lambda s: _conf(s, "ifip", *IF_ELSE), "220 else", id="ifip-without-masks"),
    pytest.param(lambda s: _conf(s, "IfIp 10.*", "login_prompt if", "ElseIp", "login_prompt else",
                                 "EndIfIp"),
                 "220 else", id="ifip-any-case"),
    pytest.param(lambda s: _conf(s, "ifip 10.*", "login_prompt if", "endifip", "login_prompt after"),
                 "220 after", id="no-match-without-elseip"),
    pytest.param(lambda s: _conf(s, "ifip 127.0.0.1", "elseip", "login_prompt else", "endifip",
                                 "login_prompt after"),
                 "220 after", id="elseip-skipped-after-match"),
    pytest.param(lambda s: _conf(s, "elseip", "login_prompt else", "endifip", "login_prompt after"),
                 "220 after", id="elseip-without-ifip"),
    pytest.param(lambda s: _conf(s, "ifip 10.*", "ifip 127.*", "login_prompt inner", "elseip",
                                 "login_prompt else", "endifip"),
                 "220 else", id="blocks-do-not-nest"),
    pytest.param(lambda s: _conf(s, "ifip 10.*", f"include {s.base}/missing.conf", "endifip",
                                 "login_prompt ok"),
                 REFUSED, id="missing-include-in-skipped-block"),
]


@pytest.mark.parametrize("make, first_reply", READ_CONFIGS)
def test_config_reading(site, version_text, make, first_reply):
    site.config_path.write_bytes(make(site))
    site.start("-I", "0", write_config=False)
    with site.raw() as c:
        if first_reply is REFUSED:
            assert c.reply() == b"530 Error reading config file %s\r\n" % bytes(site.config_path)
            expect_closed_silently(site, c, 0)
        else:
            expected = first_reply.format(version=version_text, config=site.config_path)
            assert c.reply() == expected.encode() + b"\r\n"


def test_missing_rootpath_is_named_in_the_refusal(site):
    """Strings given with -s: the strings load, and the change of root into
    the default site root fails; the refusal says which setting is missing."""
    site.config = [line for line in site.config if not line.startswith("rootpath")]
    site.start("-I", "0", "-n", "0", "-s", site.root / "bin" / "qvstrings.bin")
    with site.raw() as c:
        assert c.reply() == (b"530- No rootpath is set in %s: the site root is taken as /qorvex, which cannot be "
                             b"opened: No such file or directory.\r\n"
                             b"530 Cannot change root to the site directory.\r\n" % bytes(site.config_path))
    assert site.wait_exit() == 255


def test_unknown_keywords_are_logged_at_start(site):
    """Each line whose keyword the daemon never reads is named in the error
    log, with its arguments, once per start; keywords match in any case,
    custom-NAME rules by their prefix, and lines of included files count."""
    site.config += ["login_prompt ok", "uplaod /site/* *", "Max_Users 5", "custom-rules *",
                    "include " + _file(site, "inc.conf", "downlaod /site/*  1\nDOWNLOAD /site/* *\n"),
                    "custom- *"]
    site.start("-I", "0", "-n", "0")
    with site.raw() as c:
        assert c.reply() == b"220 ok\r\n"
        assert c.command("QUIT").startswith(b"221 ")
    assert site.wait_exit() == 0
    assert site.log_messages("error.log") == [
        'Unknown keyword "uplaod" in the configuration, line ignored: uplaod /site/* *',
        'Unknown keyword "downlaod" in the configuration, line ignored: downlaod /site/* 1',
        'Unknown keyword "custom-" in the configuration, line ignored: custom- *',
    ]


@pytest.mark.parametrize("arguments, skipped", [(49, False), (50, False), (50, True)])
def test_arguments_per_line(site, arguments, skipped):
    """A line of more arguments than an entry holds makes the file
    malformed, refused as any other is; in a skipped block it is passed
    over."""
    line = "login_prompt " + " ".join("a%d" % i for i in range(1, arguments + 1))
    site.config += ["ifip 10.*", line, "endifip", "login_prompt ok"] if skipped else [line]
    site.start("-I", "0")
    with site.raw() as c:
        if arguments == 49:
            assert c.reply() == b"220 a1\r\n"
        elif skipped:
            assert c.reply() == b"220 ok\r\n"
        else:
            assert c.reply() == b"530 Error reading config file %s\r\n" % bytes(site.config_path)
            expect_closed_silently(site, c, 0)


# --- start-up settings ---

SETTINGS_REFUSED = [
    pytest.param("mmap_amount -1", "mmap_amount lower then 0", id="mmap_amount--1"),
    pytest.param("mmap_amount 1001", "mmap_amount higher then 1000", id="mmap_amount-1001"),
    pytest.param("ul_buffered_force -1", "ul_buffered_force lower then 0", id="ul_buffered_force--1"),
    pytest.param("ul_buffered_force 1001", "ul_buffered_force higher then 1000",
                 id="ul_buffered_force-1001"),
    pytest.param("botscript_all_characters 2", "botscript_all_characters must be 0 or 1",
                 id="botscript_all_characters-2"),
    pytest.param("botscript_all_characters -1", "botscript_all_characters must be 0 or 1",
                 id="botscript_all_characters--1"),
]

SETTINGS_ACCEPTED = [
    "mmap_amount 0", "mmap_amount 1000", "mmap_amount many",
    "ul_buffered_force 0", "ul_buffered_force 1000",
    "botscript_all_characters 0", "botscript_all_characters 1",
    "upload_buffer 1",
]


@pytest.mark.parametrize("line, message", SETTINGS_REFUSED)
def test_setting_out_of_range_closes_without_reply(site, line, message):
    site.config += ["login_prompt ok", line]
    site.start("-I", "0", "-n", "0")
    with site.raw() as c:
        expect_closed_silently(site, c, 0)
    assert (site.launcher.pids[0], message) in site.log_lines("error.log")


def test_settings_are_checked_in_order(site):
    # botscript_all_characters is read before mmap_amount: only it is reported.
    site.config += ["login_prompt ok", "mmap_amount -1", "botscript_all_characters 2"]
    site.start("-I", "0", "-n", "0")
    with site.raw() as c:
        expect_closed_silently(site, c, 0)
    messages = site.log_messages("error.log")
    assert "botscript_all_characters must be 0 or 1" in messages
    assert "mmap_amount lower then 0" not in messages


@pytest.mark.parametrize("line", SETTINGS_ACCEPTED)
def test_setting_in_range_is_accepted(site, line):
    site.config += ["login_prompt ok", line]
    site.start("-I", "0", "-n", "0")
    with site.raw() as c:
        assert c.reply() == b"220 ok\r\n"
    assert site.log("error.log") == ""


def _long_datapath(length):
    """An absolute path of `length` characters, in names of at most 200."""
    path = ""
    while len(path) < length:
        path += "/" + "d" * min(200, length - len(path) - 1)
    return path


@pytest.mark.parametrize("length, refused", [(1024, False), (1025, True), (4090, True)])
def test_datapath_length(site, length, refused):
    # Paths of log files and account files are built below the data path in
    # buffers of 4096 bytes: a longer one is refused before anything uses it.
    datapath = _long_datapath(length)
    assert len(datapath) == length
    if not refused:
        inside = site.root / datapath.lstrip("/")
        (inside / "logs").mkdir(parents=True)
        (inside / "users").mkdir()
        (inside / "users" / "admitted").write_text("IP *@127.0.0.1\n")
    site.config = [l for l in site.config if not l.startswith("datapath")] + [f"datapath {datapath}",
                                                                              "login_prompt ok"]
    site.start("-I", "0", "-n", "0")
    with site.raw() as c:
        if refused:
            assert c.reply() == b"530 The site's data path is too long (1024 characters at most).\r\n"
            expect_closed_silently(site, c, 0)
        else:
            assert c.reply() == b"220 ok\r\n"


@pytest.mark.parametrize("size", ["0", "-1"])
def test_upload_buffer_not_positive_is_assertion_report(site, size):
    site.config += ["login_prompt ok", f"upload_buffer {size}"]
    site.expect_assertion_report("ul_buffer_size > 0")
    site.start("-I", "0", "-n", "0")
    with site.raw() as c:
        sent = c.read_to_eof()
    assert site.wait_exit() == 0
    pid = site.launcher.pids[0]
    reports = [m for p, m in site.log_lines("error.log") if p == pid and m.startswith("ASSERT: ")]
    assert len(reports) == 1
    # The source file by its base name: no build path reaches a client or the log.
    assert re.fullmatch(r"ASSERT: \(ul_buffer_size > 0\) in file settings\.cpp line \d+ inside function \S+",
                        reports[0])
    assert sent == b"550 %s\r\n" % reports[0].encode()


# --- log files ---

def _parse_time(text):
    return time.mktime(time.strptime(text, "%a %b %d %H:%M:%S %Y"))


LOG_CASES = [
    pytest.param("login.log", [], [], "*@127.0.0.1 (127.0.0.1)" + REFUSAL, 0, id="login.log"),
    pytest.param("login.log", [], ["-X"], "disabled@disabled (disabled)" + REFUSAL, 0,
                 id="login.log-X"),
    pytest.param("error.log", ["mmap_amount -1"], [], "mmap_amount lower then 0", 0, id="error.log"),
    pytest.param("login.log", ["timezone 2"], [], "*@127.0.0.1 (127.0.0.1)" + REFUSAL, 2 * 3600,
                 id="login.log-timezone-2"),
    pytest.param("login.log", ["timezone -3"], [], "*@127.0.0.1 (127.0.0.1)" + REFUSAL, -3 * 3600,
                 id="login.log-timezone--3"),
    pytest.param("error.log", ["timezone 2", "mmap_amount 1001"], [], "mmap_amount higher then 1000",
                 2 * 3600, id="error.log-timezone-2"),
]


@pytest.mark.parametrize("name, lines, options, message, shift", LOG_CASES)
def test_log_line_form_and_time(site, name, lines, options, message, shift):
    if name == "login.log":
        (site.data / "users" / "admitted").unlink()
    site.config += ["login_prompt ok", *lines]
    site.start("-I", "0", "-n", "0", *options)
    before = time.time()
    with site.raw() as c:
        expect_closed_silently(site, c, 0)
    after = time.time()
    pid = site.launcher.pids[0]
    ours = [line for line in site.log(name).splitlines(keepends=True)
            if line.endswith(" %s\n" % message)]
    assert len(ours) == 1, site.log(name)
    m = LOG_LINE.match(ours[0])
    assert m, ours[0]
    # ctime text, the pid left-aligned in 8 columns, the message, one line end.
    assert ours[0] == "%s [%-8u] %s\n" % (m.group(1), pid, message)
    # The local time, shifted by the configured hours.
    assert int(before) + shift <= _parse_time(m.group(1)) <= after + shift


def test_log_file_created_0644_under_umask_077(site):
    site.config += ["login_prompt ok"]
    site.start(argv=["/bin/sh", "-c", 'umask 077 && exec "$@"', "sh",
                     site.bin, "-r", site.config_path, "-I", "0", "-n", "0"])
    with site.raw() as c:
        assert c.reply() == b"220 ok\r\n"
        pid = site.launcher.wait_spawn()
        wait_blocked(pid)
        with open(f"/proc/{pid}/status") as f:
            assert "Umask:\t0077\n" in f.read()
        # A signal before login is logged, which creates error.log.
        os.kill(pid, signal.SIGTERM)
        expect_closed_silently(site, c, 33)
    assert site.log_lines("error.log")
    assert stat.S_IMODE((site.data / "logs" / "error.log").stat().st_mode) == 0o644


@pytest.mark.parametrize("target_exists", [True, False], ids=["existing-target", "dangling"])
def test_link_in_place_of_log_file_is_not_followed(site, target_exists):
    target = site.base / "elsewhere.txt"
    if target_exists:
        target.write_text("untouched\n")
    link = site.data / "logs" / "login.log"
    link.symlink_to(target)
    (site.data / "users" / "admitted").unlink()
    site.start("-I", "0", "-n", "0")
    with site.raw() as c:
        expect_closed_silently(site, c, 0)
    assert link.is_symlink()
    if target_exists:
        assert target.read_text() == "untouched\n"
    else:
        assert not target.exists()


CLIENTS = 20
SIGTERM_LINES = ["WARNING : qorvex was terminated from outside by other process",
                 "ERROR : signal %d was received while we were blocking signals or while we were uid 0 "
                 "-> skipping logout procedures and stopping qorvex" % signal.SIGTERM]


def _in_parallel(work):
    with ThreadPoolExecutor(CLIENTS) as pool:
        return list(pool.map(work, range(CLIENTS)))


def _assert_whole_lines(site, name, messages):
    """Every line of the log is whole and well formed, and each daemon wrote
    exactly `messages`, in order."""
    text = site.log(name)
    assert text.endswith("\n")
    assert len(text.splitlines()) == CLIENTS * len(messages), text
    by_pid = {}
    for pid, message in site.log_lines(name):
        by_pid.setdefault(pid, []).append(message)
    assert sorted(by_pid) == sorted(site.launcher.pids)
    assert all(got == messages for got in by_pid.values()), text


def test_parallel_refusals_keep_lines_whole(site):
    (site.data / "users" / "admitted").unlink()
    site.config += ["login_prompt ok"]
    site.start("-I", "0", "-n", "0")

    def refused(_):
        with site.raw() as c:
            return c.read_to_eof()

    assert _in_parallel(refused) == [b""] * CLIENTS
    assert sorted(site.wait_exit() for _ in range(CLIENTS)) == [0] * CLIENTS
    _assert_whole_lines(site, "login.log", ["*@127.0.0.1 (127.0.0.1)" + REFUSAL])


def test_simultaneous_signals_keep_lines_whole(site):
    # The daemons start one after another; held at the greeting and signalled
    # together, they append at the same moment. All of them must fit the site.
    site.config = [f"max_users {CLIENTS + 5}" if line.startswith("max_users") else line
                   for line in site.config]
    site.config += ["login_prompt ok"]
    site.start("-I", "0", "-n", "0")
    clients = _in_parallel(lambda _: site.raw())
    try:
        for c in clients:
            assert c.reply() == b"220 ok\r\n"
        pids = [site.launcher.wait_spawn(n) for n in range(1, CLIENTS + 1)]
        for pid in pids:
            wait_blocked(pid)
        for pid in pids:
            os.kill(pid, signal.SIGTERM)
        assert sorted(site.wait_exit() for _ in range(CLIENTS)) == [33] * CLIENTS
    finally:
        for c in clients:
            c.close()
    _assert_whole_lines(site, "error.log", SIGTERM_LINES)

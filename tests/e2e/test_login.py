"""USER and PASS with real clients: passwords, every admission check in its
order, the welcome text, the LOGIN and LOGOUT lines, the user file booked
at login and logout, and the ends of failed logins."""

import ftplib
import os
import re
import socket
import subprocess
import sys
import time

import pytest

from conftest import (ACCOUNT_PASSWORD, TIMEOUT, client_context, expect_closed_silently, password_hash,
                      wait_blocked)

PASSWORD = ACCOUNT_PASSWORD


def add_account(site, name, **kwargs):
    return site.add_account(name, **kwargs)


def user_file_line(site, name, keyword):
    for line in (site.data / "users" / name).read_text().splitlines():
        if line.split(" ", 1)[0] == keyword:
            return line
    return None


@pytest.fixture
def joe(site):
    add_account(site, "joe")
    site.options += ["-l"]
    return site


def test_login_and_logout_book_the_session(joe):
    site = joe
    site.start("-n", "0")
    ftp = site.ftp()
    assert ftp.login("joe", PASSWORD).startswith("230")
    assert ftp.sendcmd("NOOP").startswith("200")
    ftp.quit()
    site.wait_exit()
    messages = site.log_messages("login.log")
    # No ident service answers: the ident is unknown.
    assert 'LOGIN: <UNKNOWN>@127.0.0.1 (127.0.0.1) NONE "joe" "testers" "No TagLine Set"' in messages
    assert 'LOGOUT: *@127.0.0.1 (127.0.0.1) "joe" "testers" "No TagLine Set"' in messages
    count, last = user_file_line(site, "joe", "TIME").split()[1:3]
    assert count == "1" and int(last) > 0


@pytest.mark.parametrize("password, stored, ok", [
    pytest.param(PASSWORD, None, True, id="hash"),
    pytest.param("wrong", None, False, id="wrong-password"),
    pytest.param("", None, False, id="empty-password"),
    pytest.param("anything", "*", True, id="open-account"),
    pytest.param("me@example.org", "@", True, id="email-account"),
    pytest.param("not-an-address", "@", False, id="email-account-needs-address"),
    pytest.param("x", "", False, id="empty-field"),
])
def test_password_fields(site, password, stored, ok):
    add_account(site, "joe", field=stored)
    site.start()
    ftp = site.ftp()
    if ok:
        assert ftp.login("joe", password).startswith("230")
    else:
        with pytest.raises(ftplib.error_perm, match="^530"):
            ftp.login("joe", password)
    # One final reply per command: nothing stale is left to read.
    assert ftp.sendcmd("NOOP").startswith("200") if ok else ftp.sendcmd("USER joe").startswith("331")


def test_crypt_password_is_accepted(site):
    crypted = subprocess.run([sys.executable, "-c", "import crypt; print(crypt.crypt('old', '$6$salt'))"],
                             capture_output=True, text=True)
    if crypted.returncode != 0:
        pytest.skip("no crypt module for the stored text")
    add_account(site, "joe", field=crypted.stdout.strip())
    site.start()
    assert site.ftp().login("joe", "old").startswith("230")


def test_failures_wait_longer_and_the_fourth_ends_the_connection(joe):
    site = joe
    site.start()
    with site.raw() as c:
        assert c.reply().startswith(b"220")
        waits = []
        for attempt in range(4):
            assert c.command("USER joe").startswith(b"331")
            began = time.monotonic()
            assert c.command("PASS wrong").startswith(b"530")
            waits.append(time.monotonic() - began)
        expect_closed_silently(site, c, 0)
    # The daemon sleeps 0, 1, 2 and 3 seconds before the checks.
    assert waits[1] >= 1 and waits[2] >= 2 and waits[3] >= 3
    messages = site.log_messages("login.log")
    assert sum("Login failure. (wrong password)" in m for m in messages) == 4
    assert any(m.endswith("Repeated login failures.") for m in messages)


def test_pass_without_user_and_after_a_failure(site):
    add_account(site, "joe")
    site.start()
    with site.raw() as c:
        assert c.reply().startswith(b"220")
        assert c.command("PASS x").startswith(b"503")
        assert c.command("USER nobody").startswith(b"331")
        assert c.command("PASS x").startswith(b"530")
        assert c.command("PASS x").startswith(b"503")
        assert c.command("USER joe").startswith(b"331")
        assert c.command("PASS " + PASSWORD).startswith(b"230")
        assert c.command("USER joe").startswith(b"530")
        assert c.command("PASS x").startswith(b"503")
    assert any("nobody" in m and "(user does not exist)" in m for m in site.log_messages("login.log"))


NOW = int(time.time())


# Refusals that end the connection: the user file's lines, the reply code,
# and a login-log message that must appear.
@pytest.mark.parametrize("lines, mask, code, logged", [
    pytest.param([f"EXPIRES {NOW - 3600}"], "IP *@127.0.0.1", b"550", "joe: user expired.", id="expired"),
    pytest.param(["FLAGS 6"], "IP *@127.0.0.1", b"530", "joe: *@127.0.0.1 (127.0.0.1): Deleted.", id="deleted"),
    pytest.param([f"TIMEFRAME {(time.localtime().tm_hour + 2) % 24} {(time.localtime().tm_hour + 3) % 24}"],
                 "IP *@127.0.0.1", b"530", None, id="outside-time-frame"),
])
def test_refusals_end_the_connection(site, lines, mask, code, logged):
    add_account(site, "joe", mask=mask, user_lines=lines)
    site.start("-n", "0")
    with site.raw() as c:
        assert c.reply().startswith(b"220")
        assert c.command("USER joe").startswith(b"331")
        assert c.command("PASS " + PASSWORD).split(b"\r\n")[-2].startswith(code + b" ")
        expect_closed_silently(site, c, 0)
    if logged:
        assert logged in site.log_messages("login.log")


# A right password from an address the masks refuse is answered as a wrong
# one, and the connection stays as open: the client cannot tell which of the
# two it was. The login log keeps the real reason.
MASK_REFUSALS = [
    pytest.param("IP *@10.0.0.1", PASSWORD, "joe: *@127.0.0.1 (127.0.0.1): Bad user@host.", id="other-address"),
    pytest.param("IP !/ftp-data/masks/joe@list", PASSWORD, "joe: *@127.0.0.1 (127.0.0.1): Banned user@host.",
                 id="deny-mask"),
    pytest.param("IP *@10.0.0.1", "wrong", "joe: *@127.0.0.1 (127.0.0.1): Login failure. (wrong password)",
                 id="other-address-wrong-password"),
    pytest.param("IP *@127.0.0.1", "wrong", "joe: *@127.0.0.1 (127.0.0.1): Login failure. (wrong password)",
                 id="admitted-address-wrong-password"),
]


@pytest.mark.parametrize("mask, password, logged", MASK_REFUSALS)
def test_address_refusal_answers_as_a_wrong_password(site, mask, password, logged):
    masks = site.data / "masks"
    masks.mkdir()
    (masks / "joe@list").write_text("!127.0.0.1\n")
    add_account(site, "joe", mask=mask)
    add_account(site, "ann", uid=102)
    site.start("-n", "0")
    with site.raw() as c:
        assert c.reply().startswith(b"220")
        assert c.command("USER nobody").startswith(b"331")
        unknown_name = c.command("PASS " + password)
        assert c.command("USER joe").startswith(b"331")
        assert c.command("PASS " + password) == unknown_name == b"530 Login incorrect.\r\n"
        # Nothing of joe's login is left behind: another account logs in
        # on the same connection.
        assert c.command("USER ann").startswith(b"331")
        assert c.command("PASS " + PASSWORD).split(b"\r\n")[-2].startswith(b"230 ")
        assert c.command("PWD").startswith(b'257 "/"')
    assert logged in site.log_messages("login.log")


def test_logins_of_one_account_are_limited(site):
    # The ghost login ends the first connection with SIGTERM, and a session
    # ended by a signal logs out with -1.
    add_account(site, "joe", user_lines=["LOGINS 1 0 -1 -1"])
    site.expect_exit(255)
    site.start()
    first = site.ftp()
    assert first.login("joe", PASSWORD).startswith("230")
    with pytest.raises(ftplib.error_perm, match="^530"):
        site.ftp().login("joe", PASSWORD)
    # A ghost login ends the other connection instead: the one idle the
    # longest, idle for a second at least.
    time.sleep(1.1)
    second = site.ftp()
    assert second.login("!joe", PASSWORD).startswith("230")
    with pytest.raises((EOFError, ConnectionError, ftplib.error_temp, socket.timeout)):
        first.sendcmd("NOOP")
        first.sendcmd("NOOP")


# A ghost login on a site still full after the ghost's end (by users who are
# exempt from the limit) is refused: every line of the answer carries 530.
GHOST_REFUSALS = [
    pytest.param("joe", rb"530- Ended a ghost login idle for \d+ seconds \(1 other login\)\.\r\n",
                 id="ghost-ended"),
    pytest.param("fred", rb"530- No ghost login found\.\r\n", id="no-ghost"),
]


@pytest.mark.parametrize("name, ghost_line", GHOST_REFUSALS)
def test_ghost_login_on_a_full_site_is_refused_with_530(site, name, ghost_line):
    add_account(site, "joe")
    add_account(site, "fred", uid=102)
    add_account(site, "ann", uid=103, user_lines=["FLAGS 4"])
    add_account(site, "dave", uid=104, user_lines=["FLAGS 4"])
    site.config = [l for l in site.config if not l.startswith("max_users")] + ["max_users 2 2"]
    (site.data / "text" / "sitefull").write_text("The site is full.\n")
    site.start()
    for user in ("joe", "ann", "dave"):
        assert site.ftp().login(user, PASSWORD).startswith("230")
    time.sleep(1.1)                                # a ghost is idle for a second at least
    with site.raw() as c:
        assert c.reply().startswith(b"220")
        assert c.command(f"USER !{name}").startswith(b"331")
        answer = c.command("PASS " + PASSWORD)
        assert re.fullmatch(ghost_line + rb"530- The site is full\.\r\n530 \r\n", answer), answer
        assert c.read_to_eof() == b""
        pid = site.launcher.wait_spawn(4)
        exits = dict(site.launcher.wait_exit_pid() for _ in range(2 if name == "joe" else 1))
        assert exits[pid] == 0


def test_welcome_text_and_silent_continued_lines(site):
    add_account(site, "joe")
    (site.data / "text" / "welcome.txt").write_text("Hello there\nsecond line\n")
    site.config += ["welcome_msg /ftp-data/text/welcome.txt *"]
    site.start()
    with site.raw() as c:
        assert c.reply().startswith(b"220")
        c.command("USER joe")
        answer = c.command("PASS " + PASSWORD)
        assert b"230-Hello there\r\n" in answer or b"230- Hello there\r\n" in answer
        assert answer.split(b"\r\n")[-2].startswith(b"230 ")
    with site.raw() as c:
        assert c.reply().startswith(b"220")
        c.command("USER joe")
        # A leading "-" is not part of the password and silences continued lines.
        answer = c.command("PASS -" + PASSWORD)
        assert answer.startswith(b"230 ") and answer.count(b"\r\n") == 1


def test_user_rejected_on_a_plain_connection(site):
    add_account(site, "joe")
    site.config += ["userrejectinsecure -joe"]
    site.start()
    with site.raw() as c:
        assert c.reply().startswith(b"220")
        assert c.command("USER joe").startswith(b"530")
        expect_closed_silently(site, c, 0)


def test_start_directory_and_a_missing_home(site):
    add_account(site, "joe", user_lines=["DIR /incoming"])
    (site.root / "site" / "joe" / "incoming").mkdir()
    add_account(site, "ann", uid=102)
    (site.root / "site" / "ann").rmdir()
    site.start()
    ftp = site.ftp()
    assert ftp.login("joe", PASSWORD).startswith("230")
    assert ftp.pwd() == "/incoming"
    with pytest.raises(ftplib.error_perm, match="^530"):
        site.ftp().login("ann", PASSWORD)


# A home or a start directory that cannot be entered: the login is refused
# with a reply naming the directory, and the connection ends.
UNREACHABLE_START = [
    pytest.param(None, "/site/joe", id="missing-home"),
    pytest.param("DIR /gone", "/gone", id="missing-start-directory"),
    pytest.param("DIR /file", "/file", id="start-directory-is-a-file"),
]


@pytest.mark.parametrize("line, shown", UNREACHABLE_START)
def test_unreachable_start_is_answered(site, line, shown):
    add_account(site, "joe", user_lines=[line] if line else [])
    if line:
        (site.root / "site" / "joe" / "file").write_text("x")
    else:
        (site.root / "site" / "joe").rmdir()
    site.start()
    with site.raw() as c:
        assert c.reply().startswith(b"220")
        assert c.command("USER joe").startswith(b"331")
        answer = c.command("PASS " + PASSWORD)
        assert answer == f"530 Login of joe failed: cannot change to {shown}.\r\n".encode()
        expect_closed_silently(site, c, 0)


def test_curl_and_lftp_log_in(site):
    add_account(site, "joe")
    site.start()
    url = f"ftp://127.0.0.1:{site.launcher.port}/"
    curl = subprocess.run(["curl", "-s", "-S", "--max-time", str(TIMEOUT), "-u", f"joe:{PASSWORD}",
                           "-Q", "NOOP", "-I", url], capture_output=True, text=True)
    assert curl.returncode in (0, 19), curl.stderr
    lftp = subprocess.run(["lftp", "-c", f"set net:max-retries 1; set ftp:ssl-allow no; open -u joe,{PASSWORD} {url}; quote NOOP"],
                          capture_output=True, text=True, timeout=TIMEOUT)
    assert lftp.returncode == 0, lftp.stderr


def test_login_over_tls_and_the_rule_for_protected_connections(site):
    add_account(site, "joe")
    add_account(site, "ann", uid=102)
    site.config += ["userrejectsecure -ann"]
    site.start()
    ftp = site.track(ftplib.FTP_TLS(context=client_context(), timeout=TIMEOUT))
    ftp.connect("127.0.0.1", site.launcher.port)
    ftp.auth()
    assert ftp.login("joe", PASSWORD).startswith("230")
    ftp.quit()
    refused = site.track(ftplib.FTP_TLS(context=client_context(), timeout=TIMEOUT))
    refused.connect("127.0.0.1", site.launcher.port)
    refused.auth()
    with pytest.raises(ftplib.error_perm, match="^530"):
        refused.login("ann", PASSWORD)
    # The rule for protected connections does not apply to a plain one.
    assert site.ftp().login("ann", PASSWORD).startswith("230")


def test_a_terminated_session_is_booked(joe):
    """SIGTERM (as SITE KICK sends it) after login: the warning, the LOGOUT
    line and the time online in the user file; exit status 255."""
    site = joe
    site.start("-n", "0")
    ftp = site.ftp()
    ftp.login("joe", PASSWORD)
    time.sleep(1.1)
    os.kill(site.launcher.pids[0], 15)
    assert site.wait_exit() == 255
    assert "WARNING : qorvex was terminated from outside by other process" in site.log_messages("error.log")
    assert 'LOGOUT: *@127.0.0.1 (127.0.0.1) "joe" "testers" "No TagLine Set"' in site.log_messages("login.log")
    time_on_today = int(user_file_line(site, "joe", "TIME").split()[4])
    assert time_on_today >= 1


def test_site_passwd_changes_what_the_next_login_takes(site):
    add_account(site, "joe")
    site.config += ["-passwd *"]
    site.start()
    ftp = site.ftp()
    ftp.login("joe", PASSWORD)
    assert ftp.sendcmd("SITE PASSWD N3w-pass").startswith("200")
    ftp.quit()
    with pytest.raises(ftplib.error_perm, match="^530"):
        site.ftp().login("joe", PASSWORD)
    assert site.ftp().login("joe", "N3w-pass").startswith("230")


# --- the password leaves no copy behind ---

def memory_holds(pid, needle):
    """Whether the writable memory of the process holds the bytes: its data,
    heap and stack, where the daemon's own copies of a line live. Mappings
    of a gigabyte and more are a sanitizer's shadow, reserved, not used."""
    chunk = 1 << 20
    with open(f"/proc/{pid}/maps") as maps, open(f"/proc/{pid}/mem", "rb", 0) as mem:
        for line in maps:
            fields = line.split()
            start, end = (int(x, 16) for x in fields[0].split("-"))
            if "w" not in fields[1] or end - start >= 1 << 30:
                continue
            tail = b""
            try:
                for at in range(start, end, chunk):
                    mem.seek(at)
                    data = tail + mem.read(min(chunk, end - at))
                    if needle in data:
                        return True
                    tail = data[-len(needle):]
            except OSError:
                continue        # a guard page or a mapping gone meanwhile
    return False


@pytest.mark.parametrize("correct", [True, False], ids=["accepted", "refused"])
def test_the_password_is_wiped_once_checked(site, correct):
    """After PASS is answered no copy of the password is left in the
    daemon's memory: not the command line, the parser's copy of the
    argument, nor the control connection's read buffer it came through.
    NOOP in the same packet as PASS stays readable and is answered."""
    secret = "Pw-" + os.urandom(12).hex()
    site.add_account("joe", field=password_hash(secret))
    site.start()
    c = site.raw()
    assert c.reply().startswith(b"220")
    assert c.command("USER joe").startswith(b"331")
    pid = site.launcher.wait_spawn()
    c.sock.sendall(f"PASS {secret if correct else secret[:-1]}\r\nNOOP\r\n".encode())
    assert c.reply().startswith(b"230" if correct else b"530")
    assert c.reply().startswith(b"200")
    wait_blocked(pid)
    assert not memory_holds(pid, secret[:-1].encode())


# --- the account's line read from the file as it stands ---

def entry_line(name, password, uid=101):
    return f"{name}:{password_hash(password)}:{uid}:300:0:/site/joe:/bin/false"


LOOK_ALIKES = [entry_line("jo", "other", 102), entry_line("joey", "other", 103), entry_line("xjoe", "other", 104),
               # a line of joe's that does not parse is passed over
               f"joe:{password_hash(PASSWORD)}:not-a-number:300:0:/site/joe:/bin/false"]
MANY = [entry_line(f"user{i:04d}", "other", 1000 + i) for i in range(2000)]


@pytest.mark.parametrize("lines, ok", [
    pytest.param([entry_line("joe", PASSWORD), "admitted:*:100:300:0:/site:/bin/false"], True, id="first-line"),
    pytest.param(["admitted:*:100:300:0:/site:/bin/false", entry_line("joe", PASSWORD)], True,
                 id="last-line-without-newline"),
    pytest.param([*LOOK_ALIKES, entry_line("joe", PASSWORD)], True, id="behind-look-alikes"),
    pytest.param([entry_line("joey", "other"), entry_line("joe", PASSWORD)], True, id="look-alike-first"),
    pytest.param([*MANY, entry_line("joe", PASSWORD), entry_line("joe", "second")], True, id="first-of-two-behind-many"),
    pytest.param(LOOK_ALIKES, False, id="only-look-alikes"),
    pytest.param([], False, id="empty-file"),
])
def test_login_finds_the_line_wherever_the_file_holds_it(site, lines, ok):
    add_account(site, "joe")
    (site.root / "etc" / "passwd").write_text("\n".join(lines))
    site.start()
    ftp = site.ftp()
    if ok:
        assert ftp.login("joe", PASSWORD).startswith("230")
    else:
        with pytest.raises(ftplib.error_perm, match="^530"):
            ftp.login("joe", PASSWORD)


def test_login_takes_the_line_as_changed_under_the_running_site(site):
    add_account(site, "joe")
    passwd = site.root / "etc" / "passwd"
    site.start()
    first = site.login("joe")
    first.quit()
    waiting = site.ftp()
    assert waiting.sendcmd("USER joe").startswith("331")
    # Changed as the writers do, a new file moved over the old one, between
    # this session's USER and PASS.
    text = passwd.read_text().replace(entry_line("joe", PASSWORD).split(":", 2)[1], password_hash("changed"))
    fresh = passwd.with_name("passwd+")
    fresh.write_text("\n".join(MANY) + "\n" + text)
    fresh.rename(passwd)
    assert waiting.sendcmd("PASS changed").startswith("230")
    waiting.quit()
    with pytest.raises(ftplib.error_perm, match="^530"):
        site.ftp().login("joe", PASSWORD)
    # An account added by hand at the end, in place.
    add_account(site, "ann", uid=105)
    assert site.ftp().login("ann", PASSWORD).startswith("230")

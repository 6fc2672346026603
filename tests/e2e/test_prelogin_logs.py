"""What a client that has not logged in can make the daemon write to the
logs: a small, fixed share per connection, whatever it sends, each line of
bounded length; a repeated IDNT line is told once. Once logged in, the
client's lines are written again."""

import pytest

from conftest import ACCOUNT_PASSWORD

LOGS = ("error.log", "login.log", "qorvex.log", "sysop.log")


def all_log_lines(site):
    return [line for name in LOGS for line in site.log(name).splitlines()]


def flood(site, lines):
    """Sends the lines before any login, then QUIT, and waits for the end."""
    client = site.raw()
    assert client.reply().startswith(b"220")
    payload = b"".join(line + b"\r\n" for line in lines)
    client.sock.sendall(payload + b"QUIT\r\n")
    client.read_to_eof()
    client.close()
    site.wait_exit()


def test_a_repeated_identity_line_is_logged_once(site):
    site.start("-I", "0", "-n", "0")
    # Control bytes are logged escaped, four bytes each: the line is long.
    flood(site, [b"IDNT " + b"\x01" * 200 + b"x" * 600 + b"@127.0.0.1:h"] * 3000)
    told = [line for line in site.log("error.log").splitlines() if "reissue IDNT" in line]
    assert len(told) == 1
    assert len(told[0]) <= 600


JUNK = [
    b"IDNT a@127.0.0.1:h",
    b"NOSUCHCOMMAND " + b"y" * 900,
    b"\xff\xf4\xff\xfd\x06junk",
    b"USER \x01\x02",
    b"PASS nothing",
    b"SITE WHO",
    b"PROT P",
    b"AUTH NONSENSE",
    b"x" * 1000,
]


def test_a_client_before_login_writes_a_small_fixed_share_of_the_logs(site):
    site.add_account("joe")
    # Under -d every command line is logged: the widest door there is.
    site.start("-d", "-I", "0", "-n", "0")
    flood(site, JUNK * 300)
    lines = all_log_lines(site)
    assert 0 < len(lines) <= 21
    assert all(len(line) <= 600 for line in lines), max(map(len, lines))
    assert "further log lines before login are dropped" in lines[-1] or \
        any("further log lines before login are dropped" in line for line in lines)

    # A logged-in client's commands are logged again.
    ftp = site.ftp()
    assert ftp.login("joe", ACCOUNT_PASSWORD).startswith("230")
    for _ in range(30):
        ftp.voidcmd("NOOP")
    ftp.quit()
    site.wait_exit()
    assert sum("command: NOOP" in line for line in site.log("error.log").splitlines()) == 30

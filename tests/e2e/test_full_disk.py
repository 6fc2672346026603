"""Logins and appends on a site whose disk is full: a small tmpfs mounted
over the site root or one of its folders, filled to the last byte by the
test."""

import os
import re

import pytest

from conftest import ACCOUNT_PASSWORD, fill, make_home, payload, put_file, small_tmpfs, user_values


@pytest.fixture
def small_disk(site):
    """The site root on a tmpfs of 4 MiB holding what the fixture laid out."""
    with small_tmpfs(site, site.root):
        yield site


def time_line(site, name):
    for line in (site.data / "users" / name).read_text().splitlines():
        if line.startswith("TIME "):
            return [int(w) for w in line.split()[1:]]
    return None


@pytest.mark.parametrize("name, flags", [("op", "1"), ("joe", "3")])
@pytest.mark.parametrize("space_back", [True, False])
def test_a_full_disk_locks_nobody_out(small_disk, name, flags, space_back):
    """The login goes on although its count cannot be written; the count is
    booked at logout once there is room again, and a user file that cannot
    be rewritten stays whole and leaves nothing behind."""
    site = small_disk
    site.add_account(name, user_lines=(f"FLAGS {flags}", "TIME 4 1000 0 0"))
    before = (site.data / "users" / name).read_text()
    site.start()
    filler = site.root / "site" / "filler"
    fill(filler)

    ftp = site.ftp()
    assert ftp.login(name, ACCOUNT_PASSWORD).startswith("230")
    assert ftp.sendcmd("NOOP").startswith("200")
    if space_back:
        filler.unlink()
    ftp.quit()
    assert site.launcher.wait_all()

    users = site.data / "users"
    assert sorted(p.name for p in users.glob(f"{name}*")) == [name]
    if space_back:
        count, last, *_ = time_line(site, name)
        assert count == 5 and last != 1000
    else:
        assert (users / name).read_text() == before


# What the daemon appends while the disk is full must leave no part behind:
# a part line glues the next line onto it, and a part record shifts every
# record after it. Each file is laid out so that its last page holds fewer
# free bytes than the next line, message or record: the append fills those
# and then meets the full disk. The same client action follows once space
# is back.

PAGE = 4096
STAMP = r"\w{3} \w{3} [ \d]\d \d\d:\d\d:\d\d \d{4}"
LAID_OUT_STAMP = "Tue Dec 15 12:00:00 2026"
# After the time stamp: duration, host, bytes, path, type, "_", direction,
# "r", account, group, ident flag, ident.
XFERLOG_LINE = re.compile(rf"{STAMP} \d+ \S+ \d+ \S+ [ab] _ [io] r \S+ \S+ \d \S+")
PID_LINE = re.compile(rf"{STAMP} \[\d+ *\] .*")
MAILBOX_LINE = re.compile(r"|!HFrom: !C\S+ !H\(!C.{24}!H\)!0|-{74}|!H.*!0")


def text_laid_out(line_of, free=16):
    """One line of line_of(padding) that leaves `free` bytes of its page."""
    fixed = len(line_of(""))
    return line_of("p" * (PAGE - free - fixed)).encode()


def records_laid_out(size):
    """The fewest zeroed records after which the last page has room, but
    less than one record's."""
    n = next(n for n in range(1, PAGE) if 0 < -(n * size) % PAGE < size)
    return bytes(n * size)


def check_lines(data, pattern):
    assert data.endswith(b"\n")
    for line in data.decode(errors="replace").split("\n")[:-1]:
        assert pattern.fullmatch(line), f"torn line {line!r}"


def session(site, name, command, n):
    """A login of name that sends the command of round n, if any, and the
    end of its daemon, whose logout appends too."""
    ftp = site.login(name)
    if command and command.startswith("RETR"):
        ftp.retrbinary(command, lambda _: None)
    elif command:
        ftp.sendcmd(command.format(n=n))   # a refusal while the disk is full raises nothing
    ftp.quit()
    assert site.launcher.wait_all()


# The file under the data path, its layout, the session (account, command)
# that appends to it, and the check of the whole file: a pattern every line
# matches and the lines the second session adds, or the record size and the
# offset, width and text of a name in the one record it adds.
APPENDS = [
    pytest.param("logs/login.log", text_laid_out(lambda p: f"{LAID_OUT_STAMP} [1       ] {p}\n"),
                 ("bob", None), (PID_LINE, 2), id="login.log"),
    pytest.param("logs/xferlog",
                 text_laid_out(lambda p: f"{LAID_OUT_STAMP} 1 127.0.0.1 5 /site/{p} b _ o r joe testers 0 *\n"),
                 ("joe", "RETR f.bin"), (XFERLOG_LINE, 1), id="xferlog"),
    pytest.param("logs/oneliners.log", records_laid_out(216), ("alice", "SITE ONEL round {n}"),
                 (216, 0, 24, b"alice"), id="oneliners.log"),
    pytest.param("logs/laston.log", records_laid_out(136), ("bob", None), (136, 0, 24, b"bob"), id="laston.log"),
    pytest.param("logs/nukelog", records_laid_out(376), ("alice", "SITE NUKE rel{n} 1 bad"),
                 (376, 32, 12, b"bob"), id="nukelog"),
    pytest.param("msgs/bob",
                 text_laid_out(lambda p: f"\n!HFrom: !Calice !H(!C{LAID_OUT_STAMP}!H)!0\n{'-' * 74}\n!H{p}!0\n"),
                 ("alice", "SITE MSG bob round {n}"), (MAILBOX_LINE, 4), id="mailbox"),
]


@pytest.mark.parametrize("name, laid_out, appender, whole", APPENDS)
def test_an_append_on_a_full_disk_leaves_no_part(site, name, laid_out, appender, whole):
    """The append made while the disk is full is lost whole; the one made
    once space is back is whole and where it belongs, and every text log
    line parses. A nuke booked after space came back is refunded by its
    unnuke."""
    site.add_account("alice", uid=101, home="/site")
    site.add_account("bob", uid=102, user_lines=["RATIO 3", "CREDITS 100000"])
    put_file(make_home(site), "f.bin", payload(5000))
    for n in (1, 2):
        path = site.root / "site" / f"rel{n}" / "a.bin"
        path.parent.mkdir()
        path.write_bytes(payload(1 << 20))
        os.chown(path, 102, 300)
    site.config += ["stat_section DEFAULT /* no", "oneliners 5", "lastonline 0", "-nuke *", "-unnuke *",
                    "-msg *", "-onel *", "-oneladd *", "download /site/* *", "nuke /site/* *", "unnuke /site/* *",
                    "nukedir_style NUKED-%N 2 1000"]
    path = site.data / name
    with small_tmpfs(site, path.parent):
        path.write_bytes(laid_out)
        site.start("-l", "-o")
        filler = path.parent / "filler"
        fill(filler)
        session(site, *appender, 1)
        filler.unlink()
        session(site, *appender, 2)

        if name == "logs/nukelog":
            charged = user_values(site, "CREDITS", "bob")[0]
            assert charged == 100000 - 2 * 3 * 1024
            ftp = site.login("alice")
            assert ftp.sendcmd("SITE UNNUKE rel2 fixed").endswith("200 Done.")
            ftp.quit()
            assert user_values(site, "CREDITS", "bob")[0] == charged + 3 * 1024

        data = path.read_bytes()
        assert data.startswith(laid_out)
        added = data[len(laid_out):]
        if len(whole) == 4:
            size, at, width, owner = whole
            assert len(added) == size
            assert added[at:at + width].rstrip(b"\0") == owner
        else:
            pattern, lines = whole
            check_lines(data, pattern)
            assert added.count(b"\n") == lines
        for log in (site.data / "logs").iterdir():
            if log.name in ("login.log", "error.log", "sysop.log", "transfer.log", "request.log"):
                check_lines(log.read_bytes(), PID_LINE)
            elif log.name in ("xferlog", "qorvex.log"):
                check_lines(log.read_bytes(), re.compile(rf"{STAMP} .*"))

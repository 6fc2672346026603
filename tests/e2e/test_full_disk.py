"""Sessions on a site whose disk is full: a small tmpfs mounted over the site
root, or over one of its folders (the data path alone while uploads land
elsewhere), filled to the last byte by the test."""

import os
import re
import socket

import pytest

from conftest import (ACCOUNT_PASSWORD, TIMEOUT, TRANSFER_RIGHTS, fill, make_home, payload, put_file, raw_login,
                      raw_pasv, small_tmpfs, user_values)


@pytest.fixture
def small_disk(site):
    """The site root on a tmpfs of 4 MiB holding what the fixture laid out."""
    with small_tmpfs(site, site.root):
        yield site


@pytest.fixture
def small_data_path(site):
    """The data path on a tmpfs of its own; the homes, where
    uploads land, stay on the disk of the site root."""
    with small_tmpfs(site, site.data):
        yield site


@pytest.fixture
def small_logs(site):
    """The data path's logs folder, where the dupe file lives, on a tmpfs of
    its own; the user files and the homes elsewhere."""
    with small_tmpfs(site, site.data / "logs"):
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
# offset, width and text of a name in the one record it adds. A nuke's case
# also has the charge in KiB: a 1 MiB release of an uploader of ratio 3, or
# an "empty_nuke" of 2 MiB below the size threshold.
APPENDS = [
    pytest.param("logs/login.log", text_laid_out(lambda p: f"{LAID_OUT_STAMP} [1       ] {p}\n"),
                 ("bob", None), (PID_LINE, 2), None, id="login.log"),
    pytest.param("logs/xferlog",
                 text_laid_out(lambda p: f"{LAID_OUT_STAMP} 1 127.0.0.1 5 /site/{p} b _ o r joe testers 0 *\n"),
                 ("joe", "RETR f.bin"), (XFERLOG_LINE, 1), None, id="xferlog"),
    pytest.param("logs/oneliners.log", records_laid_out(216), ("alice", "SITE ONEL round {n}"),
                 (216, 0, 24, b"alice"), None, id="oneliners.log"),
    pytest.param("logs/laston.log", records_laid_out(136), ("bob", None), (136, 0, 24, b"bob"), None, id="laston.log"),
    pytest.param("logs/nukelog", records_laid_out(376), ("alice", "SITE NUKE rel{n} 1 bad"),
                 (376, 32, 12, b"bob"), 3 * 1024, id="nukelog"),
    pytest.param("logs/nukelog", records_laid_out(376), ("alice", "SITE NUKE small{n} 1 bad"),
                 (376, 32, 12, b"bob"), 2048, id="nukelog-below-the-threshold"),
    pytest.param("msgs/bob",
                 text_laid_out(lambda p: f"\n!HFrom: !Calice !H(!C{LAID_OUT_STAMP}!H)!0\n{'-' * 74}\n!H{p}!0\n"),
                 ("alice", "SITE MSG bob round {n}"), (MAILBOX_LINE, 4), None, id="mailbox"),
]


@pytest.mark.parametrize("name, laid_out, appender, whole, charge", APPENDS)
def test_an_append_on_a_full_disk_leaves_no_part(site, name, laid_out, appender, whole, charge):
    """The append made while the disk is full is lost whole; the one made
    once space is back is whole and where it belongs, and every text log
    line parses. A nuke whose record could not be written gives its charge
    back at once, as no unnuke could; one made after space came back is
    refunded by its unnuke."""
    site.add_account("alice", uid=101, home="/site")
    site.add_account("bob", uid=102, user_lines=["RATIO 3", "CREDITS 100000"])
    put_file(make_home(site), "f.bin", payload(5000))
    for n in (1, 2):
        for release, size in ((f"rel{n}", 1 << 20), (f"small{n}", 100)):
            path = site.root / "site" / release / "a.bin"
            path.parent.mkdir()
            path.write_bytes(payload(size))
            for owned in (path, path.parent):   # below the threshold the folder's owner pays
                os.chown(owned, 102, 300)
    site.config += ["stat_section DEFAULT /* no", "oneliners 5", "lastonline 0", "-nuke *", "-unnuke *",
                    "-msg *", "-onel *", "-oneladd *", "download /site/* *", "nuke /site/* *", "unnuke /site/* *",
                    "nukedir_style NUKED-%N 3 1000", "empty_nuke 2048"]
    path = site.data / name
    with small_tmpfs(site, path.parent):
        path.write_bytes(laid_out)
        site.start("-l", "-o")
        filler = path.parent / "filler"
        fill(filler)
        session(site, *appender, 1)
        filler.unlink()
        session(site, *appender, 2)

        if charge:
            release = appender[1].split()[2]
            assert user_values(site, "CREDITS", "bob")[0] == 100000 - charge
            ftp = site.login("alice")
            assert ftp.sendcmd(f"SITE UNNUKE {release.format(n=2)} fixed").endswith("200 Done.")
            assert user_values(site, "CREDITS", "bob")[0] == 100000
            assert ftp.sendcmd(f"SITE UNNUKE {release.format(n=1)} fixed").endswith("200 Done.")
            assert user_values(site, "CREDITS", "bob")[0] == 100000
            ftp.quit()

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


CANNOT_LOCK = {"STOR": b"550 Cannot load the account of joe.\r\n",
               "RETR": b"550 Cannot reload your account.\r\n"}


# Larger than what the sockets between the daemon and the client hold: a
# download the client stops reading is still running.
DOWNLOAD = payload(16 * 1024 * 1024)


def room_in_the_error_log(site):
    """An error log whose page has room for the lines of a failure once the
    disk is full."""
    (site.data / "logs" / "error.log").write_text("Tue Dec 15 12:00:00 2026 [1       ] the test starts\n")


def transfer_site(site, credits):
    home = make_home(site, user_lines=["RATIO 3", f"CREDITS {credits}"])
    site.config += TRANSFER_RIGHTS
    put_file(home, "f.bin", DOWNLOAD)
    site.start("-n", "0")
    return home


def account_numbers(site):
    return [user_values(site, key) for key in ("CREDITS", "ALLUP", "ALLDN")]


@pytest.mark.parametrize("command", ["STOR", "RETR"])
def test_transfer_refused_while_the_account_cannot_be_locked(small_data_path, command):
    """With no room for the user file's lock the transfer could not be
    booked once its data had moved: it is refused before any data, with one
    final reply, and the session goes on."""
    site = small_data_path
    home = transfer_site(site, 100000)
    c = raw_login(site)
    before = account_numbers(site)
    fill(site.data / "filler")
    conn = site.track(socket.create_connection(raw_pasv(c), timeout=TIMEOUT))
    name = "new.bin" if command == "STOR" else "f.bin"
    assert c.command(f"{command} {name}") == CANNOT_LOCK[command]
    conn.settimeout(0.5)
    with pytest.raises((socket.timeout, ConnectionResetError)):
        assert conn.recv(1) == b""
    assert c.command("NOOP").startswith(b"200")
    assert not (home / "new.bin").exists()
    (site.data / "filler").unlink()
    assert c.command("QUIT").startswith(b"221")
    assert site.wait_exit() == 0
    assert account_numbers(site)[0] == before[0]


def stalled_transfer(site, c, command, name):
    """Starts the transfer and moves part of its data; a function that
    moves the rest and gives the final reply."""
    conn = site.track(socket.socket())
    conn.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 65536)
    conn.settimeout(TIMEOUT)
    conn.connect(raw_pasv(c))
    assert c.command(f"{command} {name}").startswith(b"150")
    if command == "STOR":
        data = payload(256 * 1024, seed=b"up")
        conn.sendall(data[:64 * 1024])

        def finish():
            conn.sendall(data[64 * 1024:])
            conn.close()
            return c.reply()
        return finish
    got = conn.recv(4096)

    def finish():
        nonlocal got
        while chunk := conn.recv(65536):
            got += chunk
        conn.close()
        assert got == DOWNLOAD
        return c.reply()
    return finish


@pytest.mark.parametrize("command", ["STOR", "RETR"])
@pytest.mark.parametrize("room, reply", [
    # No room even for the lock: the account cannot be loaded.
    pytest.param(0, b"550 Cannot load the account of joe.\r\n", id="no-lock"),
    # Room for the lock, none for the user file's new text.
    pytest.param(1, b"550 Could not save the account of joe.\r\n", id="no-write"),
])
def test_transfer_whose_booking_fails_is_answered_as_failed(small_data_path, command, room, reply):
    """The disk fills while the data moves: the booking fails, the client
    gets one well-formed final 550 (the post-check's lines under the same
    code), the account stays as it was, and an upload leaves nothing behind
    that a DELE could take back."""
    site = small_data_path
    script = site.install_script("post.sh", "echo checked")
    site.config += [f"post_check {script}"]
    room_in_the_error_log(site)
    home = transfer_site(site, 100000)
    c = raw_login(site)
    before = account_numbers(site)
    finish = stalled_transfer(site, c, command, "up.bin" if command == "STOR" else "f.bin")
    fill(site.data / "filler", pages_left=room)
    expected = (b"550- checked\r\n" if command == "STOR" else b"") + reply
    assert finish() == expected
    assert c.command("NOOP").startswith(b"200")
    assert not (home / "up.bin").exists()
    (site.data / "filler").unlink()
    assert c.command("QUIT").startswith(b"221")
    assert site.wait_exit() == 0
    assert account_numbers(site) == before
    what = "Upload of /site/joe/up.bin" if command == "STOR" else "Download of /site/joe/f.bin"
    assert any(m.startswith(what + " by joe not") for m in site.log_messages("error.log"))


def test_upload_without_room_for_its_dupe_record_does_not_start(small_logs):
    """A new file whose name the dupe file cannot record would let the same
    name in again unchecked: the upload is refused before any data, with a
    line in the error log, and goes through once there is room."""
    site = small_logs
    room_in_the_error_log(site)
    home = make_home(site, user_lines=["RATIO 3", "CREDITS 0"])
    site.config += TRANSFER_RIGHTS + ["dupe_check 7"]
    site.start("-n", "0")
    c = raw_login(site)
    filler = site.data / "logs" / "filler"
    fill(filler)
    conn = site.track(socket.create_connection(raw_pasv(c), timeout=TIMEOUT))
    assert c.command("STOR new.zip") == \
        b"550 Cannot record the upload in the dupe file: No space left on device.\r\n"
    conn.settimeout(0.5)
    with pytest.raises((socket.timeout, ConnectionResetError)):
        assert conn.recv(1) == b""
    assert not (home / "new.zip").exists()
    filler.unlink()
    conn = site.track(socket.create_connection(raw_pasv(c), timeout=TIMEOUT))
    assert c.command("STOR new.zip").startswith(b"150")
    conn.sendall(b"zip")
    conn.close()
    assert c.reply().startswith(b"226")
    assert c.command("QUIT").startswith(b"221")
    assert site.wait_exit() == 0
    dupes = (site.data / "logs" / "dupefile").read_bytes()
    assert len(dupes) == 288 and dupes.startswith(b"new.zip\0")
    assert "Cannot add new.zip to the dupe file: No space left on device" in site.log_messages("error.log")
    assert user_values(site, "CREDITS") == [0]

"""Locks that another local account of the host takes on the site's shared
files, which it can open as any account can: the dupe file, the log files,
the mailboxes and the requests file. None of them stalls a session; what the
session writes still lands, whole. A write lock that the files' writers
take (an outside tool, as root) is still waited for."""

import fcntl
import io
import os
import struct
import threading
import time

import pytest

from conftest import (ACCOUNT_PASSWORD, TIMEOUT, TRANSFER_RIGHTS, held_by_another_account, make_home,
                      open_to_other_accounts, payload, put_file)

# dupefile_record: name, time, uploader, private flag, padding.
DUPE = struct.Struct("=256si25sB2x")


def dupe_records(site):
    data = (site.data / "logs" / "dupefile").read_bytes()
    assert len(data) % DUPE.size == 0
    return [(name.split(b"\0", 1)[0].decode(), when) for name, when, _, _ in
            (DUPE.unpack_from(data, i) for i in range(0, len(data), DUPE.size))]


@pytest.fixture
def uploader(site):
    home = make_home(site, user_lines=("RATIO 0", "LOGINS 10 10"))
    site.config += TRANSFER_RIGHTS + ["dupe_check 7", "delete /site/* *", "rename /site/* *"]
    return site, home


def test_a_read_lock_on_the_dupe_file_stalls_no_upload_delete_or_rename(uploader):
    """Another account holds a read lock on the whole dupe file: STOR, DELE
    and RNFR/RNTO still answer (the client gives up after its usual time
    out), and each leaves its record change in the file."""
    site, home = uploader
    site.start()
    ftp = site.login("joe")
    for name in ("gone.bin", "old.bin"):
        ftp.storbinary(f"STOR {name}", io.BytesIO(b"first"))
    with held_by_another_account(site, [site.data / "logs" / "dupefile"], fcntl.LOCK_SH, how="lockf"):
        assert ftp.storbinary("STOR new.bin", io.BytesIO(b"second")).startswith("226")
        assert ftp.delete("gone.bin").startswith("250")
        assert ftp.rename("old.bin", "renamed.bin").startswith("250")
    ftp.quit()
    records = dict(dupe_records(site))
    assert records["new.bin"] > 0
    assert records["gone.bin"] == 0
    assert "old.bin" not in records and records["renamed.bin"] > 0


def test_files_another_account_planted_in_the_logs_stall_no_upload_or_delete(uploader):
    """Another account that may write in the logs folder made the daemons'
    lock file and the dupe file first, as its own, and holds write locks on
    both: an upload and a delete still answer, each record lands, and the
    lock file the daemons take turns on is remade as root's alone."""
    site, home = uploader
    logs = site.data / "logs"
    open_to_other_accounts(site, logs)
    planted = [logs / "writers.lock", logs / "dupefile"]
    with held_by_another_account(site, planted, fcntl.LOCK_EX, how="lockf"):
        assert all(os.stat(p).st_uid == 65534 for p in planted)
        site.start()
        ftp = site.login("joe")
        assert ftp.storbinary("STOR new.bin", io.BytesIO(b"new")).startswith("226")
        assert ftp.delete("new.bin").startswith("250")
        ftp.quit()
        turns = os.stat(logs / "writers.lock")
        assert (turns.st_uid, turns.st_mode & 0o777) == (0, 0o600)
    assert dict(dupe_records(site))["new.bin"] == 0


def test_a_writers_lock_on_the_dupe_file_is_waited_for(uploader):
    """A tool that may write the dupe file (root) holds its write lock: the
    upload's record waits for it and lands after the tool's own record."""
    site, home = uploader
    site.start()
    ftp = site.login("joe")
    ftp.storbinary("STOR first.bin", io.BytesIO(b"first"))
    path = site.data / "logs" / "dupefile"
    fd = os.open(path, os.O_RDWR | os.O_APPEND)
    result = []
    try:
        fcntl.lockf(fd, fcntl.LOCK_EX)
        worker = threading.Thread(
            target=lambda: result.append(ftp.storbinary("STOR second.bin", io.BytesIO(b"second"))))
        worker.start()
        time.sleep(1)
        assert [name for name, _ in dupe_records(site)] == ["first.bin"]
        os.write(fd, DUPE.pack(b"tool.bin", int(time.time()), b"tool", 0))
    finally:
        os.close(fd)
    worker.join()
    assert result and result[0].startswith("226")
    ftp.quit()
    assert [name for name, _ in dupe_records(site)] == ["first.bin", "tool.bin", "second.bin"]


def wait_pausing(pid):
    """Waits until the daemon pauses between its tries at a lock another
    holds (a nanosleep)."""
    deadline = time.monotonic() + TIMEOUT
    # x86-64's nanosleep and clock_nanosleep.
    while open(f"/proc/{pid}/syscall").read().split()[0] not in ("35", "230"):
        assert time.monotonic() < deadline, "the daemon never waited"
        time.sleep(0.01)


def test_a_delete_waits_for_a_writers_lock_and_marks_the_record_the_tool_added(uploader):
    """A tool that may write the dupe file (root) holds its write lock and
    adds the record of a file while a DELE of that file waits for the lock:
    the DELE finds the record the tool added and marks it deleted."""
    site, home = uploader
    site.start("-n", "0")
    ftp = site.login("joe")
    pid = site.launcher.wait_spawn(1)
    ftp.storbinary("STOR first.bin", io.BytesIO(b"first"))
    put_file(home, "tool.bin", b"tool")
    path = site.data / "logs" / "dupefile"
    fd = os.open(path, os.O_RDWR | os.O_APPEND)
    result = []
    try:
        fcntl.lockf(fd, fcntl.LOCK_EX)
        worker = threading.Thread(target=lambda: result.append(ftp.delete("tool.bin")))
        worker.start()
        wait_pausing(pid)
        os.write(fd, DUPE.pack(b"tool.bin", int(time.time()), b"tool", 0))
    finally:
        os.close(fd)
    worker.join(TIMEOUT)
    assert result and result[0].startswith("250")
    ftp.quit()
    records = dupe_records(site)
    assert [name for name, _ in records] == ["first.bin", "tool.bin"]
    assert records[0][1] > 0 and records[1][1] == 0


def test_read_locks_on_the_log_files_do_not_slow_logins_or_downloads(uploader):
    """Another account holds a read lock on login.log and xferlog: every
    login and every download still writes its line, without the pause the
    daemon would take while a writer held the file (5 of each, which a
    two-second pause a line would stretch to 20 seconds)."""
    site, home = uploader
    put_file(home, "f.bin", payload(4096))
    logs = site.data / "logs"
    for name in ("login.log", "xferlog"):
        (logs / name).write_text("")
        (logs / name).chmod(0o644)
    site.start("-o", "-l")
    with held_by_another_account(site, [logs / "login.log", logs / "xferlog"], fcntl.LOCK_SH, how="lockf"):
        started = time.monotonic()
        for _ in range(5):
            ftp = site.login("joe")
            ftp.retrbinary("RETR f.bin", lambda b: None)
            ftp.quit()
        took = time.monotonic() - started
    assert took < 10, f"5 logins and downloads took {took:.1f} s"
    assert site.launcher.wait_all()
    assert sum(" LOGIN: " in line for line in site.log("login.log").splitlines()) == 5
    assert len([line for line in site.log("xferlog").splitlines() if "/site/joe/f.bin" in line]) == 5


@pytest.fixture
def messaging(site):
    site.add_account("alice", uid=101, user_lines=("LOGINS 10 10",))
    site.add_account("bob", uid=102)
    site.config += ["requests /ftp-data/requests 10", "-msg *", "-request *", "-requestadd *"]
    requests = site.data / "requests"
    requests.write_text("")
    requests.chmod(0o644)
    box = site.data / "msgs" / "bob"
    box.write_text("")
    box.chmod(0o644)
    return site, box, requests


def test_flocks_on_a_mailbox_and_the_requests_file_stall_nobody(messaging):
    """Another account holds an exclusive flock on bob's mailbox and on the
    requests file: SITE MSG bob and SITE REQUEST still answer, and the
    message and the request are stored."""
    site, box, requests = messaging
    site.start()
    alice = site.login("alice")
    with held_by_another_account(site, [box, requests], fcntl.LOCK_EX):
        assert alice.sendcmd("SITE MSG bob are you there").startswith("200")
        assert alice.sendcmd("SITE REQUEST some release").startswith("200")
    alice.quit()
    assert "!Hare you there!0\n" in box.read_text()
    assert requests.read_text().split("\n")[1].rstrip() == "some release"
    assert requests.stat().st_mode & 0o777 == 0o644


def test_concurrent_messages_to_one_mailbox_stay_whole(messaging):
    """Eight sessions write to bob's mailbox at once: every message arrives
    with its header and body together."""
    site, box, _ = messaging
    site.start()
    clients = [site.login("alice") for _ in range(8)]
    barrier = threading.Barrier(len(clients))

    def send(i):
        barrier.wait()
        for n in range(5):
            assert clients[i].sendcmd(f"SITE MSG bob note {i}-{n}").startswith("200")

    threads = [threading.Thread(target=send, args=(i,)) for i in range(len(clients))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for c in clients:
        c.quit()
    text = box.read_text()
    bodies = [line for line in text.split("\n") if line.startswith("!Hnote ")]
    assert sorted(bodies) == sorted(f"!Hnote {i}-{n}!0" for i in range(8) for n in range(5))
    # Each session's messages follow its own header or one another.
    assert text.count("!HFrom: !Calice") >= 8

"""The temporary files a daemon killed on the way leaves behind: a lock's
own file of a session waiting for another holder, the mask index's new
file, a prune's copy of the dupe file. The next process that does the same
work removes what ended processes left, and never a live one's."""

import ftplib
import io
import os
import signal
import subprocess

import pytest

from conftest import ACCOUNT_PASSWORD, TRANSFER_RIGHTS, started_for_gives, traced_calls, traced_listener


def session(port, name="alice"):
    ftp = ftplib.FTP(timeout=10)
    ftp.connect("127.0.0.1", port)
    ftp.login(name, ACCOUNT_PASSWORD)
    return ftp


def gone_pid():
    """The id of a process that has ended."""
    p = subprocess.Popen(["true"])
    p.wait()
    return p.pid


@pytest.fixture
def two(site):
    return started_for_gives(site, 10)


def test_a_lock_waiter_killed_leaves_no_file(two):
    site = two
    users = site.data / "users"
    # bob's lock, held by a live process: a GIVE to him waits for it.
    (users / "bob.lock").write_text(str(os.getpid()))
    os.utime(users / "bob.lock")

    # The looks at bob's lock a login makes; the GIVE's next one finds it
    # held as its link fails, and the one after is made while it waits.
    log = site.base / "looks.log"
    looks = dict(calls="openat", log=log, paths=["/ftp-data/users/bob.lock"])
    listener = traced_listener(site, **looks)
    ftp = session(listener.port)
    ftp.quit()
    listener.wait_exit()
    at_login = len(traced_calls(log))

    listener = traced_listener(site, **looks, kill_at=at_login + 2)
    ftp = session(listener.port)
    with pytest.raises((EOFError, ConnectionError)):
        ftp.sendcmd("SITE GIVE bob 1")
    assert listener.wait_exit() == -signal.SIGKILL
    # The lock it held stays until the next taker breaks it; nothing else.
    assert sorted(p.name for p in users.iterdir()) == ["admitted", "alice", "alice.lock", "bob", "bob.lock"]

    (users / "bob.lock").unlink()
    ftp = site.login("alice")
    assert ftp.sendcmd("SITE GIVE bob 1").startswith("200")
    ftp.quit()
    # The logout books the session into alice's file under her lock, after
    # the reply to QUIT: only its end says that lock is gone.
    assert site.wait_exit() == 0
    assert sorted(p.name for p in users.iterdir()) == ["admitted", "alice", "bob"]


def test_a_mask_index_writer_killed_leaves_its_file_to_the_next(two):
    site = two
    index = site.data / "users.masks"
    log = site.base / "renames.log"
    listener = traced_listener(site, "rename", log, kill_at=1)
    with pytest.raises((EOFError, ConnectionError)):
        session(listener.port)
    assert listener.wait_exit() == -signal.SIGKILL
    left = [p.name for p in site.data.glob("users.masks.*")]
    assert len(left) == 1 and not index.exists()

    # A live writer's file is no leftover. The walk that makes the index
    # also meets what ended takers and writers left among the user files
    # where a lock's own file cannot be made without a name.
    live = site.data / f"users.masks.{os.getpid()}"
    live.write_text("")
    users = site.data / "users"
    gone = gone_pid()
    for name in (f"bob.lock.{gone}", f"bob.{gone}", f"bob.lock.{os.getpid()}"):
        (users / name).write_text("")
    ftp = site.login("alice")
    ftp.quit()
    assert index.exists()
    assert sorted(p.name for p in site.data.glob("users.masks.*")) == [live.name]
    assert sorted(p.name for p in users.glob("bob.*")) == [f"bob.lock.{os.getpid()}"]


def test_a_killed_prunes_copy_goes_with_the_next_record(two):
    site = two
    site.config += [*TRANSFER_RIGHTS[1:], "dupe_check 7"]
    site.write_config()
    logs = site.data / "logs"
    left = logs / f"dupefile.{gone_pid()}"
    left.write_bytes(b"\0" * 4096)
    live = logs / f"dupefile.{os.getpid()}"
    live.write_bytes(b"")
    (site.root / "site" / "alice").chmod(0o777)
    ftp = site.login("alice")
    ftp.storbinary("STOR new.zip", io.BytesIO(b"data"))
    ftp.quit()
    assert (logs / "dupefile").stat().st_size > 0
    assert not left.exists() and live.exists()


def test_a_prune_killed_during_a_session_leaves_its_copy_to_the_sessions_next_record(two):
    """A session that found no copy in the logs folder looks again only once
    the folder has changed; a prune's copy changes it, so a prune killed
    between two of the session's uploads leaves its copy to the second."""
    site = two
    site.config += [*TRANSFER_RIGHTS[1:], "dupe_check 7"]
    site.write_config()
    logs = site.data / "logs"
    (site.root / "site" / "alice").chmod(0o777)
    ftp = site.login("alice")
    ftp.storbinary("STOR first.zip", io.BytesIO(b"data"))
    # A folder last changed long ago, as a site's is between prunes.
    long_ago = os.stat(logs).st_mtime - 3600
    os.utime(logs, (long_ago, long_ago))
    # This upload's look finds no copy, in a folder it can trust to show
    # the next change.
    ftp.storbinary("STOR second.zip", io.BytesIO(b"data"))
    left = logs / f"dupefile.{gone_pid()}"
    left.write_bytes(b"\0" * 4096)
    ftp.storbinary("STOR third.zip", io.BytesIO(b"data"))
    assert not left.exists()
    ftp.quit()

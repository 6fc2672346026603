"""The user-file lock through real sessions: credit transfers crossing each
other from several sessions, a lock that a live process holds, and the lock
and rewrite file a killed session leaves behind."""

import fcntl
import os
import subprocess
import threading
import time

import pytest

from conftest import user_credits

START = 100000


@pytest.fixture
def pair(site):
    site.config[site.config.index("max_users 10")] = "max_users 20"
    for name, uid in (("ann", 101), ("ben", 102)):
        site.add_account(name, uid=uid, user_lines=(f"CREDITS {START}", "LOGINS 10 10"))
    site.config += ["stat_section DEFAULT /* no", "-give *", "-take *", "-msg *"]
    return site


def dead_pid():
    child = subprocess.Popen(["true"])
    child.wait()
    return child.pid


@pytest.mark.parametrize("sessions, rounds", [(1, 60), (4, 20)])
def test_crossed_gives_keep_the_total(pair, sessions, rounds):
    """ann gives 1 to ben while ben gives 2 to ann, from as many sessions
    each way at once: every transfer lands, none twice."""
    site = pair
    site.start()
    clients = [(site.login("ann"), "SITE GIVE ben 1") for _ in range(sessions)]
    clients += [(site.login("ben"), "SITE GIVE ann 2") for _ in range(sessions)]
    start = threading.Barrier(len(clients))
    replies = [[] for _ in clients]

    def run(i):
        ftp, command = clients[i]
        start.wait()
        for _ in range(rounds):
            replies[i].append(ftp.sendcmd(command))

    threads = [threading.Thread(target=run, args=(i,)) for i in range(len(clients))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for ftp, _ in clients:
        ftp.quit()
    assert site.launcher.wait_all()

    assert all(len(r) == rounds for r in replies)
    assert {line for r in replies for line in r} == {"200 Gave 1 KiB to ben.", "200 Gave 2 KiB to ann."}
    given = sessions * rounds
    assert user_credits(site, "ann") == START - given + 2 * given
    assert user_credits(site, "ben") == START - 2 * given + given
    assert "Forcing unlock" not in site.log("error.log")
    assert not list((site.data / "users").glob("*.lock"))


def test_a_live_holders_lock_is_waited_for_and_left_alone(pair):
    """Another process holds ben's lock for longer than a waiter used to
    wait: the transfer waits, the holder's lock stays his, and the transfer
    completes once he lets go."""
    site = pair
    site.start()
    ann = site.login("ann")
    lock = site.data / "users" / "ben.lock"
    fd = os.open(lock, os.O_RDWR | os.O_CREAT | os.O_EXCL, 0o644)
    fcntl.flock(fd, fcntl.LOCK_EX)
    os.write(fd, str(os.getpid()).encode())
    held = os.fstat(fd).st_ino

    done = []
    giver = threading.Thread(target=lambda: done.append(ann.sendcmd("SITE GIVE ben 5")))
    giver.start()
    # Longer than any live holder was ever given before his lock was taken.
    time.sleep(5)
    assert not done
    assert lock.stat().st_ino == held
    assert lock.read_text() == str(os.getpid())
    assert user_credits(site, "ben") == START

    os.unlink(lock)
    os.close(fd)
    giver.join()
    assert done[0].startswith("200")
    ann.quit()
    assert site.launcher.wait_all()
    assert user_credits(site, "ann") == START - 5
    assert user_credits(site, "ben") == START + 5
    assert "Forcing unlock" not in site.log("error.log")


def test_a_killed_sessions_lock_and_rewrite_file_go_at_the_next_login(pair):
    """A session killed while it rewrote ann's user file left its lock and
    its half-written file: the next login takes the lock at once and sweeps
    the file away."""
    site = pair
    users = site.data / "users"
    pid = dead_pid()
    (users / "ann.lock").write_text(str(pid))
    (users / f"ann.{pid}").write_text("USER half writ")
    site.start()
    ann = site.login("ann")
    ann.quit()
    assert site.launcher.wait_all()
    assert not (users / "ann.lock").exists()
    assert not (users / f"ann.{pid}").exists()
    log = site.log("error.log")
    assert f"Removed the lock of ann left by process {pid}, which has ended" in log
    assert "Forcing unlock" not in log


def test_a_user_file_that_cannot_be_replaced_leaves_no_rewrite_files(pair):
    """An immutable user file refuses every rewrite: each login still gets
    in, and none of them leaves its rewrite file behind."""
    site = pair
    users = site.data / "users"
    subprocess.run(["chattr", "+i", str(users / "ann")], check=True)
    try:
        site.start()
        for _ in range(3):
            site.login("ann").quit()
        assert site.launcher.wait_all()
        assert sorted(p.name for p in users.glob("ann*")) == ["ann"]
    finally:
        subprocess.run(["chattr", "-i", str(users / "ann")], check=True)

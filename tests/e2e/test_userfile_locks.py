"""The user-file lock through real sessions: credit transfers crossing each
other from several sessions, a lock that a live process holds, one whose
holder dies or gets stuck while a session waits for it, the lock and
rewrite file a killed session leaves behind, and the transfers of many
sessions of one account booked at once."""

import fcntl
import ftplib
import io
import os
import signal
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


def blocked_on(path, timeout=10):
    """Waits until a process sleeps in a flock on the file at path: the
    kernel lists such a request in /proc/locks with "->"."""
    inode = ":%d " % path.stat().st_ino
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        with open("/proc/locks") as f:
            if any("->" in line and "FLOCK" in line and inode in line for line in f):
                return
        time.sleep(0.01)
    raise TimeoutError(f"nobody waits on {path}")


HOLDER = """
import fcntl, os, sys
fd = os.open(sys.argv[1], os.O_RDWR | os.O_CREAT | os.O_EXCL, 0o644)
fcntl.flock(fd, fcntl.LOCK_EX)
os.write(fd, str(os.getpid()).encode())
print("held", flush=True)
sys.stdin.read()
"""


@pytest.mark.parametrize("end", ["killed", "stuck"])
def test_a_waiting_session_finds_out_a_holder_that_dies_or_sticks(pair, end):
    """A session waits on ben's lock, which another process holds. That
    process is killed without letting go, or its lock turns out older
    than any hold may last: the waiting session breaks the lock and the
    transfer lands, without a new command to wake it."""
    site = pair
    site.start()
    ann = site.login("ann")
    lock = site.data / "users" / "ben.lock"
    holder = subprocess.Popen(["python3", "-c", HOLDER, str(lock)], stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE, text=True)
    try:
        assert holder.stdout.readline() == "held\n"
        done = []
        giver = threading.Thread(target=lambda: done.append(ann.sendcmd("SITE GIVE ben 5")))
        giver.start()
        blocked_on(lock)
        if end == "killed":
            holder.kill()
        else:
            old = time.time() - 3600
            os.utime(lock, (old, old))
        giver.join(10)
        assert done and done[0].startswith("200")
    finally:
        holder.kill()
        holder.wait()
    ann.quit()
    assert site.launcher.wait_all()
    assert user_credits(site, "ben") == START + 5
    log = site.log("error.log")
    if end == "killed":
        assert f"Removed the lock of ben left by process {holder.pid}, which has ended" in log
    else:
        assert "Forcing unlock for ben!" in log


@pytest.fixture
def crowd(site):
    """joe with a ratio of 3 and START credits, allowed 100 sessions at once,
    and a file of 2 KiB to fetch."""
    sessions = 100
    site.config[site.config.index("max_users 10")] = f"max_users {sessions + 10}"
    home = site.root / site.add_account(
        "joe", user_lines=(f"CREDITS {START}", "RATIO 3", f"LOGINS {sessions + 10} 0 -1 -1")).lstrip("/")
    os.chown(home, 101, 300)
    site.config += ["stat_section DEFAULT /* no", "download /* *", "upload /* *"]
    (home / "f.bin").write_bytes(os.urandom(2048))
    return site, home, sessions


def user_values(site, keyword):
    for line in (site.data / "users" / "joe").read_text().splitlines():
        words = line.split()
        if words and words[0] == keyword:
            return [int(w) for w in words[1:]]
    return None


def test_many_sessions_of_one_account_book_every_transfer(crowd):
    """100 sessions of joe each fetch 2 KiB and store 3 KiB at once: every
    counter and the credits come out as if they had run one by one."""
    site, home, sessions = crowd
    site.start()
    clients = [site.login("joe") for _ in range(sessions)]
    start = threading.Barrier(sessions)
    failures = []

    def run(i):
        ftp = clients[i]
        try:
            start.wait()
            got = bytearray()
            ftp.retrbinary("RETR f.bin", got.extend)
            assert len(got) == 2048
            ftp.storbinary(f"STOR up{i}.bin", io.BytesIO(os.urandom(3072)))
            ftp.quit()
        except Exception as e:   # reported below, with the thread's session
            failures.append((i, e))

    threads = [threading.Thread(target=run, args=(i,)) for i in range(sessions)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not failures
    assert site.launcher.wait_all(30)

    # A download of 2 KiB costs 2, an upload of 3 KiB earns 3 x 3.
    assert user_credits(site, "joe") == START - 2 * sessions + 9 * sessions
    for key in ("ALLDN", "WKDN", "DAYDN", "MONTHDN"):
        assert user_values(site, key)[:2] == [sessions, 2 * sessions]
    for key in ("ALLUP", "WKUP", "DAYUP", "MONTHUP"):
        assert user_values(site, key)[:2] == [sessions, 3 * sessions]
    assert user_values(site, "TIME")[0] == sessions
    assert not list((site.data / "users").glob("joe.*"))


def test_a_session_sees_what_another_session_of_the_account_was_charged(crowd):
    """Two sessions of joe with credits for one download: once the first
    has been charged, the second, logged in before, is refused."""
    site, home, _ = crowd
    (site.data / "users" / "joe").write_text(
        (site.data / "users" / "joe").read_text().replace(f"CREDITS {START}", "CREDITS 3"))
    site.start()
    first, second = site.login("joe"), site.login("joe")
    first.retrbinary("RETR f.bin", lambda b: None)
    with pytest.raises(ftplib.error_perm, match="^550 Not enough credits"):
        second.retrbinary("RETR f.bin", lambda b: None)
    first.quit()
    second.quit()
    assert site.launcher.wait_all()
    assert user_credits(site, "joe") == 1


def test_a_session_killed_after_its_226_keeps_the_transfer_booked(crowd):
    """A download answered 226 is in the user file even when its session
    is killed at once, before it could log out."""
    site, home, _ = crowd
    site.start()
    ftp = site.login("joe")
    pid = site.launcher.wait_spawn(1)
    ftp.retrbinary("RETR f.bin", lambda b: None)
    os.kill(pid, signal.SIGKILL)
    assert site.launcher.wait_exit_pid() == (pid, -signal.SIGKILL)
    ftp.close()
    assert user_credits(site, "joe") == START - 2
    assert user_values(site, "ALLDN")[:2] == [1, 2]
    assert user_values(site, "TIME")[0] == 1


def test_a_user_file_rewritten_after_every_transfer_is_always_whole(crowd):
    """joe downloads again and again, each download rewriting his user
    file, while it is read without the lock as often as can be: every read
    finds the whole file, and every download is booked."""
    site, home, _ = crowd
    site.start()
    path = site.data / "users" / "joe"
    downloads = 150
    stop = threading.Event()
    reads, bad = [0], []

    def read_all_the_time():
        while not stop.is_set():
            try:
                text = path.read_text()
            except FileNotFoundError:
                bad.append("missing")
                continue
            reads[0] += 1
            if not (text.startswith("USER ") and "\nTIME " in text and text.endswith("\n")):
                bad.append(text)

    ftp = site.login("joe")              # the login writes the file out whole
    reader = threading.Thread(target=read_all_the_time)
    reader.start()
    try:
        for _ in range(downloads):
            ftp.retrbinary("RETR f.bin", lambda b: None)
        ftp.quit()
    finally:
        stop.set()
        reader.join()
    assert site.launcher.wait_all()
    assert bad == [] and reads[0] > downloads
    assert user_credits(site, "joe") == START - 2 * downloads
    assert user_values(site, "ALLDN")[:2] == [downloads, 2 * downloads]
    assert not list((site.data / "users").glob("joe.*"))


@pytest.mark.parametrize("mode", [0o644, 0o604])
def test_a_download_writes_its_counters_over_the_user_file_itself(crowd, mode):
    """A download changes a few digits of joe's user file and writes them
    over the file itself. A file whose mode lacks part of 0644 (but that the
    session can still read) is replaced whole instead, its mode mended and
    logged."""
    site, home, _ = crowd
    path = site.data / "users" / "joe"
    # Credits that keep their digits when charged.
    path.write_text(path.read_text().replace(f"CREDITS {START}", "CREDITS 5000"))
    site.start()
    ftp = site.login("joe")
    os.chmod(path, mode)
    before = path.stat()
    ftp.retrbinary("RETR f.bin", lambda b: None)
    after = path.stat()
    ftp.quit()
    assert site.launcher.wait_all()
    assert (after.st_ino == before.st_ino) == (mode == 0o644)
    assert after.st_mode & 0o7777 == 0o644
    assert ("Permissions on userfile" in site.log("error.log")) == (mode != 0o644)
    assert user_credits(site, "joe") == 4998
    assert user_values(site, "ALLDN")[:2] == [1, 2]


@pytest.mark.parametrize("rules, rewritten", [
    # Free and out of the statistics: the download changes nothing.
    (["freefile *.bin *", "nostats /* *"], False),
    (["nostats /* *"], True),                 # charged
    (["freefile *.bin *"], True),             # counted
])
def test_a_transfer_that_changes_nothing_leaves_the_user_file_alone(crowd, rules, rewritten):
    """A download books its charge and its statistics; one that has neither
    leaves the user file as it was, the very file, and lets go of the lock."""
    site, home, _ = crowd
    site.config += rules
    site.start()
    path = site.data / "users" / "joe"
    ftp = site.login("joe")
    before = path.stat()
    ftp.retrbinary("RETR f.bin", lambda b: None)
    after = path.stat()
    assert not (site.data / "users" / "joe.lock").exists()
    ftp.quit()
    assert site.launcher.wait_all()
    assert ((after.st_ino, after.st_mtime_ns) != (before.st_ino, before.st_mtime_ns)) == rewritten
    assert user_credits(site, "joe") == (START if "freefile *.bin *" in rules else START - 2)
    assert user_values(site, "ALLDN")[:2] == ([0, 0] if "nostats /* *" in rules else [1, 2])

"""The user-file lock through real sessions: credit transfers crossing each
other from several sessions, a lock that a live process holds, one whose
holder dies or gets stuck while a session waits for it, the lock and
rewrite file a killed session leaves behind, and the transfers of many
sessions of one account booked at once."""

import contextlib
import fcntl
import ftplib
import io
import os
import signal
import subprocess
import sys
import threading
import time
from pathlib import Path

import pytest

from conftest import TIMEOUT, dead_pid, held_by_another_account, occupied, user_credits, wait_blocked

START = 100000


@pytest.fixture
def pair(site):
    site.config[site.config.index("max_users 10")] = "max_users 20"
    for name, uid in (("ann", 101), ("ben", 102)):
        site.add_account(name, uid=uid, user_lines=(f"CREDITS {START}", "LOGINS 10 10"))
    site.config += ["stat_section DEFAULT /* no", "-give *", "-take *", "-msg *"]
    return site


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


OUTSIDE_TOOL = """
import os, sys
lock, path = sys.argv[1:3]
fd = os.open(lock, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o644)
os.write(fd, str(os.getpid()).encode())
os.close(fd)
print("held", flush=True)
sys.stdin.readline()
text = open(path).read()
with open(path + ".tool", "w") as f:
    f.write("".join(line + "\\n" for line in text.splitlines() if not line.startswith("USER ")))
    f.write("USER changed by the tool\\n")
os.rename(path + ".tool", path)
os.unlink(lock)
print("done", flush=True)
sys.stdin.read()
"""


@pytest.fixture
def boss(pair):
    pair.add_account("boss", uid=100, user_lines=("FLAGS 1",))
    pair.config += ["-deluser *", "-change *", "-changeratio *"]
    return pair


@pytest.mark.parametrize("login, command, done, keyword, value", [
    ("ann", "SITE GIVE ben 5", "200 Gave 5 KiB to ben.", "CREDITS", str(START + 5)),
    ("boss", "SITE DELUSER ben", "200 User ben deleted.", "FLAGS", "6"),
    ("boss", "SITE CHANGE ben ratio 5", "200 Done.", "RATIO", "5"),
])
def test_an_outside_tools_lock_is_waited_for_and_its_change_kept(boss, login, command, done, keyword, value):
    """A program that takes ben's lock the way outside tools do, its
    process id in the lock file and no flock, holds it for longer than a
    waiter used to wait and changes ben's file meanwhile: the command waits
    for it, leaves its lock alone, and then makes its own change on top of
    the tool's."""
    site = boss
    site.start()
    ftp = site.login(login)
    users = site.data / "users"
    lock = users / "ben.lock"
    tool = subprocess.Popen([sys.executable, "-c", OUTSIDE_TOOL, str(lock), str(users / "ben")],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        assert tool.stdout.readline() == "held\n"
        held = lock.stat().st_ino
        replies = []
        waiter = threading.Thread(target=lambda: replies.append(ftp.sendcmd(command)))
        waiter.start()
        # Longer than any live holder was ever given before his lock was taken.
        time.sleep(5)
        assert not replies
        assert lock.stat().st_ino == held
        assert lock.read_text() == str(tool.pid)

        tool.stdin.write("go\n")
        tool.stdin.flush()
        assert tool.stdout.readline() == "done\n"
        waiter.join(TIMEOUT)
        assert replies and replies[0].splitlines()[-1] == done
    finally:
        tool.kill()
        tool.wait()
    ftp.quit()
    assert site.launcher.wait_all()
    lines = (users / "ben").read_text().splitlines()
    assert "USER changed by the tool" in lines
    assert any(line.startswith(keyword + " ") and value in line.split()[1] for line in lines), lines
    assert not lock.exists()
    assert "Forcing unlock" not in site.log("error.log")


def test_a_killed_sessions_lock_and_rewrite_file_go_at_the_next_login(pair):
    """A session killed while it rewrote ann's user file left its lock and
    its half-written file: the next login breaks the lock at once, says so
    in the error log, and sweeps the file away."""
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
    assert " --> WARNING: Forcing unlock for ann! <--- " in site.log_messages("error.log")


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


@pytest.mark.parametrize("files", [("users", "ben", ""), ("groups", "testers", "group ")])
@pytest.mark.parametrize("end", ["killed", "killed-unreaped", "stuck"])
def test_a_waiting_session_finds_out_a_holder_that_dies_or_sticks(boss, files, end):
    """A session waits on the lock of ben's user file, or of the group file
    of testers, which an outside tool holds. The tool is killed without
    letting go (and its parent may not have waited for it yet: a process
    that has ended keeps its id until then), or its lock turns out older
    than any hold may last: the waiting session breaks the lock, says so in
    the error log, and its command lands, without a new command to wake
    it."""
    site = boss
    folder, name, what = files
    (site.data / "groups" / "testers").write_text("GROUP testers\nSLOTS 5 2 2 0\nGROUPNFO t\nSIMULT 0\n")
    site.config += ["-grpchange *"]
    command, done = {"users": ("SITE CHANGE ben ratio 5", "200 Done."),
                     "groups": ("SITE GRPCHANGE testers slots 7", "200 Done.")}[folder]
    site.start()
    ftp = site.login("boss")
    lock = site.data / folder / f"{name}.lock"
    tool = subprocess.Popen([sys.executable, "-c", OUTSIDE_TOOL, str(lock), str(site.data / folder / name)],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        assert tool.stdout.readline() == "held\n"
        replies = []
        waiter = threading.Thread(target=lambda: replies.append(ftp.sendcmd(command)))
        waiter.start()
        time.sleep(1)
        assert not replies
        if end == "killed":
            tool.kill()
            tool.wait()
        elif end == "killed-unreaped":
            tool.kill()
            wait_until("the tool never ended",
                       lambda: Path(f"/proc/{tool.pid}/stat").read_text().rsplit(")", 1)[1].split()[0] == "Z")
        else:
            old = time.time() - 3600
            os.utime(lock, (old, old))
        waiter.join(TIMEOUT)
        assert replies and replies[0].splitlines()[-1] == done
    finally:
        tool.kill()
        tool.wait()
    ftp.quit()
    assert site.launcher.wait_all()
    text = (site.data / folder / name).read_text()
    assert ("RATIO 5 " if folder == "users" else "SLOTS 7 ") in text
    assert f" --> WARNING: Forcing unlock for {what}{name}! <--- " in site.log_messages("error.log")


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


def held_on_the_user_files(site, mode):
    """Every user file flocked in mode by another local account."""
    users = sorted(p for p in (site.data / "users").iterdir() if not p.name.startswith("default."))
    return held_by_another_account(site, users, mode)


@pytest.mark.parametrize("mode", [fcntl.LOCK_SH, fcntl.LOCK_EX], ids=["shared", "exclusive"])
@pytest.mark.parametrize("action", ["connect", "login", "download", "change"])
def test_another_accounts_flock_on_the_user_files_stalls_nobody(crowd, mode, action):
    """Another local account holds a flock on every user file, shared or
    exclusive, for as long as it likes: a new connection still gets its
    greeting, joe still logs in, his download is still booked and a site
    operator's change of his ratio still lands, each without waiting (the
    client gives up after its usual time out). A rewrite that would have
    written over the flocked file replaces it instead."""
    site, home, _ = crowd
    site.add_account("boss", uid=100, user_lines=("FLAGS 1",))
    site.config += ["-change *", "-changeratio *"]
    path = site.data / "users" / "joe"
    # Credits that keep their digits when charged: the rewrite would go
    # over the file itself.
    path.write_text(path.read_text().replace(f"CREDITS {START}", "CREDITS 5000"))
    site.start()
    site.login("joe").quit()            # the login writes the file out whole
    assert site.launcher.wait_all()
    before = path.stat().st_ino
    first = site.login("boss" if action == "change" else "joe") if action in ("download", "change") else None
    with held_on_the_user_files(site, mode):
        if action == "connect":
            assert site.ftp().getwelcome().startswith("220")
        elif action == "login":
            site.login("joe").quit()
        elif action == "download":
            first.retrbinary("RETR f.bin", lambda b: None)
        else:
            assert first.sendcmd("SITE CHANGE joe ratio 5") == "200 Done."
    for client in site.clients:
        client.close()
    assert site.launcher.wait_all()
    if action == "download":
        assert user_credits(site, "joe") == 4998
        assert user_values(site, "ALLDN")[:2] == [1, 2]
    if action == "login":
        assert user_values(site, "TIME")[0] == 2
    if action == "change":
        assert user_values(site, "RATIO") == [5]
    if action in ("download", "change", "login"):
        assert path.stat().st_ino != before
    assert not list((site.data / "users").glob("joe.*"))


def links_traced(log, path):
    return sum(1 for line in log.read_text().splitlines() if line.startswith("link") and f'"{path}"' in line)


@contextlib.contextmanager
def traced(pid, log, path, stop_at_link=False):
    """strace attached to the daemon pid, writing its calls on path into
    log; with stop_at_link it stops the daemon (SIGSTOP) as it returns from
    its first link to path."""
    argv = ["strace", "-qq", "-o", str(log), "-p", str(pid), "-e", "trace=link,linkat,openat", "-P", path]
    if stop_at_link:
        argv += ["-e", "inject=link,linkat:signal=STOP:when=1"]
    tracer = subprocess.Popen(argv)
    try:
        deadline = time.monotonic() + TIMEOUT
        while f"TracerPid:\t{tracer.pid}\n" not in Path(f"/proc/{pid}/status").read_text():
            assert tracer.poll() is None and time.monotonic() < deadline, "strace did not attach"
            time.sleep(0.01)
        yield
    finally:
        tracer.terminate()
        tracer.wait(TIMEOUT)


def wait_until(what, done):
    deadline = time.monotonic() + TIMEOUT
    while not done():
        assert time.monotonic() < deadline, what
        time.sleep(0.01)


HOLDER = """
import os, sys
fd = os.open(sys.argv[1], os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o644)
os.write(fd, str(os.getpid()).encode())
os.close(fd)
print("held", flush=True)
sys.stdin.readline()
os.unlink(sys.argv[1])
print("let go", flush=True)
sys.stdin.read()
"""


@pytest.mark.parametrize("end", ["lets go", "killed"])
def test_a_session_waiting_on_an_outside_tools_lock_links_only_once_it_is_free(crowd, end):
    """An outside tool, which takes no turn, holds joe's lock while joe's
    download waits for it. The session looks at the lock file meanwhile but
    tries no link of its own until the tool lets go or ends; an ended tool
    leaves its file, and is found out through its process at once rather
    than at a later look."""
    site, home, _ = crowd
    site.start()
    lock_path = "/ftp-data/users/joe.lock"
    lock = site.data / "users" / "joe.lock"
    ftp = site.login("joe")
    (pid,) = occupied(site)

    def fetch(out):
        out.append(ftp.retrbinary("RETR f.bin", bytearray().extend))

    alone = site.base / "alone.log"
    with traced(pid, alone, lock_path):
        fetch([])
    wait_blocked(pid)
    booking = links_traced(alone, lock_path)
    assert booking >= 1

    tool = subprocess.Popen([sys.executable, "-c", HOLDER, str(lock)],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        assert tool.stdout.readline() == "held\n"
        done = []
        waits = site.base / "waits.log"
        with traced(pid, waits, lock_path):
            waiter = threading.Thread(target=fetch, args=(done,))
            waiter.start()
            wait_until("the session never tried the lock", lambda: "link" in waits.read_text())
            time.sleep(2)             # a hold that a waiter trying the link again and again would show
            if end == "killed":
                tool.kill()
            else:
                tool.stdin.write("\n")
                tool.stdin.flush()
                assert tool.stdout.readline() == "let go\n"
            waiter.join(TIMEOUT)
    finally:
        tool.kill()
        tool.wait()
    assert done and done[0].startswith("226")
    # The link that found the tool's lock, then the booking's own.
    assert links_traced(waits, lock_path) == booking + 1
    assert ("Forcing unlock for joe" in site.log("error.log")) == (end == "killed")
    ftp.quit()
    assert site.launcher.wait_all()


@pytest.mark.parametrize("end", ["lets go", "killed"])
def test_a_session_sleeps_until_another_session_lets_go_of_the_lock(crowd, end):
    """Session a of joe is stopped while it holds joe's lock, booking its
    download, and session b's download waits for the lock. b tries no link
    of the lock while it waits, however long the hold lasts: it sleeps until
    a lets go and then takes the lock at the first link, as a booking
    without anyone in the way does. When a is killed instead, b finds its
    lock at once, breaks it with the warning line (one link more), and
    books."""
    site, home, _ = crowd
    if end == "killed":
        site.expect_exit(-signal.SIGKILL)
    site.start()
    lock_path = "/ftp-data/users/joe.lock"
    lock = site.data / "users" / "joe.lock"
    a = site.login("joe")
    b = site.login("joe")
    a_pid, b_pid = sorted(occupied(site), key=lambda pid: occupied(site)[pid][0])

    def fetch(ftp, out):
        try:
            got = bytearray()
            out.append(ftp.retrbinary("RETR f.bin", got.extend))
        except (EOFError, OSError, ftplib.Error) as e:
            out.append(e)

    alone = site.base / "alone.log"
    with traced(b_pid, alone, lock_path):
        fetch(b, [])
    wait_blocked(b_pid)
    booking = links_traced(alone, lock_path)
    assert booking >= 1

    a_done, b_done = [], []
    waits = site.base / "waits.log"
    a_thread = threading.Thread(target=fetch, args=(a, a_done))
    b_thread = threading.Thread(target=fetch, args=(b, b_done))
    with traced(a_pid, os.devnull, lock_path, stop_at_link=True):
        a_thread.start()
        # Stopped as its link returns: once the lock names a, a holds it
        # and goes no further.
        wait_until("a never took the lock", lambda: lock.exists() and lock.read_text() == str(a_pid))
        wait_until("a never stopped",
                   lambda: Path(f"/proc/{a_pid}/stat").read_text().rsplit(")", 1)[1].split()[0] in ("t", "T"))
        with traced(b_pid, waits, lock_path):
            b_thread.start()
            # b has found the lock held once it has looked at the file.
            wait_until("b never looked at the lock", lambda: "openat" in waits.read_text())
            time.sleep(2)             # a hold that a waiter which looks again and again would see
            if end == "killed":
                os.kill(a_pid, signal.SIGKILL)
            else:
                os.kill(a_pid, signal.SIGCONT)
            b_thread.join(TIMEOUT)
    if end != "killed":
        os.kill(a_pid, signal.SIGCONT)   # the tracer's own stop may have outlasted it
    a_thread.join(TIMEOUT)
    assert b_done and b_done[0].startswith("226")
    if end == "killed":
        assert links_traced(waits, lock_path) == booking + 1
        assert " --> WARNING: Forcing unlock for joe! <--- " in site.log_messages("error.log")
    else:
        assert a_done and a_done[0].startswith("226")
        assert links_traced(waits, lock_path) == booking
        assert "Forcing unlock" not in site.log("error.log")
    b.quit()
    if end != "killed":
        a.quit()
    assert site.launcher.wait_all()
    assert user_values(site, "ALLDN")[:2] == ([2, 4] if end == "killed" else [3, 6])

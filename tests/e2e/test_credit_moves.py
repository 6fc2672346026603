"""Credits moved between accounts (SITE GIVE, SITE TAKE, the charges and
refunds of SITE NUKE and UNNUKE, the take-back of a DELE) when the data path
is full and when the daemon is killed half-way: no move creates credits, and
a move that cannot be booked says so and leaves every account as it was."""

import fcntl
import ftplib
import io
import os
import re
import shutil
import signal
import struct
import time

import pytest

from conftest import (ACCOUNT_PASSWORD, TRANSFER_RIGHTS, dead_pid, dirlog_records, fill, held_by_another_account,
                      open_to_other_accounts, small_tmpfs, started_for_gives, traced_calls, traced_listener,
                      user_credits, user_values)

NUKELOG = struct.Struct("=HHi12s12s12sHHf60s255s9s")


def nukelog_rows(site):
    path = site.data / "logs" / "nukelog"
    if not path.exists():
        return []
    text = lambda b: b.rstrip(b"\0").decode()
    return [(status, text(nukee), text(dirname))
            for status, _, _, _, _, nukee, _, _, _, _, dirname, _ in NUKELOG.iter_unpack(path.read_bytes())]


@pytest.fixture
def small_data_path(site):
    """The data path on a tmpfs of 4 MiB; the upload area stays on the big
    disk."""
    with small_tmpfs(site, site.data):
        yield site


def credit_site(site):
    # Credits whose figure changes length with the move: the user file
    # cannot be rewritten in place and needs room for a new one.
    site.add_account("alice", uid=101, home="/site", user_lines=("FLAGS 3", "CREDITS 102400", "LOGINS 10 10"))
    # bob's file takes two pages, alice's one.
    site.add_account("bob", uid=102, user_lines=("CREDITS 10", "RATIO 3", "ALLUP 5 10240 50",
                                                 *(f"IP *@10.0.{i // 200}.{i % 200}" for i in range(300))))
    site.config += ["stat_section DEFAULT /* no", "-give *", "-take *", "-nuke *", "-unnuke *",
                    "nuke /site/* *", "unnuke /site/* *", "nukedir_style NUKED-%N 2 0"]
    rel = site.root / "site" / "rel"
    rel.mkdir(parents=True)
    (rel / "a.bin").write_bytes(b"x" * (2 << 20))
    os.chown(rel / "a.bin", 102, 300)
    return site


def user_texts(site):
    return {name: (site.data / "users" / name).read_text() for name in ("alice", "bob")}


# Room for the locks the command takes (a page each) and for alice's new
# user file, not for bob's: the giver's debit is written and put back.
@pytest.mark.parametrize("command, pages, refused", [
    ("SITE GIVE bob 100", 4, "200 Could not save the account of bob."),
    ("SITE GIVE bob 100", 3, "200 Could not save the account of alice."),
    ("SITE TAKE bob 5", 2, "200 Could not save the account of bob."),
])
def test_a_move_the_full_disk_refuses_changes_nobody(small_data_path, command, pages, refused):
    site = credit_site(small_data_path)
    site.start("-n", "0")
    ftp = site.ftp()
    assert ftp.login("alice", ACCOUNT_PASSWORD).startswith("230")
    before = user_texts(site)
    fill(site.data / "filler", pages)
    assert ftp.sendcmd(command) == refused
    assert user_texts(site) == before
    ftp.quit()
    assert site.launcher.wait_all()
    assert "transferred" not in site.log("sysop.log") and "took" not in site.log("sysop.log")
    assert sorted(p.name for p in (site.data / "users").iterdir()) == ["admitted", "alice", "bob"]


def test_a_nuke_shows_and_records_only_the_charges_booked(small_data_path):
    site = credit_site(small_data_path)
    site.start("-n", "0")
    ftp = site.ftp()
    assert ftp.login("alice", ACCOUNT_PASSWORD).startswith("230")
    # Room for bob's lock and one page more, where his new file needs two.
    fill(site.data / "filler", 2)
    bob = (site.data / "users" / "bob").read_text()
    reply = ftp.sendcmd("SITE NUKE rel 2 bad")
    assert reply.endswith("200 Done.")
    # bob's row shows the 2 MiB nuked and nothing charged.
    row = [line for line in reply.splitlines() if "bob" in line]
    assert len(row) == 1 and "0.0" in row[0].split("bob", 1)[1] and "8.0" not in row[0]
    assert (site.data / "users" / "bob").read_text() == bob
    assert ("bob" not in [nukee for _, nukee, _ in nukelog_rows(site)])
    (site.data / "filler").unlink()

    # What was never charged is never refunded.
    reply = ftp.sendcmd("SITE UNNUKE rel fine")
    assert reply.endswith("200 Done.")
    ftp.quit()
    assert site.launcher.wait_all()
    assert user_credits(site, "bob") == 10
    assert user_values(site, "ALLUP", "bob")[:2] == [5, 10240]


# --- Daemons killed between the writes of a move ---

def traced_session(listener, name="alice"):
    ftp = ftplib.FTP(timeout=10)
    ftp.connect("127.0.0.1", listener.port)
    ftp.login(name, ACCOUNT_PASSWORD)
    return ftp


def give_lines(site):
    return [line for line in site.log("sysop.log").splitlines() if "transferred 1K to bob" in line]


# Killed on the rename of the receiver's file (the giver's is written):
# the next touches finish the move and log it. Killed on the removal of
# the record, its line logged: the next touches log nothing more.
@pytest.mark.parametrize("cut", ["receiver's write", "record's removal"])
def test_a_give_killed_between_its_writes_is_finished_by_the_next_touch(site, cut):
    # Figures that change length: each write is a new file and a rename.
    started_for_gives(site, 99)
    # The first connect writes the index of masks, the first login alice's
    # file in its full form; the calls of a login after them are counted.
    site.login("alice").quit()

    log = site.base / "calls.log"
    if cut == "receiver's write":
        calls = "rename"
        listener = traced_listener(site, calls, log)
        traced_session(listener).quit()
        listener.wait_exit()
        kill_at = len(traced_calls(log)) + 2
        cut_at, done = (99, 99), (99, 100)
    else:
        # A whole GIVE traced alike shows where the record's removal comes
        # among its unlinks.
        calls = "unlink,unlinkat"
        listener = traced_listener(site, calls, log)
        ftp = traced_session(listener)
        assert ftp.sendcmd("SITE GIVE bob 1").startswith("200")
        ftp.quit()
        listener.wait_exit()
        kill_at = next(i for i, line in enumerate(traced_calls(log), 1) if "creditmove." in line)
        cut_at, done = (98, 101), (98, 101)

    listener = traced_listener(site, calls, log, kill_at=kill_at)
    ftp = traced_session(listener)
    lines = len(give_lines(site))
    with pytest.raises((EOFError, ConnectionError)):
        ftp.sendcmd("SITE GIVE bob 1")
    assert listener.wait_exit() == -signal.SIGKILL
    assert (user_credits(site, "alice"), user_credits(site, "bob")) == cut_at
    assert len(list((site.data / "logs").glob("creditmove.*"))) == 1
    logged = 0 if cut == "receiver's write" else 1
    assert len(give_lines(site)) == lines + logged

    # bob's next session takes his lock from the ended giver and books
    # the credit; alice's settles her part, already written.
    for name in ("bob", "alice"):
        ftp = site.login(name)
        ftp.quit()
    assert site.launcher.wait_all()
    assert (user_credits(site, "alice"), user_credits(site, "bob")) == done
    assert not list((site.data / "logs").glob("creditmove.*"))
    # The operator finds the GIVE in the sysop log once.
    assert len(give_lines(site)) == lines + 1
    if cut == "receiver's write":
        assert "Finished a move of credits" in site.log("error.log")


# The record an earlier build left: its magic and two parts of 64 bytes
# (name, section, padding, credits before and after, the lock's device and
# inode); a siteop's GIVE has no giver's part.
OLD_MOVE_PART = struct.Struct("=24siiqqQQ")


@pytest.mark.parametrize("givers", [[], ["alice"]], ids=["a siteop's", "a user's"])
def test_a_give_an_earlier_build_left_cut_is_finished(site, givers):
    site.add_account("alice", uid=101, user_lines=("CREDITS 99",))
    site.add_account("bob", uid=102, user_lines=("CREDITS 99",))
    site.config += ["stat_section DEFAULT /* no"]
    pid = dead_pid()
    parts = b""
    for name, before, after in [(n, 100, 99) for n in givers] + [("bob", 99, 100)]:
        lock = site.data / "users" / f"{name}.lock"
        lock.write_text(str(pid))
        st = lock.stat()
        parts += OLD_MOVE_PART.pack(name.encode(), 0, 0, before, after, st.st_dev, st.st_ino)
    record = site.data / "logs" / f"creditmove.{pid}"
    record.write_bytes(b"QVMOVE1\0" + parts.ljust(2 * OLD_MOVE_PART.size, b"\0"))
    record.chmod(0o600)   # root's alone, as that build made it
    site.start("-n", "0")

    site.login("bob").quit()
    assert site.launcher.wait_all()
    assert (user_credits(site, "alice"), user_credits(site, "bob")) == (99, 100)
    assert record.exists() == bool(givers)
    site.login("alice").quit()
    assert site.launcher.wait_all()
    assert (user_credits(site, "alice"), user_credits(site, "bob")) == (99, 100)
    assert not record.exists()


# --- A nuke killed between its charges and their nuke log records ---

def nuke_site(site, big):
    """bob (ratio 3) and carol (ratio 2) uploaded rel; below the size
    threshold the folder's owner, bob, pays an "empty_nuke" of 1 MiB."""
    site.add_account("alice", uid=101, home="/site", user_lines=("LOGINS 10 10",))
    site.add_account("bob", uid=102, user_lines=("RATIO 3", "CREDITS 100000", "ALLUP 5 10240 50"))
    site.add_account("carol", uid=103, user_lines=("RATIO 2", "CREDITS 5000", "ALLUP 1 1024 8"))
    site.config += ["stat_section DEFAULT /* no", "-nuke *", "-unnuke *", "nuke /site/* *", "unnuke /site/* *",
                    f"nukedir_style NUKED-%N 3 {1000 if big else 50 << 20}", "empty_nuke 1024"]
    rel = site.root / "site" / "rel"
    rel.mkdir(parents=True)
    os.chown(rel, 102, 300)
    for name, size, uid in (("a.bin", 2 << 20, 102), ("b.bin", 1 << 20, 103)):
        (rel / name).write_bytes(b"x" * size)
        os.chown(rel / name, uid, 300)
    site.expect_exit(-signal.SIGKILL)
    site.start("-n", "0")


def nuke_count(site, name):
    return (user_values(site, "NUKE", name) or [0, 0])[1]


# Above the threshold both uploaders are charged; bob's next login writes
# his record, the UNNUKE carol's before it reads the log. Below it bob
# alone pays, and the UNNUKE writes his record.
@pytest.mark.parametrize("big, charged", [
    (True, {"bob": 100000 - 2048 * 4, "carol": 5000 - 1024 * 3}),
    (False, {"bob": 100000 - 1024 * 2, "carol": 5000}),
], ids=["above the threshold", "below it"])
def test_a_nuke_killed_before_its_records_has_them_written_by_the_next_touch(site, big, charged):
    nuke_site(site, big)
    counts = {"bob": 1, "carol": 1 if big else 0}
    # Killed on its first open of the nuke log: the charges are written.
    listener = traced_listener(site, "openat", site.base / "opens.log", kill_at=1,
                               paths=["/ftp-data/logs/nukelog"])
    ftp = traced_session(listener)
    with pytest.raises((EOFError, ConnectionError)):
        ftp.sendcmd("SITE NUKE rel 2 bad")
    assert listener.wait_exit() == -signal.SIGKILL
    assert {n: user_credits(site, n) for n in charged} == charged
    assert {n: nuke_count(site, n) for n in counts} == counts
    assert nukelog_rows(site) == []
    assert len(list((site.data / "logs").glob("creditmove.*"))) == 1

    if big:
        site.login("bob").quit()
        assert site.launcher.wait_all()
        assert nukelog_rows(site) == [(0, "bob", "/site/rel")]

    ftp = site.login("alice")
    assert ftp.sendcmd("SITE UNNUKE rel fixed").endswith("200 Done.")
    ftp.quit()
    assert site.launcher.wait_all()
    nukees = ["bob", "carol"] if big else ["bob"]
    assert sorted(nukelog_rows(site)) == [(1, n, "/site/rel") for n in nukees]
    assert {n: user_credits(site, n) for n in charged} == {"bob": 100000, "carol": 5000}
    assert {n: nuke_count(site, n) for n in counts} == {"bob": 0, "carol": 0}
    assert not list((site.data / "logs").glob("creditmove.*"))


# --- DELE killed on the way ---

A_SIZE, B_SIZE = 100 << 10, 50 << 10


def dele_site(site, owner):
    """bob (ratio 3) uploaded rel/a.bin and rel/b.bin, which the dupe file
    and rel's totals hold; a.bin then belongs to `owner`."""
    site.add_account("bob", uid=102, home="/site", user_lines=("CREDITS 1000", "RATIO 3", "LOGINS 10 10"))
    site.config += [*TRANSFER_RIGHTS, "dupe_check 7", "makedir * *", "delete * *", "dirlog * *", "-wipe *"]
    (site.root / "site").chmod(0o777)
    site.expect_exit(-signal.SIGKILL)
    site.start("-n", "0")
    ftp = site.login("bob")
    ftp.mkd("rel")
    for name, size in (("a.bin", A_SIZE), ("b.bin", B_SIZE)):
        assert ftp.storbinary(f"STOR rel/{name}", io.BytesIO(b"x" * size)).startswith("226")
    ftp.quit()
    # The session removes its record of uploads as it ends: the site is at
    # rest, for the tests that copy it, once it has.
    assert site.launcher.wait_all()
    os.chown(site.root / "site" / "rel" / "a.bin", owner, 300)
    return site


def rel_totals(site):
    return [(files, size) for path, _, files, size in dirlog_records(site) if path == "/site/rel"]


def bob_figures(site):
    return user_credits(site, "bob"), user_values(site, "ALLUP", "bob")[0]


def saved_state(site):
    """Puts back, when called, the data path and rel as they are now. The
    indexes of record files go first: a copy of the file an index describes
    is another file to it, which the next writer finds stale and rebuilds."""
    for index in site.data.rglob("*.index"):
        index.unlink()
    saved = site.base / "saved"
    places = [site.data, site.root / "site" / "rel"]
    owners = {}
    for i, place in enumerate(places):
        shutil.copytree(place, saved / str(i), symlinks=True)
        owners.update({p: (p.stat().st_uid, p.stat().st_gid) for p in place.rglob("*")})

    def put_back():
        for i, place in enumerate(places):
            shutil.rmtree(place)
            shutil.copytree(saved / str(i), place, symlinks=True)
        for p, (uid, gid) in owners.items():
            os.lchown(p, uid, gid)
    return put_back


def traced_removal(site, command, calls, kill_at=None):
    """bob's session under a tracer of `calls` that removes rel/a.bin with
    `command`; the calls it made, or with kill_at, the daemon's end."""
    log = site.base / "dele.log"
    listener = traced_listener(site, calls, log, kill_at=kill_at)
    ftp = ftplib.FTP(timeout=10)
    ftp.connect("127.0.0.1", listener.port)
    ftp.login("bob", ACCOUNT_PASSWORD)
    if kill_at is None:
        assert ftp.sendcmd(f"{command} rel/a.bin")[:3] in ("200", "250")
        ftp.quit()
        assert listener.wait_exit() == 0
        return traced_calls(log)
    # A WIPE answers before it books the totals: the reply may come.
    try:
        ftp.sendcmd(f"{command} rel/a.bin")
    except (EOFError, ConnectionError):
        pass
    assert listener.wait_exit() == -signal.SIGKILL
    return None


def kill_point(calls, i):
    """The call calls[i] as a tracer's injection counts it: its name and
    which of the calls of that name it is (from 1)."""
    name = re.match(r"\d+\s+(\w+)\(", calls[i]).group(1)
    return name, sum(1 for c in calls[:i + 1] if re.match(rf"\d+\s+{name}\(", c))


# Where the kill comes, in the same DELE traced whole: on entering (the
# call is not made) the unlink, the call after it, the call after the
# first record written after it (the directory database's).
def on_unlink(calls, unlinked):
    return unlinked


def after_unlink(calls, unlinked):
    return unlinked + 1


def after_dirlog_write(calls, unlinked):
    return next(i for i in range(unlinked, len(calls))
                if re.search(r"pwrite64\(\d+, .*, 288, \d+\) = 288", calls[i])) + 1


EARNED = 1000 + 3 * (A_SIZE + B_SIZE) // 1024


def cut_removal(site, command, kill, owner):
    """The site of dele_site, whose `command` of rel/a.bin a kill cuts where
    `kill` says; bob's credits before it."""
    site = dele_site(site, owner)
    site.login("bob").quit()
    assert site.launcher.wait_all()
    assert (bob_figures(site), rel_totals(site)) == ((EARNED, 2), [(2, A_SIZE + B_SIZE)])
    put_back = saved_state(site)
    calls = traced_removal(site, command, "unlink,unlinkat,pwrite64")
    put_back()
    unlinked = next(i for i, line in enumerate(calls) if re.search(r'unlink(at)?\(.*"[^"]*a\.bin"', line))
    name, when = kill_point(calls, kill(calls, unlinked))
    traced_removal(site, command, name, kill_at=when)
    return EARNED


@pytest.mark.parametrize("command, kill, owner, cut", [
    # What the cut left: the file there, the take-back written, the
    # folder's totals booked.
    pytest.param("DELE", on_unlink, 102, (True, True, False), id="before-the-unlink"),
    pytest.param("DELE", after_unlink, 102, (False, True, False), id="after-the-unlink"),
    # The folder's record written, the mark that says so not: counted
    # twice, the total would lose b.bin too.
    pytest.param("DELE", after_dirlog_write, 102, (False, True, True), id="after-the-dirlog-record"),
    # No user file stands for the owner: the re-upload of the name is the
    # next touch.
    pytest.param("DELE", after_unlink, 4242, (False, False, False), id="no-uploader"),
    # A WIPE takes nothing back and keeps the dupe record: an upload's dupe
    # check is the next touch.
    pytest.param("SITE WIPE", after_unlink, 102, (False, False, False), id="wipe"),
])
def test_a_removal_killed_on_the_way_is_finished_or_undone_by_the_next_touch(site, command, kill, owner, cut):
    earned = cut_removal(site, command, kill, owner)
    there, taken_back, booked = cut
    taken = 3 * A_SIZE // 1024
    assert (site.root / "site" / "rel" / "a.bin").exists() == there
    assert bob_figures(site) == ((earned - taken, 1) if taken_back else (earned, 2))
    assert rel_totals(site) == [(1, B_SIZE) if booked else (2, A_SIZE + B_SIZE)]
    assert len(list((site.data / "logs").glob("creditmove.*"))) == 1

    ftp = site.login("bob")
    if command == "SITE WIPE":
        assert rel_totals(site) == [(2, A_SIZE + B_SIZE)]
        with pytest.raises(ftplib.error_perm, match="^553"):
            ftp.storbinary("STOR rel/a.bin", io.BytesIO(b"y" * 1024))
        assert rel_totals(site) == [(1, B_SIZE)]
        assert bob_figures(site) == (earned, 2)
    elif owner != 102:
        assert rel_totals(site) == [(2, A_SIZE + B_SIZE)]
        # The dupe check of the name settles what the ended process left.
        assert ftp.storbinary("STOR rel/a.bin", io.BytesIO(b"y" * 1024)).startswith("226")
        assert rel_totals(site) == [(2, B_SIZE + 1024)]
        assert bob_figures(site) == (earned + 3, 3)
    elif there:
        # Nothing was deleted: the take-back is undone.
        assert bob_figures(site) == (earned, 2)
        assert rel_totals(site) == [(2, A_SIZE + B_SIZE)]
    else:
        assert bob_figures(site) == (earned - taken, 1)
        assert rel_totals(site) == [(1, B_SIZE)]
        # The dupe record went with the file.
        assert ftp.storbinary("STOR rel/a.bin", io.BytesIO(b"y" * 1024)).startswith("226")
    ftp.quit()
    assert not list((site.data / "logs").glob("creditmove.*"))
    # Booked once: the next touch finds nothing more to do.
    figures, totals = bob_figures(site), rel_totals(site)
    site.login("bob").quit()
    assert site.launcher.wait_all()
    assert (bob_figures(site), rel_totals(site)) == (figures, totals)


def test_a_session_that_found_no_removal_left_finds_one_cut_since(site):
    """A session looks for removals that ended processes left only when the
    logs folder changed since a look that found none. A removal cut after
    that look made its record there: the session's next dupe check finds it
    and books what it left."""
    site = dele_site(site, 102)
    put_back = saved_state(site)
    calls = traced_removal(site, "SITE WIPE", "unlink,unlinkat,pwrite64")
    put_back()
    unlinked = next(i for i, line in enumerate(calls) if re.search(r'unlink(at)?\(.*"[^"]*a\.bin"', line))
    name, when = kill_point(calls, after_unlink(calls, unlinked))

    ftp = site.login("bob")
    # A folder last changed long ago, as a site's is between removals: the
    # upload's look finds no record, and trusts the folder to show the next.
    logs = site.data / "logs"
    long_ago = os.stat(logs).st_mtime - 3600
    os.utime(logs, (long_ago, long_ago))
    assert ftp.storbinary("STOR rel/c.bin", io.BytesIO(b"c" * 1024)).startswith("226")
    traced_removal(site, "SITE WIPE", name, kill_at=when)
    assert len(list(logs.glob("creditmove.*"))) == 1
    assert rel_totals(site) == [(3, A_SIZE + B_SIZE + 1024)]
    with pytest.raises(ftplib.error_perm, match="^553"):
        ftp.storbinary("STOR rel/a.bin", io.BytesIO(b"y" * 1024))
    assert rel_totals(site) == [(2, B_SIZE + 1024)]
    assert not list(logs.glob("creditmove.*"))
    ftp.quit()


# --- An unnuke killed between marking the records and its refunds ---

def nuke_rel(site):
    ftp = site.login("alice")
    assert ftp.sendcmd("SITE NUKE rel 2 bad").endswith("200 Done.")
    ftp.quit()
    assert site.launcher.wait_all()


def unnuke_cut(site, calls, log, where, paths, traced_paths=None):
    """rel nuked and unnuked whole under a tracer (of the calls naming
    traced_paths, or paths), then nuked again and unnuked by a daemon
    killed on the call of those naming paths that where(the calls of the
    whole unnuke) tells: the credits the second nuke left."""
    nuke_rel(site)
    listener = traced_listener(site, calls, log, paths=paths if traced_paths is None else traced_paths)
    ftp = traced_session(listener)
    assert ftp.sendcmd("SITE UNNUKE rel fine").endswith("200 Done.")
    ftp.quit()
    listener.wait_exit()
    kill_at = where(traced_calls(log))

    nuke_rel(site)
    charged = {n: user_credits(site, n) for n in ("bob", "carol")}
    listener = traced_listener(site, calls, log, kill_at=kill_at, paths=paths)
    ftp = traced_session(listener)
    with pytest.raises((EOFError, ConnectionError)):
        ftp.sendcmd("SITE UNNUKE rel fixed")
    assert listener.wait_exit() == -signal.SIGKILL
    assert len(list((site.data / "logs").glob("creditmove.*"))) == 1
    return charged


# Killed on the last close of the nuke log: every record is marked.
@pytest.mark.parametrize("big, nukees", [(True, ["bob", "carol"]), (False, ["bob"])],
                         ids=["above the threshold", "below it"])
def test_an_unnuke_killed_before_its_refunds_has_them_written_by_the_next_touch(site, big, nukees):
    nuke_site(site, big)
    charged = unnuke_cut(site, "close", site.base / "closes.log", len, paths=[site.data / "logs" / "nukelog"])
    # Every record marked, nobody given his charge back yet.
    assert sorted(nukelog_rows(site)) == sorted([(1, n, "/site/rel") for n in nukees] * 2)
    assert {n: user_credits(site, n) for n in charged} == charged != {"bob": 100000, "carol": 5000}

    # Each nukee's next session takes his lock from the ended unnuke and
    # books his refund.
    for name in nukees:
        site.login(name).quit()
    assert site.launcher.wait_all()
    assert {n: user_credits(site, n) for n in charged} == {"bob": 100000, "carol": 5000}
    assert {n: nuke_count(site, n) for n in charged} == {"bob": 0, "carol": 0}
    assert not list((site.data / "logs").glob("creditmove.*"))


def first_mark(opens):
    """Which open of the nuke log follows the record of the refunds."""
    recorded = next(i for i, line in enumerate(opens) if "creditmove." in line)
    return 1 + sum(1 for line in opens[:recorded] if "logs/nukelog" in line)


def test_an_unnuke_killed_before_its_marks_is_refunded_once_by_the_next_unnuke(site):
    """Killed once its refunds are recorded, before the first record is
    marked: bob's next login gives nothing back (his record still says
    nuked), the next UNNUKE gives each charge back once."""
    nuke_site(site, True)
    charged = unnuke_cut(site, "openat", site.base / "opens.log", first_mark, ["/ftp-data/logs/nukelog"],
                         traced_paths=())
    assert sorted(nukelog_rows(site)) == [(0, "bob", "/site/rel"), (0, "carol", "/site/rel"),
                                          (1, "bob", "/site/rel"), (1, "carol", "/site/rel")]

    site.login("bob").quit()
    assert site.launcher.wait_all()
    assert {n: user_credits(site, n) for n in charged} == charged
    assert nuke_count(site, "bob") == 1

    ftp = site.login("alice")
    assert ftp.sendcmd("SITE UNNUKE rel fixed").endswith("200 Done.")
    ftp.quit()
    assert site.launcher.wait_all()
    assert {n: user_credits(site, n) for n in charged} == {"bob": 100000, "carol": 5000}
    assert {n: nuke_count(site, n) for n in charged} == {"bob": 0, "carol": 0}
    assert not list((site.data / "logs").glob("creditmove.*"))


def test_a_file_whose_dele_was_cut_before_the_unlink_is_found_undeleted_when_renamed(site):
    """Renamed by another user before its uploader's next login, the file
    would look deleted at that login; the rename settles the cut DELE
    first, while the file is still where it was."""
    site.add_account("alice", uid=101, home="/site", user_lines=("LOGINS 10 10",))
    site.config += ["rename * *"]
    earned = cut_removal(site, "DELE", on_unlink, 102)
    assert bob_figures(site) == (earned - 3 * A_SIZE // 1024, 1)
    ftp = site.login("alice")
    ftp.rename("rel/a.bin", "rel/c.bin")
    ftp.quit()
    assert site.launcher.wait_all()
    site.login("bob").quit()
    assert site.launcher.wait_all()
    assert (bob_figures(site), rel_totals(site)) == ((earned, 2), [(2, A_SIZE + B_SIZE)])
    assert not list((site.data / "logs").glob("creditmove.*"))


# --- An upload killed before it is booked ---

def upload_site(site):
    """bob (ratio 3) with rights to upload, delete and book rel; the upload
    area open to his account."""
    site.add_account("bob", uid=102, home="/site", user_lines=("CREDITS 1000", "RATIO 3", "LOGINS 10 10"))
    site.config += [*TRANSFER_RIGHTS, "makedir * *", "delete * *", "dirlog * *"]
    (site.root / "site").chmod(0o777)
    site.expect_exit(-signal.SIGKILL)
    site.start("-n", "0")
    # The first login writes bob's file in its full form.
    ftp = site.login("bob")
    ftp.mkd("rel")
    ftp.quit()
    assert site.launcher.wait_all()
    return site


def wait_until(done):
    deadline = time.monotonic() + 10
    while not done():
        assert time.monotonic() < deadline
        time.sleep(0.01)


def traced_upload(site, calls, paths, kill_at=None, earlier=False):
    """bob's STOR of rel/a.bin (A_SIZE bytes) under a tracer of `calls`
    naming `paths`; the calls it made, or with kill_at, the daemon's end.
    The data goes in two pieces, the second once the first is in the file,
    so that each is a write of its own. With earlier, the session uploads
    rel/b.bin (1 KiB) first."""
    log = site.base / "stor.log"
    listener = traced_listener(site, calls, log, kill_at=kill_at, paths=paths)
    ftp = traced_session(listener, "bob")
    if earlier:
        assert ftp.storbinary("STOR rel/b.bin", io.BytesIO(b"y" * 1024)).startswith("226")
    ftp.voidcmd("TYPE I")
    a_bin = site.root / "site" / "rel" / "a.bin"
    conn = ftp.transfercmd("STOR rel/a.bin")
    conn.sendall(b"x" * (A_SIZE // 2))
    wait_until(lambda: a_bin.exists() and a_bin.stat().st_size == A_SIZE // 2)
    try:
        conn.sendall(b"x" * (A_SIZE // 2))
    except ConnectionError:
        pass
    conn.close()
    if kill_at is None:
        assert ftp.voidresp().startswith("226")
        ftp.quit()
        assert listener.wait_exit() == 0
        return traced_calls(log)
    assert listener.wait_exit() == -signal.SIGKILL
    return None


def first_after_upload(calls, name):
    """The first call naming name after the upload's open of a.bin."""
    opened = next(i for i, c in enumerate(calls) if "a.bin" in c)
    return next(i for i, c in enumerate(calls[opened:], opened + 1) if name in c)


def booking_read(calls):
    """The first open of bob's user file after the upload's open of its file."""
    return first_after_upload(calls, "users/bob")


def record_end(calls):
    """The last upload's mark of its record as over, among the calls of the
    process that made it."""
    pid = next(c for c in reversed(calls) if '"QVIDLE' in c).split()[0]
    mine = [c for c in calls if c.split()[0] == pid]
    return max(i for i, c in enumerate(mine, 1) if '"QVIDLE' in c)


def upload_records(site):
    return list((site.data / "logs").glob("upload.*"))


# Where the kill comes: on the second write of the data, the first half
# in the file; on opening bob's user file to book the upload, every byte
# in the file; on the rename that writes
# bob's file (on entering it: not written); on opening the directory
# database, bob's file written; on marking the record over, the directory
# totals written too. The last two say what the kill had booked.
UPLOAD_CUTS = {
    "transfer": ("write", "a.bin", lambda calls: 2, False, False),
    "booking's read": ("openat", ["/ftp-data/users/bob", "/site/rel/a.bin"], booking_read, False, False),
    "user file's write": ("rename", None,
                          lambda calls: next(i for i, c in enumerate(calls, 1) if '"/ftp-data/users/bob")' in c),
                          False, False),
    "directory totals": ("openat", ["/ftp-data/logs/dirlog", "/site/rel/a.bin"],
                         lambda calls: first_after_upload(calls, "/ftp-data/logs/dirlog"), True, False),
    "record's end": ("pwrite64", None, record_end, True, True),
}


# A session's upload record stands from its first upload to its end: the
# cuts of its second upload meet the record its first one left.
@pytest.mark.parametrize("cut, earlier", [
    *((cut, False) for cut in UPLOAD_CUTS),
    ("transfer", True),
    ("booking's read", True),
    ("directory totals", True),
    ("record's end", True),
], ids=lambda v: v if isinstance(v, str) else "second upload" if v else "first upload")
def test_an_upload_killed_before_its_booking_is_booked_by_the_next_touch(site, cut, earlier):
    site = upload_site(site)
    a_bin = site.root / "site" / "rel" / "a.bin"
    calls, path, kill, credited, counted = UPLOAD_CUTS[cut]
    paths = path if isinstance(path, list) else [] if path is None else [a_bin if path == "a.bin" else path]
    # The same upload traced whole shows where the kill comes. With an
    # earlier upload, from a second run: the first leaves the site's shared
    # directory cache as the killed run finds it.
    put_back = saved_state(site)
    for _ in range(2 if earlier else 1):
        kill_at = kill(traced_upload(site, calls, paths, earlier=earlier))
        put_back()
    before = bob_figures(site)
    if earlier:
        before = (before[0] + 3, before[1] + 1)
    first = (1, 1024) if earlier else (0, 0)
    assert rel_totals(site) == [(0, 0)]
    traced_upload(site, calls, paths, kill_at=kill_at, earlier=earlier)
    size = a_bin.stat().st_size
    assert size == (A_SIZE // 2 if cut == "transfer" else A_SIZE)
    earned = 3 * size // 1024
    booked = (before[0] + earned, before[1] + 1)
    assert bob_figures(site) == (booked if credited else before)
    assert rel_totals(site) == ([(first[0] + 1, first[1] + size)] if counted else [first])
    assert len(upload_records(site)) == 1

    # bob's next login books what the file holds, once.
    site.login("bob").quit()
    site.login("bob").quit()
    assert site.launcher.wait_all()
    assert bob_figures(site) == booked
    assert ("Finished the booking" if credited else "Booked the upload") in site.log("error.log")
    assert rel_totals(site) == [(first[0] + 1, first[1] + size)]
    assert not upload_records(site)
    assert not list((site.data / "logs").glob("creditmove.*"))
    # The DELE takes back what the upload gave: no more.
    ftp = site.login("bob")
    assert ftp.delete("rel/a.bin").startswith("250")
    ftp.quit()
    assert site.launcher.wait_all()
    assert bob_figures(site) == before
    assert rel_totals(site) == [first]


def test_a_session_killed_between_uploads_leaves_nothing_to_book(site):
    """bob's session uploads a file, booked, and is killed before its next
    command: the record its upload left stands for no upload. bob's next
    login removes it and books nothing again."""
    site = upload_site(site)
    before = bob_figures(site)
    ftp = site.login("bob")
    assert ftp.storbinary("STOR rel/b.bin", io.BytesIO(b"y" * 1024)).startswith("226")
    [record] = upload_records(site)
    os.kill(int(record.name.split(".")[1]), signal.SIGKILL)
    assert site.launcher.wait_all()
    booked = (before[0] + 3, before[1] + 1)
    assert (bob_figures(site), rel_totals(site)) == (booked, [(1, 1024)])

    site.login("bob").quit()
    assert site.launcher.wait_all()
    assert not upload_records(site)
    assert (bob_figures(site), rel_totals(site)) == (booked, [(1, 1024)])
    assert "process" not in site.log("error.log")


@pytest.mark.parametrize("end", ["QUIT", "closed connection", "idle time-out", "SIGTERM"])
def test_a_session_that_ends_leaves_no_upload_record(site, end):
    """A session keeps the record of its uploads from its first one on; it
    removes it however it ends, when no upload is left in it."""
    site = upload_site(site)
    site.config += ["-misc *"]
    site.write_config()
    site.expect_exit({"idle time-out": 1, "SIGTERM": 255}.get(end, 0))
    before = bob_figures(site)
    ftp = site.login("bob")
    for name in ("b.bin", "c.bin"):
        assert ftp.storbinary(f"STOR rel/{name}", io.BytesIO(b"y" * 1024)).startswith("226")
    [record] = upload_records(site)
    if end == "QUIT":
        ftp.quit()
    elif end == "closed connection":
        ftp.close()
    elif end == "idle time-out":
        assert ftp.sendcmd("SITE IDLE 1").startswith("200")
    else:
        os.kill(int(record.name.split(".")[1]), signal.SIGTERM)
    assert site.launcher.wait_all()
    assert not upload_records(site)
    assert bob_figures(site) == (before[0] + 6, before[1] + 2)


@pytest.mark.parametrize("cut", ["transfer", "directory totals"])
def test_an_upload_an_earlier_build_left_cut_is_booked(site, cut):
    """An earlier build kept an upload's record under the name of the other
    changes' records: one such record, cut before its booking or during it,
    is still booked by the next login."""
    site = upload_site(site)
    a_bin = site.root / "site" / "rel" / "a.bin"
    calls, path, kill, credited, counted = UPLOAD_CUTS[cut]
    paths = path if isinstance(path, list) else [a_bin]
    put_back = saved_state(site)
    kill_at = kill(traced_upload(site, calls, paths))
    put_back()
    before = bob_figures(site)
    traced_upload(site, calls, paths, kill_at=kill_at)
    [record] = upload_records(site)
    record.rename(record.with_name("creditmove." + record.name.split(".")[1]))
    size = a_bin.stat().st_size

    site.login("bob").quit()
    site.login("bob").quit()
    assert site.launcher.wait_all()
    assert bob_figures(site) == (before[0] + 3 * size // 1024, before[1] + 1)
    assert rel_totals(site) == [(1, size)]
    assert not list((site.data / "logs").glob("creditmove.*"))


def test_an_upload_cut_on_its_booking_is_left_to_its_touch_by_another_taker_of_the_lock(site):
    """The kill comes as bob's upload opens his user file to book it, his
    lock taken. A session of bob logged in before then books an upload of
    its own, breaking that lock: the cut upload is not its to settle, and
    bob's next login books it."""
    site = upload_site(site)
    paths = ["/ftp-data/users/bob", "/site/rel/a.bin"]
    put_back = saved_state(site)
    kill_at = booking_read(traced_upload(site, "openat", paths))
    put_back()
    before = bob_figures(site)
    other = site.login("bob")
    traced_upload(site, "openat", paths, kill_at=kill_at)
    assert other.storbinary("STOR rel/b.bin", io.BytesIO(b"y" * 1024)).startswith("226")
    other.quit()
    assert site.launcher.wait_all()
    site.login("bob").quit()
    assert site.launcher.wait_all()
    assert bob_figures(site) == (before[0] + 3 * A_SIZE // 1024 + 3, before[1] + 2)
    assert not upload_records(site)

@pytest.mark.parametrize("owner", [65534, 0], ids=["another account's", "root's, open to all"])
@pytest.mark.parametrize("name", ["upload", "creditmove"], ids=["upload record", "earlier build's"])
def test_a_record_another_account_can_open_and_lock_stalls_no_login(site, owner, name):
    """A record of an ended process's cut upload, which another account
    made in the logs folder (or one of root's that it may open), is locked
    by that account: a login, which settles what cut uploads left, still
    answers, and the file is left as it stands."""
    site = upload_site(site)
    logs = site.data / "logs"
    open_to_other_accounts(site, logs)
    record = logs / f"{name}.{dead_pid()}"
    note = b"/site/rel/a.bin".ljust(3072, b"\0")
    record.write_bytes(struct.pack("<8siIii", b"QVMOVE2", 4, 0, 0, 0) + note)
    os.chown(record, owner, owner)
    record.chmod(0o644)
    with held_by_another_account(site, [record], fcntl.LOCK_EX):
        site.login("bob").quit()
        assert site.launcher.wait_all()
    assert record.read_bytes()[8:12] == struct.pack("<i", 4)

def test_an_upload_whose_booking_login_is_killed_too_is_booked_once(site):
    """A kill cuts bob's upload before its booking; the login that books it
    is killed in turn on opening the directory database, bob's file
    written. The next login books the totals alone: bob is credited once."""
    site = upload_site(site)
    a_bin = site.root / "site" / "rel" / "a.bin"
    before = bob_figures(site)
    traced_upload(site, "write", [a_bin], kill_at=2)
    size = a_bin.stat().st_size
    booked = (before[0] + 3 * size // 1024, before[1] + 1)

    listener = traced_listener(site, "openat", site.base / "login.log", kill_at=1,
                               paths=["/ftp-data/logs/dirlog"])
    with pytest.raises((EOFError, ConnectionError, ftplib.Error)):
        traced_session(listener, "bob")
    assert listener.wait_exit() == -signal.SIGKILL
    assert (bob_figures(site), rel_totals(site)) == (booked, [(0, 0)])
    assert len(upload_records(site)) == 1

    site.login("bob").quit()
    site.login("bob").quit()
    assert site.launcher.wait_all()
    assert (bob_figures(site), rel_totals(site)) == (booked, [(1, size)])
    assert "Finished the booking" in site.log("error.log")
    assert not upload_records(site)


# --- A record that an ended process left under the id a later one has ---

def killed_upload(site):
    """The site of upload_site, where bob's STOR of rel/a.bin was killed
    with half its data in the file; bob's figures before it."""
    site = upload_site(site)
    before = bob_figures(site)
    ftp = site.login("bob")
    ftp.voidcmd("TYPE I")
    a_bin = site.root / "site" / "rel" / "a.bin"
    conn = ftp.transfercmd("STOR rel/a.bin")
    conn.sendall(b"x" * (A_SIZE // 2))
    wait_until(lambda: a_bin.exists() and a_bin.stat().st_size == A_SIZE // 2)
    [record] = upload_records(site)
    pid = int(record.name.split(".")[1])
    os.kill(pid, signal.SIGKILL)
    wait_until(lambda: pid in site.launcher.exits)
    assert site.launcher.exits[pid] == -signal.SIGKILL
    conn.close()
    return before


@pytest.mark.parametrize("kind, planted", [
    ("upload", "before the login"),
    ("upload", "after the login"),
    ("removal", "before the login"),
    ("removal", "after the login"),
])
def test_a_record_left_under_the_id_of_a_later_session_is_settled_once(site, kind, planted):
    """A killed process's record bears its id, which a later session may
    get. That session did not make it: its looks settle it as any ended
    process's, and its own first record of the kind does not drop it. Each
    record is moved to the live session's name, as a reuse of the id would
    have left it."""
    if kind == "upload":
        before = killed_upload(site)
        [record] = upload_records(site)
    else:
        # A DELE of a file that no account's file stands for, cut after the
        # unlink: the totals and the dupe record wait for its settling.
        earned = cut_removal(site, "DELE", after_unlink, 4242)
        [record] = (site.data / "logs").glob("creditmove.*")
    # Kept aside meanwhile under a name no process looks at.
    kept = record.with_name("kept")
    record.rename(kept)
    n = len(site.launcher.pids) + 1
    ftp = site.ftp()
    pid = site.launcher.wait_spawn(n)
    reused = record.with_name(f"{record.name.split('.')[0]}.{pid}")
    if planted == "before the login":
        kept.rename(reused)
    assert ftp.login("bob", ACCOUNT_PASSWORD).startswith("230")
    if planted == "after the login":
        kept.rename(reused)
    if kind == "upload":
        # Its first upload makes the session's record of uploads.
        assert ftp.storbinary("STOR rel/c.bin", io.BytesIO(b"y" * 1024)).startswith("226")
    else:
        if planted == "after the login":
            # A removal of its own would need the record's name: refused
            # while the ended process's stands, which it must not drop.
            with pytest.raises(ftplib.error_perm, match="^550"):
                ftp.delete("rel/b.bin")
            assert reused.exists() and (site.root / "site" / "rel" / "b.bin").exists()
        # The dupe check of the name settles the removal: the dupe record
        # went with the file.
        assert ftp.storbinary("STOR rel/a.bin", io.BytesIO(b"y" * 1024)).startswith("226")
        assert rel_totals(site) == [(2, B_SIZE + 1024)]
        assert not reused.exists()
    ftp.quit()
    site.login("bob").quit()
    assert site.launcher.wait_all()
    assert not upload_records(site) and not list((site.data / "logs").glob("creditmove.*"))
    if kind == "upload":
        # Booked once: half of a.bin and c.bin; the DELE takes a.bin's back.
        assert bob_figures(site) == (before[0] + 3 * A_SIZE // 2048 + 3, before[1] + 2)
        ftp = site.login("bob")
        assert ftp.delete("rel/a.bin").startswith("250")
        ftp.quit()
        assert site.launcher.wait_all()
        assert bob_figures(site) == (before[0] + 3, before[1] + 1)
    else:
        assert bob_figures(site) == (earned + 3, 3)
        assert rel_totals(site) == [(2, B_SIZE + 1024)]

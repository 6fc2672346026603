"""Credits moved between accounts (SITE GIVE, SITE TAKE, the charges and
refunds of SITE NUKE and UNNUKE) when the data path is full and when the
daemon is killed half-way: no move creates credits, and a move that cannot
be booked says so and leaves every account as it was."""

import ftplib
import os
import signal
import struct

import pytest

from conftest import (ACCOUNT_PASSWORD, fill, small_tmpfs, started_for_gives, traced_calls, traced_listener,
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

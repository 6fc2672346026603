"""The dupe file's prune as the clients and the file see it: it runs beside
the sessions, which go on uploading and deleting meanwhile, and leaves the
file holding what it held but the records older than the check's days and
the deleted ones, with its index current. A prune is drawn by chance with a
record (five in 5000), so the tests add records with SITE PREDUPE until the
file is replaced."""

import ftplib
import io
import os
import signal
import threading
import time
from pathlib import Path

import pytest

from conftest import (DUPE, TIMEOUT, TRANSFER_RIGHTS, index_is_whole_and_current, make_home, put_file,
                      stor_verdict, while_stopped)

DAY = 86400
# Records added before giving up: no prune in this many draws is as likely
# as none in e^-40.
PREDUPES_MAX = 40000


def record(name, when):
    return DUPE.pack(name.encode(), when, b"hand", 0)


def records(path):
    data = path.read_bytes()
    assert len(data) % DUPE.size == 0
    return [data[i:i + DUPE.size] for i in range(0, len(data), DUPE.size)]


def name_of(rec):
    return DUPE.unpack(rec)[0].rstrip(b"\0").decode()


def time_of(rec):
    return DUPE.unpack(rec)[1]


@pytest.fixture
def uploader(site):
    # Several sessions at once: the uploaders and the one that draws the prune.
    home = make_home(site, user_lines=("RATIO 0", "LOGINS 10 10"))
    site.config += TRANSFER_RIGHTS + ["dupe_check 7", "delete /site/* *", "-predupe *"]
    return site, home


def lay_out(site, live, old=0, deleted=0):
    """A dupe file of `old` records from 30 days ago with `deleted` ones among
    them, then the names in `live` from a day ago on, in time order; its
    records."""
    now = int(time.time())
    recs = [record(f"old-{i}.zip", now - 30 * DAY) for i in range(old)]
    for i in range(deleted):
        recs.insert(i * (old // max(deleted, 1)), record(f"gone-{i}.zip", 0))
    recs += [record(name, now - DAY + i // 100) for i, name in enumerate(live)]
    path = site.data / "logs" / "dupefile"
    path.write_bytes(b"".join(recs))
    return recs


def predupe_until_replaced(site, ftp):
    """SITE PREDUPE of new names until the dupe file is another; the names."""
    path = site.data / "logs" / "dupefile"
    first = path.stat().st_ino
    names = []
    while path.stat().st_ino == first:
        assert len(names) < PREDUPES_MAX, "no prune drawn"
        names.append(f"pre-{len(names)}.zip")
        assert ftp.sendcmd(f"SITE PREDUPE /site/joe/{names[-1]}").startswith("200")
    return names


def wait_prunes_done(site):
    """Waits for the site's daemons to end, then for the prunes they started,
    which live on as processes rooted in the site."""
    for client in site.clients:
        try:
            client.close()
        except OSError:
            pass
    assert site.launcher.wait_all(TIMEOUT)
    deadline = time.monotonic() + 60

    def in_site():
        pids = []
        for entry in Path("/proc").iterdir():
            try:
                if entry.name.isdigit() and os.readlink(entry / "root") == str(site.root):
                    pids.append(int(entry.name))
            except OSError:
                pass                    # ended meanwhile
        return pids

    while in_site():
        assert time.monotonic() < deadline, f"prunes still running: {in_site()}"
        time.sleep(0.05)


def test_prune_keeps_the_live_records_in_order(uploader):
    """Records older than the check's days and deleted ones go; the others
    stay byte for byte and in order, the old file stays as dupefile.old, and
    the index is current."""
    site, _home = uploader
    laid = lay_out(site, [f"live-{i}.zip" for i in range(3000)], old=3000, deleted=30)
    site.start("-n", "0")
    ftp = site.login("joe")
    names = predupe_until_replaced(site, ftp)
    ftp.quit()
    wait_prunes_done(site)

    path = site.data / "logs" / "dupefile"
    now = records(path)
    assert now[:3000] == laid[-3000:]
    assert [name_of(r) for r in now] == [f"live-{i}.zip" for i in range(3000)] + names
    assert all(time_of(r) != 0 for r in now)
    # The last prune's file is the old one less what it drops, byte for byte;
    # what follows came after it.
    old = records(path.with_name("dupefile.old"))
    pruned = [r for r in old if time_of(r) > int(time.time()) - 7 * DAY]
    assert len(pruned) < len(old) and now[:len(pruned)] == pruned
    assert index_is_whole_and_current(path)
    assert {n: stor_verdict(site, n) for n in ("live-7.zip", names[-1], "old-7.zip", "gone-3.zip")} == {
        "live-7.zip": 553, names[-1]: 553, "old-7.zip": 226, "gone-3.zip": 226}
    assert index_is_whole_and_current(path)


WORKERS = 3
EACH = 2000


def test_uploads_and_deletes_during_a_prune_lose_nothing(uploader):
    """Sessions upload new files and delete files recorded before the prune
    began while it copies the file: after it, every upload kept has its live
    record, no deleted one has, and nothing older than the check's days is
    left."""
    site, home = uploader
    # Big enough that the copy takes a while: a window for the sessions.
    before = [f"w{k}-before-{i}.bin" for k in range(WORKERS) for i in range(EACH)]
    lay_out(site, before + [f"live-{i}.zip" for i in range(60000)], old=60000, deleted=500)
    for name in before:
        put_file(home, name, b"x")
    site.start("-n", "0")

    stop = threading.Event()
    kept, deleted, errors = set(), set(), []

    def work(k):
        try:
            ftp = site.login("joe")
            for i in range(EACH):
                if stop.is_set():
                    break
                name = f"w{k}-during-{i}.bin"
                assert ftp.storbinary(f"STOR {name}", io.BytesIO(b"y")).startswith("226")
                # Every other upload goes again; so do the files recorded
                # before, whose records the prune copies.
                if i % 2:
                    assert ftp.delete(name).startswith("250")
                    deleted.add(name)
                else:
                    kept.add(name)
                assert ftp.delete(f"w{k}-before-{i}.bin").startswith("250")
                deleted.add(f"w{k}-before-{i}.bin")
            ftp.quit()
        except Exception as e:           # reported below, in the test's thread
            errors.append(e)

    threads = [threading.Thread(target=work, args=(k,)) for k in range(WORKERS)]
    for t in threads:
        t.start()
    ftp = site.login("joe")
    predupes = predupe_until_replaced(site, ftp)
    ftp.quit()
    stop.set()
    for t in threads:
        t.join(TIMEOUT * 6)
    assert not errors
    wait_prunes_done(site)

    path = site.data / "logs" / "dupefile"
    now = records(path)
    live = [name_of(r) for r in now if time_of(r) != 0]
    assert len(live) == len(set(live))
    undeleted_before = {n for n in before if n not in deleted}
    assert set(live) == kept | undeleted_before | set(predupes) | {f"live-{i}.zip" for i in range(60000)}
    # Deleted records may stay, deleted, when the deletion came during the
    # copy; records of other names that were dropped do not.
    assert {name_of(r) for r in now if time_of(r) == 0} <= deleted
    assert not any(name_of(r).startswith(("old-", "gone-")) for r in now)
    assert index_is_whole_and_current(path)
    sample_kept, sample_deleted = sorted(kept)[0], sorted(deleted)[0]
    (home / sample_kept).unlink()
    assert {n: stor_verdict(site, n) for n in (sample_kept, sample_deleted)} == {sample_kept: 553, sample_deleted: 226}


def test_a_killed_prune_leaves_a_whole_file_and_the_next_one_clears_up(uploader):
    """A prune killed at its copy leaves the dupe file as it was, which
    sessions go on using; the next prune removes what the killed one left."""
    site, _home = uploader
    site.config += ["-undupe *"]
    lay_out(site, [f"live-{i}.zip" for i in range(60000)], old=60000)
    site.start("-n", "0")
    logs = site.data / "logs"

    def copies():
        return [p for p in logs.iterdir() if p.name.startswith("dupefile.") and p.name[9:].split(".")[0].isdigit()]

    ftp = site.login("joe")
    names = []
    killed = None
    while killed is None:
        assert len(names) < PREDUPES_MAX, "no prune drawn"
        names.append(f"pre-{len(names)}.zip")
        assert ftp.sendcmd(f"SITE PREDUPE /site/joe/{names[-1]}").startswith("200")
        for copy in copies():
            killed = int(copy.name[9:].split(".")[0])
            try:
                os.kill(killed, signal.SIGKILL)
            except ProcessLookupError:
                pass                    # done already: the next prune clears nothing
            break
    # The sessions go on with the file, whichever one the name gives.
    for i in range(20):
        names.append(f"after-{i}.zip")
        assert ftp.sendcmd(f"SITE PREDUPE /site/joe/{names[-1]}").startswith("200")
    ftp.quit()
    wait_prunes_done(site)
    live = [name_of(r) for r in records(logs / "dupefile") if time_of(r) != 0]
    assert live == [f"live-{i}.zip" for i in range(60000)] + names or \
        live == [f"old-{i}.zip" for i in range(60000)] + [f"live-{i}.zip" for i in range(60000)] + names

    # What the killed prune left is swept once its id is free, which it is
    # when the process that took it over has reaped it.
    deadline = time.monotonic() + 60
    while os.path.exists(f"/proc/{killed}"):
        assert time.monotonic() < deadline, f"prune {killed} not reaped"
        time.sleep(0.05)
    site.start("-n", "0")
    ftp = site.login("joe")
    # Something for the next prune to drop, had the killed one finished.
    assert ftp.sendcmd("SITE UNDUPE live-0.zip").startswith("200")
    predupe_until_replaced(site, ftp)
    ftp.quit()
    wait_prunes_done(site)
    assert not any(p.name.split(".")[1] == str(killed) for p in logs.iterdir() if p.name.count(".") >= 1)
    assert index_is_whole_and_current(logs / "dupefile")


def test_a_check_meeting_a_prunes_copy_put_in_place_after_its_look_still_finds_the_name(uploader):
    """A STOR's check has looked at the dupe file, whose index it finds
    current, and a prune puts its copy in place before the check reads a
    record the index names: the copy lacks the deleted records, so its
    records are not where the index says. The name is still found, and the
    upload refused."""
    site, home = uploader
    # The name lies behind more records than a session's copy in memory
    # holds, and after deleted ones that the prune drops.
    lay_out(site, ["dup.zip"] + [f"fill-{i}.zip" for i in range(1900)], deleted=50)
    site.start("-n", "0")
    ftp = site.login("joe")
    pid = site.launcher.wait_spawn(1)
    # The session's copy of the newest records, and an index made current.
    assert ftp.storbinary("STOR first.bin", io.BytesIO(b"first")).startswith("226")
    path = site.data / "logs" / "dupefile"

    def prune():
        fresh = path.with_name(f"dupefile.{os.getpid()}")
        fresh.write_bytes(b"".join(r for r in records(path) if time_of(r) != 0))
        os.rename(fresh, path)

    answer = []

    def upload():
        try:
            answer.append(ftp.storbinary("STOR dup.zip", io.BytesIO(b"again")))
        except ftplib.error_perm as refused:
            answer.append(str(refused))

    worker = threading.Thread(target=upload)
    while_stopped(pid, ["stat", "newfstatat", "statx", "open", "openat"], [site.datapath + "/logs/dupefile"],
                  worker.start, prune)
    worker.join(TIMEOUT)
    assert answer and answer[0].startswith("553"), answer
    assert [name_of(r) for r in records(path)][:2] == ["dup.zip", "fill-0.zip"]
    ftp.quit()

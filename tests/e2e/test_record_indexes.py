"""The indexes beside the dupe file and the directory database, seen from
the client's side: STOR's dupe verdicts and MKD's record of a folder stay
the ones the files themselves give after hand edits of the files, after a
damaged or missing index, and after daemons killed while they write it."""

import ftplib
import io
import os
import signal
import struct
import time

import pytest

from conftest import (ACCOUNT_PASSWORD, DUPE, TRANSFER_RIGHTS, UPLOADER_GID, UPLOADER_UID,
                      index_is_whole_and_current, make_home, put_file, remove_ipc, stor_verdict)

# dirlog_record: status, padding, time, uploader, group, files, padding, bytes, path, padding.
DIRLOG = struct.Struct("=HHiHHHHQ255s9x")
assert DIRLOG.size == 288


def dupe_record(name, when=None):
    return DUPE.pack(name.encode(), int(time.time()) if when is None else when, b"hand", 0)


def dirlog_record(path, uploader=0):
    return DIRLOG.pack(0, 0, 5, uploader, 0, 0, 0, 0, path.encode())


def later_tick():
    """Waits past the file system's timestamp granularity, so that a hand
    edit gets a time other than the daemon's last write: an edit in place
    within the same tick is not seen (the one hole the indexes leave)."""
    time.sleep(0.05)


def forget_shared_cache(site):
    """Ends the site's sessions and drops its shared memory, so that the
    next look-ups of the directory database are not answered from the
    shared cache of record offsets but from the file and its index."""
    for client in site.clients:
        try:
            client.close()
        except OSError:
            pass
    site.launcher.wait_all()
    remove_ipc(site.ipc_key)


# --- The dupe file ---

@pytest.fixture
def uploader(site):
    home = make_home(site)
    site.config += TRANSFER_RIGHTS + ["dupe_check 7", "-undupe *", "delete /site/* *", "rename /site/* *"]
    return site, home


def dupes_path(site):
    return site.data / "logs" / "dupefile"


def append_dupe(site, _ftp, record):
    with open(dupes_path(site), "ab") as f:
        f.write(record)


def rename_dupe_in_place(site, _ftp, number, name):
    with open(dupes_path(site), "r+b") as f:
        f.seek(number * DUPE.size)
        f.write(name.encode().ljust(256, b"\0"))


def drop_dupe(site, _ftp, name):
    path = dupes_path(site)
    data = path.read_bytes()
    kept = [data[i:i + DUPE.size] for i in range(0, len(data), DUPE.size)
            if data[i:i + 256].rstrip(b"\0") != name.encode()]
    path.write_bytes(b"".join(kept))


def replace_dupes(site, _ftp, *names):
    """A new file put in place by rename, as pruning does."""
    fresh = dupes_path(site).with_name("dupefile.new-by-hand")
    fresh.write_bytes(b"".join(dupe_record(n) for n in names))
    os.rename(fresh, dupes_path(site))


def spoil_index(site, _ftp, how):
    index = dupes_path(site).with_name("dupefile.index")
    if how == "deleted":
        index.unlink()
    elif how == "junk":
        index.write_bytes(os.urandom(index.stat().st_size))
    else:
        index.write_bytes(index.read_bytes()[:index.stat().st_size // 2])


def site_command(_site, ftp, line):
    ftp.sendcmd(line)


def dele_recorded_by_hand(site, ftp, name):
    """DELE of a file whose record was put in the dupe file by hand, which
    the index has yet to learn of."""
    append_dupe(site, ftp, dupe_record(name))
    put_file(site.root / "site" / "joe", name, b"data")
    ftp.delete(name)


def upload_and_rename(site, ftp, old, new):
    """An upload renamed; the file then goes by hand, so that a STOR of
    either name is a new file's, which the dupe check judges."""
    assert ftp.storbinary(f"STOR {old}", io.BytesIO(b"x")).startswith("226")
    ftp.rename(old, new)
    (site.root / "site" / "joe" / new).unlink()


@pytest.mark.parametrize("config, edit, args, verdicts", [
    pytest.param([], append_dupe, (dupe_record("hand.zip"),), {"hand.zip": 553, "other.zip": 226},
                 id="record-appended-by-hand"),
    pytest.param([], rename_dupe_in_place, (1, "moved.zip"), {"moved.zip": 553, "b.zip": 226, "c.zip": 553},
                 id="name-changed-in-place-by-hand"),
    pytest.param([], drop_dupe, ("b.zip",), {"b.zip": 226, "c.zip": 553}, id="record-removed-by-hand"),
    pytest.param([], replace_dupes, ("fresh.zip",), {"fresh.zip": 553, "a.zip": 226},
                 id="file-replaced-by-rename"),
    # The scan stops at the first record older than the check's days, even
    # one out of time order: the answers stay the scan's.
    pytest.param([], append_dupe, (dupe_record("old.zip", when=int(time.time()) - 30 * 86400),),
                 {"a.zip": 226, "old.zip": 226}, id="old-record-appended-out-of-order"),
    pytest.param([], spoil_index, ("deleted",), {"a.zip": 553, "new.zip": 226}, id="index-deleted"),
    pytest.param([], spoil_index, ("junk",), {"a.zip": 553, "new.zip": 226}, id="index-of-junk"),
    pytest.param([], spoil_index, ("cut",), {"c.zip": 553, "new.zip": 226}, id="index-cut-short"),
    pytest.param(["dupe_check 7 yes"], None, (), {"A.ZIP": 553, "first.BIN": 553, "new.zip": 226},
                 id="names-without-case"),
    pytest.param([], site_command, ("SITE UNDUPE b.*",), {"b.zip": 226, "a.zip": 553}, id="undupe"),
    pytest.param([], site_command, ("DELE first.bin",), {"first.bin": 226, "a.zip": 553}, id="dele"),
    pytest.param([], dele_recorded_by_hand, ("hand.zip",), {"hand.zip": 226, "a.zip": 553},
                 id="dele-of-a-record-added-by-hand"),
    pytest.param([], upload_and_rename, ("r.zip", "s.zip"), {"r.zip": 226, "s.zip": 553, "b.zip": 553},
                 id="rename"),
    pytest.param(["dupe_check 7 yes"], upload_and_rename, ("r.zip", "s.zip"), {"R.ZIP": 226, "S.zip": 553},
                 id="rename-names-without-case"),
])
def test_dupe_verdicts_follow_the_file(uploader, config, edit, args, verdicts):
    site, home = uploader
    # The first "dupe_check" entry counts.
    site.config[:0] = config
    dupes_path(site).write_bytes(b"".join(dupe_record(n) for n in ("a.zip", "b.zip", "c.zip")))
    site.start("-n", "0")
    ftp = site.ftp()
    ftp.login("joe", ACCOUNT_PASSWORD)
    # The session's checks and its own record make the index current.
    assert ftp.storbinary("STOR first.bin", io.BytesIO(b"x")).startswith("226")
    assert index_is_whole_and_current(dupes_path(site))
    if edit:
        later_tick()
        edit(site, ftp, *args)
    ftp.quit()
    assert {name: stor_verdict(site, name) for name in verdicts} == verdicts
    # Whatever was found stale or spoilt has been made right again.
    assert index_is_whole_and_current(dupes_path(site))


# --- The directory database ---

DIRLOG_RIGHTS = ["makedir * *", "delete * *", "rename * *", "filemove * *", "dirlog * *"]


@pytest.fixture
def maker(site):
    """joe's root is the whole /site, which he owns."""
    site.add_account("joe", uid=UPLOADER_UID, gid=UPLOADER_GID, home="/site")
    os.chown(site.root / "site", UPLOADER_UID, UPLOADER_GID)
    site.config += DIRLOG_RIGHTS
    return site


def dirlog_path(site):
    return site.data / "logs" / "dirlog"


def dirlog_rows(site):
    """(path, uploader) of each record, in file order."""
    data = dirlog_path(site).read_bytes()
    rows = []
    for i in range(len(data) // DIRLOG.size):
        fields = DIRLOG.unpack_from(data, i * DIRLOG.size)
        rows.append((fields[8].rstrip(b"\0").decode(), fields[3]))
    return rows


def append_dirlog(site, _ftp, path):
    with open(dirlog_path(site), "ab") as f:
        f.write(dirlog_record(path))


def rename_dirlog_in_place(site, _ftp, number, path):
    with open(dirlog_path(site), "r+b") as f:
        f.seek(number * DIRLOG.size + 24)
        f.write(path.encode().ljust(255, b"\0"))


def drop_dirlog(site, _ftp, path):
    rows = [r for r in dirlog_rows(site) if r[0] != path]
    dirlog_path(site).write_bytes(b"".join(dirlog_record(p, u) for p, u in rows))


def spoil_dirlog_index(site, _ftp, how):
    index = dirlog_path(site).with_name("dirlog.index")
    if how == "deleted":
        index.unlink()
    else:
        index.write_bytes(os.urandom(index.stat().st_size))


def rename_and_remove(_site, ftp, old, new):
    ftp.mkd(old)
    ftp.rename(old, new)
    ftp.rmd(new)


J = UPLOADER_UID


@pytest.mark.parametrize("edit, args, made, rows", [
    # A folder with a record replaces it rather than adding a second.
    pytest.param(append_dirlog, ("/site/hand",), "/hand",
                 [("/site/d1", 0), ("/site/d2", 0), ("/site/first", J), ("/site/hand", J)],
                 id="record-appended-by-hand"),
    pytest.param(rename_dirlog_in_place, (1, "/site/moved"), "/moved",
                 [("/site/d1", 0), ("/site/moved", J), ("/site/first", J)], id="path-changed-in-place-by-hand"),
    pytest.param(rename_dirlog_in_place, (1, "/site/moved"), "/d2",
                 [("/site/d1", 0), ("/site/moved", 0), ("/site/first", J), ("/site/d2", J)],
                 id="old-path-of-a-record-changed-by-hand"),
    pytest.param(drop_dirlog, ("/site/d1",), "/d1",
                 [("/site/d2", 0), ("/site/first", J), ("/site/d1", J)], id="record-removed-by-hand"),
    pytest.param(spoil_dirlog_index, ("deleted",), "/d2",
                 [("/site/d1", 0), ("/site/d2", J), ("/site/first", J)], id="index-deleted"),
    pytest.param(spoil_dirlog_index, ("junk",), "/d1",
                 [("/site/d1", J), ("/site/d2", 0), ("/site/first", J)], id="index-of-junk"),
    # The renamed record is found under its new path once the shared
    # cache has forgotten it.
    pytest.param(rename_and_remove, ("/a", "/b"), "/b",
                 [("/site/d1", 0), ("/site/d2", 0), ("/site/first", J), ("/site/b", J)], id="folder-renamed"),
])
def test_mkd_finds_the_record_the_file_holds(maker, edit, args, made, rows):
    site = maker
    dirlog_path(site).write_bytes(dirlog_record("/site/d1") + dirlog_record("/site/d2"))
    site.start("-n", "0")
    ftp = site.login()
    ftp.mkd("/first")
    assert index_is_whole_and_current(dirlog_path(site))
    later_tick()
    edit(site, ftp, *args)
    forget_shared_cache(site)
    ftp = site.login()
    ftp.mkd(made)
    ftp.quit()
    assert dirlog_rows(site) == rows
    assert index_is_whole_and_current(dirlog_path(site))


# --- Daemons killed while they write ---

def killing_listener(site, n):
    """A listener of the site whose daemons get SIGKILL on entering their
    n-th pwrite (strace's fault injection): every point between the writes
    of a rebuilt index, of the data file, of a slot and of the header."""
    argv = ["strace", "-qq", "-f", "-o", "/dev/null", "-e", "trace=pwrite64",
            "-e", f"inject=pwrite64:signal=KILL:when={n}", str(site.bin), "-r", str(site.config_path), "-n", "0"]
    # The leak checker of a sanitized build cannot work under a tracer; the
    # other checks still do.
    options = ":".join(filter(None, [os.environ.get("ASAN_OPTIONS"), "detect_leaks=0"]))
    return site.launch(argv, env={"ASAN_OPTIONS": options})


def session(site, launcher):
    ftp = site.track(ftplib.FTP(timeout=10))
    ftp.connect("127.0.0.1", launcher.port)
    ftp.login("joe", ACCOUNT_PASSWORD)
    return ftp


def dupe_records(site):
    data = dupes_path(site).read_bytes()
    return [DUPE.unpack_from(data, i) for i in range(0, len(data) - DUPE.size + 1, DUPE.size)]


def scan_verdict(site, name):
    """STOR's verdict on the name as the dupe file itself gives it: newest
    first, deleted records passed over, the first one older than the
    check's days ending the search."""
    cutoff = int(time.time()) - 7 * 86400
    for stored, when, _, _ in reversed(dupe_records(site)):
        if when == 0:
            continue
        if when < cutoff:
            return 226
        if stored.rstrip(b"\0").decode() == name:
            return 553
    return 226


def killed_or_done(site, launcher, operation):
    """Runs the operation on a session of the listener: True when the
    daemon was killed on the way, False when the operation went through."""
    ftp = session(site, launcher)
    try:
        operation(ftp)
    except (EOFError, ConnectionError, ftplib.error_temp):
        launcher.wait_exit()
        return True
    ftp.quit()
    launcher.wait_exit()
    return False


def stor_and_rename(n):
    def operation(ftp):
        ftp.storbinary(f"STOR up-{n}.zip", io.BytesIO(b"data"))
        ftp.rename(f"up-{n}.zip", f"renamed-{n}.zip")
    return operation


def test_dupe_answers_survive_a_kill_at_every_write(uploader):
    site, home = uploader
    site.expect_exit(-signal.SIGKILL)
    dupes_path(site).write_bytes(b"".join(dupe_record(f"rec-{i}.zip") for i in range(1000)))
    site.config += ["rename * *"]
    site.start("-n", "0")
    points = 0
    for n in range(1, 40):
        # A record added by hand makes the index stale: the daemon rebuilds
        # it before its own writes.
        append_dupe(site, None, dupe_record(f"hand-{n}.zip"))
        if not killed_or_done(site, killing_listener(site, n), stor_and_rename(n)):
            break
        points += 1
        for name in (f"up-{n}.zip", f"renamed-{n}.zip", f"hand-{n}.zip", "rec-999.zip", f"new-{n}.zip"):
            if (home / name).exists():
                (home / name).unlink()
            expected = scan_verdict(site, name)
            assert stor_verdict(site, name) == expected, name
    else:
        pytest.fail("the operation was killed at every write")
    # The rebuild, the record, its slot and header, the rename's.
    assert points >= 6
    assert index_is_whole_and_current(dupes_path(site))


def test_dirlog_answers_survive_a_kill_at_every_write(maker):
    site = maker
    site.expect_exit(-signal.SIGKILL)
    dirlog_path(site).write_bytes(b"".join(dirlog_record(f"/site/rec-{i}") for i in range(1000)))
    site.start("-n", "0")
    points = 0

    def make_and_rename(n):
        def operation(ftp):
            ftp.mkd(f"/made-{n}")
            ftp.rename(f"/made-{n}", f"/moved-{n}")
        return operation

    for n in range(1, 40):
        append_dirlog(site, None, f"/site/hand-{n}")
        if not killed_or_done(site, killing_listener(site, n), make_and_rename(n)):
            break
        points += 1
        # Each path with a record is renewed in place, one without gets
        # one appended.
        for path in (f"/made-{n}", f"/moved-{n}", f"/hand-{n}", "/rec-999"):
            if (site.root / "site" / path.lstrip("/")).exists():
                os.rmdir(site.root / "site" / path.lstrip("/"))
            before = dirlog_rows(site)
            # Not the shared cache of record offsets: the file and its index.
            remove_ipc(site.ipc_key)
            ftp = site.login()
            ftp.mkd(path)
            ftp.quit()
            site.launcher.wait_exit()
            full = "/site" + path
            had = [i for i, row in enumerate(before) if row[0] == full]
            expected = list(before)
            if had:
                expected[had[-1]] = (full, J)
            else:
                expected.append((full, J))
            assert dirlog_rows(site) == expected, path
    else:
        pytest.fail("the operation was killed at every write")
    assert points >= 6
    assert index_is_whole_and_current(dirlog_path(site))

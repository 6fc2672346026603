"""Creating, deleting and renaming with real clients, the check programs
that may refuse them, the take-back of a deleted upload, moves across file
systems; and the readers of a prepared directory database: numbered CWD
shortcuts, SITE SEARCH, SITE NEW and SITE UPDATE."""

import contextlib
import io
import ftplib
import os
import re
import struct
import subprocess
import time

import pytest

from conftest import (ACCOUNT_PASSWORD, DIRLOG, OTHER_UID, TIMEOUT, dirlog_records, exchange_while_stopped,
                      open_to_other_accounts)

UID = 101
RIGHTS = ["makedir * *", "delete * *", "rename * *", "filemove * *", "dirlog * *",
          "-dirs *", "-update *", "stat_section DEFAULT * no"]

NEW, NUKED, UNNUKED, DELETED = 0, 1, 2, 3


def dirlog_record(path, status=NEW, when=0, files=0, size=0, uploader=0):
    return DIRLOG.pack(status, 0, when, uploader, 0, files, 0, size, path.encode())


def own(path, uid=UID):
    os.chown(path, uid, 300)
    return path


@pytest.fixture
def joe(site):
    """joe's root is the whole /site, which he owns."""
    site.add_account("joe", uid=UID, home="/site")
    own(site.root / "site")
    site.config += RIGHTS
    return site


@contextlib.contextmanager
def tmpfs(path):
    """A tmpfs mounted at path for the length of the block; the test is
    skipped where mounting is not allowed."""
    path.mkdir(parents=True, exist_ok=True)
    run = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=16m,mode=0777", "tmpfs", str(path)],
                         capture_output=True, timeout=TIMEOUT)
    if run.returncode != 0:
        pytest.skip("mounting a tmpfs is not allowed here: " + run.stderr.decode(errors="replace").strip())
    try:
        yield path
    finally:
        subprocess.run(["umount", "-l", str(path)], capture_output=True, timeout=TIMEOUT)


def test_mkd_rmd_dele_rename_with_mapped_names(joe):
    site = joe
    site.config += ["dir_names 0 lower", "file_names 0 lower"]
    (site.root / "site" / "parent").mkdir()
    own(site.root / "site" / "parent")
    site.start("-n", "0", "-L")
    ftp = site.login()
    assert ftp.mkd("NewDir") == "/newdir"
    # The parent exists only under its mapped name.
    assert ftp.mkd("PARENT/Child") == "/parent/child"
    assert (site.root / "site" / "parent" / "child").is_dir()
    f = site.root / "site" / "parent" / "child" / "f.txt"
    f.write_text("x")
    own(f)
    assert ftp.rename("parent/child/f.txt", "parent/child/Renamed.TXT").startswith("250")
    assert (site.root / "site" / "parent" / "child" / "renamed.txt").read_text() == "x"
    assert ftp.delete("parent/child/renamed.txt").startswith("250")
    assert ftp.rmd("newdir").startswith("250")
    with pytest.raises(ftplib.error_perm, match="^550 "):
        ftp.rmd("parent")       # not empty
    ftp.quit()
    site.wait_exit()
    records = {name: status for name, status, _, _ in dirlog_records(site)}
    assert records == {"/site/newdir": DELETED, "/site/parent/child": NEW}
    log = site.log("qorvex.log")
    assert 'NEWDIR: "/site/parent/child" "joe" "testers"' in log
    assert 'DELDIR: "/site/newdir" "joe" "testers"' in log


def test_lftp_and_curl_make_and_remove(joe):
    site = joe
    site.start("-n", "0")
    url = f"ftp://127.0.0.1:{site.launcher.port}"
    run = subprocess.run(["lftp", "-u", f"joe,{ACCOUNT_PASSWORD}", "-e",
                          "set ssl:verify-certificate no; set net:max-retries 1; set cmd:fail-exit yes; mkdir made; mkdir made/inner; rmdir made/inner; quit",
                          url], capture_output=True, timeout=TIMEOUT)
    assert run.returncode == 0, run.stderr
    assert (site.root / "site" / "made").is_dir()
    assert not (site.root / "site" / "made" / "inner").exists()
    run = subprocess.run(["curl", "-s", "-S", "--max-time", str(TIMEOUT), "-u", f"joe:{ACCOUNT_PASSWORD}",
                          "-I", "-Q", "RMD made", url + "/"], capture_output=True, timeout=TIMEOUT)
    assert run.returncode == 0, run.stderr
    assert not (site.root / "site" / "made").exists()


def test_rmd_of_a_busy_directory_is_450(joe):
    site = joe
    with tmpfs(site.root / "site" / "mnt"):
        site.start("-n", "0")
        ftp = site.login()
        with pytest.raises(ftplib.error_temp, match="^450 mnt: Device or resource busy"):
            ftp.rmd("mnt")
        ftp.quit()
        site.wait_exit()


def test_tree_moved_across_file_systems(joe):
    site = joe
    tree = site.root / "site" / "tree"
    (tree / "sub").mkdir(parents=True)
    (tree / "big").write_bytes(os.urandom(400000))
    (tree / "sub" / "small").write_text("small")
    os.symlink("../big", tree / "sub" / "up")
    for p in (tree, tree / "sub", tree / "big", tree / "sub" / "small"):
        own(p)
    os.chmod(tree / "sub", 0o750)
    big = (tree / "big").read_bytes()
    with tmpfs(site.root / "site" / "other") as other:
        site.start("-n", "0")
        ftp = site.login()
        assert ftp.rename("tree", "other/tree").startswith("250")
        ftp.quit()
        site.wait_exit()
        assert not tree.exists()
        assert (other / "tree" / "big").read_bytes() == big
        assert (other / "tree" / "sub" / "small").read_text() == "small"
        assert os.readlink(other / "tree" / "sub" / "up") == "../big"
        st = os.stat(other / "tree" / "sub")
        assert (st.st_mode & 0o7777, st.st_uid) == (0o750, UID)


def raced_move(site, other, outside_entry):
    """The site open to another local account, who may write in the other
    file system; root's own folder /outside, open to read as /etc is, holds
    outside_entry (made by the caller). joe logged in; the client and the
    daemon's pid."""
    open_to_other_accounts(site)
    outside = site.root / "outside"
    outside.mkdir()
    outside_entry(outside)
    outside.chmod(0o755)
    site.start("-n", "0")
    return site.login(), site.launcher.wait_spawn(1)


def test_move_gives_a_link_its_owner_not_what_took_its_folders_name(joe):
    """Another local account's link inside a tree that joe moves to another
    file system. The moment the copy of the link is made, that account puts
    a link to root's folder /outside in the place of the folder it was made
    in: the link copied, not a file of that name outside, gets the link's
    owner."""
    site = joe
    tree = site.root / "site" / "tree"
    tree.mkdir()
    own(tree)
    os.symlink("anywhere", tree / "lnk")
    os.lchown(tree / "lnk", OTHER_UID, OTHER_UID)

    def entry(outside):
        (outside / "lnk").write_text("root's\n")
        (outside / "lnk").chmod(0o600)

    with tmpfs(site.root / "site" / "other") as other:
        ftp, pid = raced_move(site, other, entry)
        os.symlink("/outside", other / "evil")
        assert ftp.sendcmd("RNFR tree").startswith("350")
        exchange_while_stopped(pid, ["symlink", "symlinkat"], ["/site/other/dest/lnk", other / "dest"],
                               lambda: ftp.putcmd("RNTO other/dest"), other / "dest", other / "evil")
        assert ftp.getresp().startswith("250")
        st = os.stat(site.root / "outside" / "lnk")
        assert (st.st_uid, st.st_mode & 0o7777) == (0, 0o600)
        assert os.lstat(other / "evil" / "lnk").st_uid == OTHER_UID
        ftp.quit()


def test_failed_move_takes_back_its_copy_not_what_took_its_folders_name(joe):
    """A move to another file system that fails half-way (a file joe cannot
    read) takes back what it copied. The moment it fails, another local
    account puts a link to root's folder /outside in the place of the folder
    the copy was made in: what is taken back is what the copy holds, and
    /outside/dest keeps everything."""
    site = joe
    tree = site.root / "site" / "tree"
    tree.mkdir()
    own(tree)
    (tree / "unreadable").write_text("x")
    (tree / "unreadable").chmod(0o600)

    def entry(outside):
        (outside / "dest").mkdir()
        (outside / "dest" / "kept").write_text("root's\n")
        (outside / "dest").chmod(0o700)

    with tmpfs(site.root / "site" / "other") as other:
        (other / "a").mkdir()
        os.chown(other / "a", OTHER_UID, OTHER_UID)
        (other / "a").chmod(0o777)
        ftp, pid = raced_move(site, other, entry)
        os.symlink("/outside", other / "evil")
        assert ftp.sendcmd("RNFR tree").startswith("350")
        exchange_while_stopped(pid, ["open", "openat"], ["/site/tree/unreadable"],
                               lambda: ftp.putcmd("RNTO other/a/dest"), other / "a", other / "evil")
        with pytest.raises(ftplib.error_perm, match="^550"):
            ftp.getresp()
        assert (site.root / "outside" / "dest" / "kept").read_text() == "root's\n"
        assert not any((other / "evil" / "dest").iterdir())
        assert (tree / "unreadable").exists()
        ftp.quit()


def test_rnto_onto_an_existing_name_is_refused(joe):
    site = joe
    for name in ("a", "b"):
        (site.root / "site" / name).write_text(name)
    site.start("-n", "0")
    ftp = site.login()
    with pytest.raises(ftplib.error_perm, match="^550 b already exists."):
        ftp.rename("a", "b")
    ftp.quit()
    assert (site.root / "site" / "b").read_text() == "b"
    assert (site.root / "site" / "a").read_text() == "a"


def test_dele_takes_back_the_uploaders_statistics_and_credits(joe):
    site = joe
    site.add_account("bob", uid=102, home="/site/bob",
                     user_lines=["RATIO 3", "CREDITS 1000", "ALLUP 2 100 50", "WKUP 2 100 50",
                                 "DAYUP 2 100 50", "MONTHUP 2 100 50"])
    upload = site.root / "site" / "up.rar"
    upload.write_bytes(b"x" * 10240)
    os.chown(upload, 102, 300)
    site.start("-n", "0")
    ftp = site.login()
    assert ftp.delete("up.rar") == "250 Deleted; 30,720 bytes of credit taken back from bob."
    ftp.quit()
    site.wait_exit()
    lines = dict(line.split(" ", 1) for line in (site.data / "users" / "bob").read_text().splitlines())
    assert lines["ALLUP"].split()[:3] == ["1", "90", "25"]
    assert lines["WKUP"].split()[:3] == ["1", "90", "25"]
    assert lines["CREDITS"].split()[0] == "970"


@pytest.mark.parametrize("status, mkd_final, dele_final", [
    (0, b'257 "/d" created.', b"250 DELE done."),
    (1, b"550 Directory name refused.", b"550 Deletion refused."),
    (2, b"550 Directory creation refused by the site's check.", b"550 Deletion refused by the site's check."),
])
def test_check_programs_relay_their_lines_and_decide(joe, status, mkd_final, dele_final):
    site = joe
    script = site.install_script("check.sh", f'echo "#0go $1"\necho "in $2"\nexit {status}')
    site.config += [f"pre_dir_check {script} /site/*", f"pre_del_check {script}"]
    (site.root / "site" / "f").write_text("x")
    site.start("-n", "0")
    with site.raw() as c:
        c.reply()
        c.command("USER joe")
        assert c.command("PASS " + ACCOUNT_PASSWORD).startswith(b"230")
        c.send("MKD d")
        assert [c.readline(), c.readline(), c.readline()] == [b"257- go d\r\n", b"550- in /site\r\n",
                                                             mkd_final + b"\r\n"]
        c.send("DELE f")
        assert [c.readline(), c.readline(), c.readline()] == [b"257- go f\r\n", b"550- in /site\r\n",
                                                             dele_final + b"\r\n"]
        c.command("QUIT")
    assert (site.root / "site" / "d").is_dir() == (status == 0)
    assert (site.root / "site" / "f").exists() == (status != 0)


@pytest.fixture
def database(joe):
    """A directory database of seven records, oldest first, and their
    directories on disk; the NEW templates print the row number, path,
    size text and owner."""
    site = joe
    now = int(time.time())
    rows = [
        ("/site/mp3/bar-foo", NEW, now - 900, 3, 2048000),
        ("/site/mp3/Foo.Bar-nuked", NUKED, now - 800, 0, 0),
        ("/site/tv/foo-show", UNNUKED, now - 700, 0, 0),
        ("/site/tv/deleted-bar-foo", DELETED, now - 600, 0, 0),
        ("/site2/foo-bar", NEW, now - 500, 0, 0),
        ("/site/mp3/newest", NEW, now - 300, 1, 5 << 20),
    ]
    (site.data / "logs" / "dirlog").write_bytes(b"".join(dirlog_record(*r, uploader=UID) for r in rows))
    for path, *_ in rows:
        (site.root / path.lstrip("/")).mkdir(parents=True, exist_ok=True)
    (site.data / "text" / "new.head").write_text("New directories:\n")
    (site.data / "text" / "new.body").write_text("%[%d]c %[%s]ND %[%s]Ns by %[%s]Nm\n")
    (site.data / "text" / "new.foot").write_text("That is all.\n")
    return site


def lines_of(reply):
    return reply.splitlines()


def test_numbered_shortcuts(database):
    site = database
    site.start("-n", "0")
    ftp = site.login()
    assert ftp.cwd("1").endswith("CWD done.")
    assert ftp.pwd() == "/mp3/newest"
    assert ftp.cwd("2").startswith("250")
    assert ftp.pwd() == "/tv/foo-show"
    assert ftp.cwd("3").startswith("250")
    assert ftp.pwd() == "/mp3/bar-foo"
    with pytest.raises(ftplib.error_perm, match="^550 No directory with that number."):
        ftp.cwd("4")
    assert ftp.pwd() == "/mp3/bar-foo"
    ftp.quit()


def test_search_takes_every_word(database):
    site = database
    site.start("-n", "0")
    ftp = site.login()
    lines = lines_of(ftp.sendcmd("SITE SEARCH Foo BAR"))
    assert lines[0] == '200- Searching for "Foo BAR":'
    assert lines[1].startswith("200- /mp3/bar-foo ") and lines[1].endswith("s)")
    assert "(3F/2.0M/" in lines[1]
    assert lines[2] == "200- " + "/mp3/Foo.Bar-nuked".ljust(50) + " *NUKED*"
    assert lines[3] == "200- " + "/tv/deleted-bar-foo".ljust(50) + " =Empty="
    assert lines[4] == "200 3 directories found."
    assert lines_of(ftp.sendcmd("SITE SEARCH newest"))[-1] == "200 1 directory found."
    ftp.quit()


def test_new_with_and_without_a_path(database):
    site = database
    site.start("-n", "0")
    ftp = site.login()
    assert lines_of(ftp.sendcmd("SITE NEW")) == [
        "200- New directories:",
        "200- 1 /site/mp3/newest   1F   5.0M by joe",
        "200- 2 /site/tv/foo-show    =Empty=  by joe",
        "200- 3 /site/mp3/bar-foo   3F   2.0M by joe",
        "200- That is all.",
        "200 Done.",
    ]
    ftp.cwd("/tv")
    assert lines_of(ftp.sendcmd("SITE NEW . 3")) == [
        "200- New directories:",
        "200- 1 /site/tv/foo-show    =Empty=  by joe",
        "200- That is all.",
        "200 Done.",
    ]
    ftp.quit()


def test_update_records_readable_directories_and_the_cache_sees_it(joe):
    site = joe
    mp3 = site.root / "site" / "mp3"
    for d in ("one", "locked"):
        (mp3 / d).mkdir(parents=True)
    (mp3 / "file").write_text("x")
    for f in ("a", "b"):
        (mp3 / "one" / f).write_bytes(b"y" * 1000)
    for p in (mp3, mp3 / "one", mp3 / "one" / "a", mp3 / "one" / "b"):
        own(p)
    os.chmod(mp3 / "locked", 0o555)
    (site.data / "logs" / "dirlog").write_bytes(dirlog_record("/site/old", when=5))
    site.start("-n", "0")
    ftp = site.login()
    # DELE looks the directory up first: it is remembered as having no record.
    assert ftp.delete("mp3/one/a").startswith("250")
    ftp.cwd("/mp3")
    lines = lines_of(ftp.sendcmd("SITE UPDATE -v *"))
    assert sorted(lines[:-1]) == ["200- Skipped file: not a directory.",
                                  "200- Skipped locked: owner lacks rwx access.",
                                  "200- Updated one."]
    assert lines[-1] == "200 Done."
    assert ("/site/mp3/one", NEW, 1, 1000) in dirlog_records(site)
    # The next change finds the rebuilt record.
    assert ftp.delete("/mp3/one/b").startswith("250")
    ftp.quit()
    site.wait_exit()
    assert dirlog_records(site) == [("/site/old", NEW, 0, 0), ("/site/mp3/one", NEW, 0, 0)]


def test_upload_counts_into_a_folder_record_an_outside_tool_added(joe):
    """An upload counts into the records of its folder and of every folder
    above it. Those without a record are remembered as such; a record an
    outside tool adds for one of them afterwards is found and counted by
    the next upload all the same."""
    site = joe
    site.config += ["upload * *"]
    (site.data / "logs" / "dirlog").write_bytes(b"")
    site.start("-n", "0")
    ftp = site.login()
    ftp.mkd("/mp3")
    ftp.mkd("/mp3/rel")
    ftp.storbinary("STOR /mp3/rel/a", io.BytesIO(b"x" * 10))
    counted = {name: (files, size) for name, _, files, size in dirlog_records(site)}
    assert counted == {"/site/mp3": (1, 10), "/site/mp3/rel": (1, 10)}
    # /site has no record, and the first upload has remembered that.
    with open(site.data / "logs" / "dirlog", "ab") as f:
        f.write(dirlog_record("/site", files=4, size=1000))
    ftp.storbinary("STOR /mp3/rel/b", io.BytesIO(b"x" * 20))
    ftp.storbinary("STOR /mp3/c", io.BytesIO(b"x" * 5))
    ftp.quit()
    site.wait_exit()
    counted = {name: (files, size) for name, _, files, size in dirlog_records(site)}
    assert counted == {"/site": (6, 1025), "/site/mp3": (3, 35), "/site/mp3/rel": (2, 30)}
    # The cache was emptied for the outside tool's record once, and kept
    # by the uploads after.
    assert site.log("error.log").count("external utility modified dirlog") == 1


def test_upload_into_a_folder_whose_record_is_damaged_counts_in_the_folders_above(joe):
    """A hand edit damaged the record of the folder an upload goes to: the
    upload sets the database aside as "dirlog.damaged", puts a file of its
    good records in its place, and counts the file in the records of the
    folders above, in the new file."""
    site = joe
    site.config += ["upload * *"]
    dirlog = site.data / "logs" / "dirlog"
    dirlog.write_bytes(dirlog_record("/site/old", files=2, size=7))
    site.start("-n", "0")
    ftp = site.login()
    ftp.mkd("/mp3")
    ftp.mkd("/mp3/rel")
    # /site/mp3/rel's status, one no record can have; the size stays, so
    # the shared cache still knows where the record is.
    with open(dirlog, "r+b") as f:
        f.seek(2 * DIRLOG.size)
        f.write(struct.pack("=H", 9))
    ftp.storbinary("STOR /mp3/rel/a", io.BytesIO(b"x" * 10))
    ftp.storbinary("STOR /mp3/b", io.BytesIO(b"x" * 5))
    ftp.quit()
    site.wait_exit()
    assert dirlog_records(site) == [("/site/old", NEW, 2, 7), ("/site/mp3", NEW, 2, 15)]
    set_aside = dirlog.with_name("dirlog.damaged").read_bytes()
    assert [DIRLOG.unpack_from(set_aside, i)[0] for i in range(0, len(set_aside), DIRLOG.size)] == [NEW, NEW, 9]


def test_update_counts_the_directory_it_opened_not_what_took_its_name(joe):
    """SITE UPDATE walks a folder as root. Another local account puts a link
    to root's folder /outside in its place the moment the walk has opened
    it: the record counts the folder's own files, not those of /outside."""
    site = joe
    mp3 = site.root / "site" / "mp3"
    (mp3 / "rel" / "sub").mkdir(parents=True)
    for f in ("a", "b"):
        (mp3 / "rel" / "sub" / f).write_bytes(b"y" * 1000)
    for p in (mp3, mp3 / "rel", mp3 / "rel" / "sub"):
        own(p)
    mp3.chmod(0o777)   # as MKD leaves it: the creation mask is 0 after login
    outside = site.root / "outside"
    (outside / "sub").mkdir(parents=True)
    for i in range(5):
        (outside / "sub" / f"f{i}").write_text("root's\n")
    outside.chmod(0o700)
    os.symlink("/outside", mp3 / "evil")
    (site.data / "logs" / "dirlog").write_bytes(b"")   # UPDATE rewrites a database, never makes one
    open_to_other_accounts(site)
    site.start("-n", "0")
    ftp = site.login()
    ftp.cwd("/mp3")
    exchange_while_stopped(site.launcher.wait_spawn(1), ["open", "openat"], ["/site/mp3/rel", mp3],
                           lambda: ftp.putcmd("SITE UPDATE rel"), mp3 / "rel", mp3 / "evil")
    assert ftp.getmultiline().endswith("200 Done.")
    assert dirlog_records(site) == [("/site/mp3/rel", NEW, 2, 2000)]
    ftp.quit()


@pytest.fixture
def chmodder(site):
    """joe, whose home is /site/joe, may use SITE CHMOD; it holds a file f, a
    link to it, a private directory, a link etc to the site's /etc and a
    relative link esc that climbs to /etc and whose resolution, folded back
    into the home, names a path through etc."""
    site.add_account("joe", uid=UID)
    home = site.root / "site" / "joe"
    (home / "f").write_text("f")
    (home / "f").chmod(0o644)
    (home / "lf").symlink_to("f")
    (home / "private" / "grpB").mkdir(parents=True)
    (home / "private" / "grpB").chmod(0o755)
    (home / "etc").symlink_to("/etc")
    (home / "esc").symlink_to("../../etc")
    (site.root / "etc" / "passwd").chmod(0o644)
    site.config += ["-chmod *", "privpath /site/joe/private =vip"]
    site.start()
    return site


@pytest.mark.parametrize("command, code, changed, mode", [
    pytest.param("SITE CHMOD 600 f", "200", "site/joe/f", 0o600, id="file-in-the-home"),
    pytest.param("SITE CHMOD 600 lf", "200", "site/joe/f", 0o600, id="link-staying-in-the-home"),
    pytest.param("SITE CHMOD 777 etc/passwd", "501", "etc/passwd", 0o644, id="link-out-of-the-home"),
    pytest.param("SITE CHMOD 777 esc/passwd", "550", "etc/passwd", 0o644, id="link-on-the-way-out"),
    pytest.param("SITE CHMOD 0 /private/grpB", "550", "site/joe/private/grpB", 0o755, id="private-path"),
])
def test_site_chmod_changes_only_what_it_checked(chmodder, command, code, changed, mode):
    site = chmodder
    ftp = site.ftp()
    ftp.login("joe", ACCOUNT_PASSWORD)
    try:
        reply = ftp.sendcmd(command)
    except ftplib.Error as e:
        reply = str(e)
    assert reply.startswith(code), reply
    assert (site.root / changed).stat().st_mode & 0o7777 == mode


def test_site_chmod_answers_a_private_path_as_a_missing_one(chmodder):
    ftp = chmodder.ftp()
    ftp.login("joe", ACCOUNT_PASSWORD)
    replies = []
    for path in ("/private/grpB", "/private/none"):
        with pytest.raises(ftplib.error_perm) as refused:
            ftp.sendcmd(f"SITE CHMOD 0 {path}")
        replies.append(str(refused.value).replace(path, "PATH"))
    assert replies[0] == replies[1]


@pytest.mark.parametrize("viewer, sees_private", [
    pytest.param("bob", False, id="another-user"),
    pytest.param("joe", True, id="the-user-the-path-admits"),
])
def test_dupe_lists_keep_names_made_in_private_paths_private(joe, viewer, sees_private):
    site = joe
    site.add_account("bob", uid=UID + 1, home="/site")
    private = site.root / "site" / "private"
    private.mkdir()
    own(private)
    site.config += ["upload * *", "dupe_check 7", "privpath /site/private -joe"]
    site.start()
    ftp = site.login()
    for name in ("private/hushrel", "openrel"):
        ftp.mkd(name)
    for name in ("private/hush.bin", "open.bin"):
        ftp.storbinary(f"STOR {name}", io.BytesIO(b"x" * 10))
    ftp.quit()
    viewer_ftp = site.ftp()
    viewer_ftp.login(viewer, ACCOUNT_PASSWORD)
    dirs = viewer_ftp.sendcmd("SITE DUPE rel")
    files = viewer_ftp.sendcmd("SITE FDUPE .bin")
    assert "openrel" in dirs and "open.bin" in files
    assert ("hushrel" in dirs) == sees_private, dirs
    assert ("hush.bin" in files) == sees_private, files


@pytest.mark.parametrize("folder, told", [
    pytest.param("incoming/private/Secret", False, id="private-path"),
    pytest.param("incoming/Open", True, id="open-path"),
])
def test_dupe_refusal_tells_who_and_when_only_of_what_the_user_may_see(joe, folder, told):
    site = joe
    site.user_file("joe", "GROUP testers 0", "IP *@127.0.0.1", "FLAGS 1")
    site.add_account("bob", uid=UID + 1, home="/site")
    (site.root / "site" / folder).mkdir(parents=True)
    for d in ("incoming", "incoming/private", folder):
        if (site.root / "site" / d).exists():
            own(site.root / "site" / d)
    site.config += ["upload * *", "dupe_check 7", "privpath /site/incoming/private 1"]
    site.start()
    op = site.login()
    op.storbinary(f"STOR {folder}/secretfile.rar", io.BytesIO(b"x" * 10))
    # The uploader may see where he put it.
    with pytest.raises(ftplib.error_perm) as again:
        op.storbinary("STOR incoming/secretfile.rar", io.BytesIO(b"y"))
    assert str(again.value).startswith("553- secretfile.rar already exists.\n553 Uploaded by joe, ")
    op.quit()

    bob = site.login("bob")
    with pytest.raises(ftplib.error_perm) as refused:
        bob.storbinary("STOR incoming/secretfile.rar", io.BytesIO(b"y"))
    if told:
        assert re.fullmatch(r"553- secretfile.rar already exists.\n553 Uploaded by joe, .* ago\.", str(refused.value))
    else:
        assert str(refused.value) == "553 secretfile.rar already exists."
    assert not (site.root / "site" / "incoming" / "secretfile.rar").exists()

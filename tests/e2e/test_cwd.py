"""CWD, CDUP and PWD with real clients over real logins: plain changes,
aliases, search paths, a fuzzy match, links with and without "nosymderef",
refusals that leave the directory unchanged, the online slot's directory,
and the login window held at every change; the statistics section of the
directory entered, as the cookies and SITE USERS see it; SITE TAGLINE and
COLOR writing the user's own file."""

import ftplib
import os
import re
import time

import pytest

from conftest import ACCOUNT_PASSWORD, occupied, wait_settled


@pytest.fixture
def tree(site):
    site.add_account("joe")
    home = site.root / "site" / "joe"
    for d in ("incoming/deep", "mp3/Some.Album-2026", "private"):
        (home / d).mkdir(parents=True)
    os.symlink("incoming/deep", home / "shortcut")
    (site.root / "elsewhere").mkdir()
    os.symlink(str(site.root / "elsewhere"), home / "out")
    site.config += ["alias inc incoming", "cdpath /mp3", "privpath /site/joe/private 1"]
    return site


def test_plain_changes_and_cdup(tree):
    tree.start()
    ftp = tree.login()
    assert ftp.pwd() == "/"
    assert ftp.cwd("incoming/deep").startswith("250")
    assert ftp.pwd() == "/incoming/deep"
    assert ftp.sendcmd("CDUP").startswith("250")
    assert ftp.pwd() == "/incoming"
    # Above the root is the root.
    ftp.cwd("/")
    ftp.sendcmd("CDUP")
    assert ftp.pwd() == "/"


@pytest.mark.parametrize("start, target, shown", [
    pytest.param("incoming/deep", "inc", "/incoming", id="alias"),
    pytest.param("incoming/deep", "Some.Album-2026", "/mp3/Some.Album-2026", id="search-path"),
    pytest.param("/", "mp3/some.alb", "/mp3/Some.Album-2026", id="fuzzy-match"),
])
def test_aliases_search_paths_and_fuzzy_matches(tree, start, target, shown):
    tree.start()
    ftp = tree.login()
    ftp.cwd(start)
    assert ftp.cwd(target).startswith("250")
    assert ftp.pwd() == shown


@pytest.mark.parametrize("target", ["nothere", "private", "out", "../../../.."])
def test_refusals_leave_the_directory(tree, target):
    tree.start()
    ftp = tree.login()
    ftp.cwd("incoming")
    if target == "../../../..":
        ftp.cwd(target)          # folded at the root: allowed, but never above it
        assert ftp.pwd() == "/"
        return
    with pytest.raises(ftplib.error_perm, match="^550"):
        ftp.cwd(target)
    assert ftp.pwd() == "/incoming"


def test_links_are_followed(tree):
    tree.start()
    ftp = tree.login()
    ftp.cwd("shortcut")
    assert ftp.pwd() == "/incoming/deep"


def test_pwd_keeps_the_link_name_under_nosymderef(tree):
    tree.config += ["nosymderef *"]
    tree.start()
    ftp = tree.login()
    ftp.cwd("shortcut")
    assert ftp.pwd() == "/shortcut"


def test_the_online_slot_follows_the_directory(tree):
    tree.start()
    ftp = tree.login()
    ftp.cwd("incoming/deep")
    wait_settled(tree, [ftp])
    dirs = [s["currentdir"] for _, _, s, _ in occupied(tree).values()]
    assert dirs == ["/site/joe/incoming/deep"], dirs


def test_tagline_and_color_write_the_user_file(tree):
    tree.config += ["-user *", "-misc *"]
    tree.start()
    ftp = tree.login()
    assert ftp.sendcmd("SITE TAGLINE Hello there").startswith("200")
    ftp.sendcmd("SITE COLOR")
    ftp.quit()
    text = (tree.data / "users" / "joe").read_text()
    assert "TAGLINE Hello there\n" in text
    flags = [line for line in text.splitlines() if line.startswith("FLAGS")][0]
    assert "5" in flags


def test_description_file_of_the_directory_entered(tree):
    (tree.root / "site" / "joe" / "incoming" / ".message").write_text("Uploads go here.\n")
    tree.config += ["show_diz .message"]
    tree.start()
    with tree.raw() as c:
        c.reply()
        c.command("USER joe")
        c.command("PASS " + ACCOUNT_PASSWORD)
        reply = c.command("CWD incoming")
        assert b"250-Uploads go here.\r\n" in reply or b"250- Uploads go here.\r\n" in reply, reply
        assert reply.split(b"\r\n")[-2].startswith(b"250 ")
        # A directory without one shows nothing.
        assert c.command("CWD deep").startswith(b"250 ")


@pytest.mark.parametrize("target, cookies, credit, leeches", [
    ("/", b"DEFAULT 1 1", b"1", b"0"),
    ("mp3", b"MP3 2 2", b"2", b"1"),
])
def test_the_section_entered_is_the_one_every_reader_sees(site, target, cookies, credit, leeches):
    # Section 0 holds 1 MiB of credits and one upload with a ratio; the mp3
    # section, with credits of its own, 2 MiB and two uploads, as a leech.
    site.add_account("joe", home="/site", user_lines=[
        "RATIO 3 0", "CREDITS 1024 2048", "ALLUP 1 10 1 2 20 2"])
    (site.root / "site" / "mp3").mkdir()
    (site.data / "text" / "dir.msg").write_text("%[%s]a %[%.0f]Ic %[%d]If\n")
    site.config += ["stat_section DEFAULT *", "stat_section MP3 /site/mp3/* yes",
                    "msgpath * /ftp-data/text/dir.msg *", "-users *"]
    site.start()
    with site.raw() as c:
        assert c.reply().startswith(b"220")
        c.command("USER joe")
        assert c.command("PASS " + ACCOUNT_PASSWORD).split(b"\r\n")[-2].startswith(b"230 ")
        assert c.command("CWD " + target).startswith(b"250- " + cookies + b"\r\n250 ")
        users = c.command("SITE USERS")
        assert re.search(rb"\n200- joe .*Credit: +" + credit + rb"MiB\r\n", users), users
        assert re.search(rb", " + leeches + rb" leeches,", users), users

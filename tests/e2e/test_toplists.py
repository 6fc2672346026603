"""SITE top lists and TRAFFIC with a real client after a real login: user
files the test writes, the rows through templates the test writes, the
texts of a named section, and the refusals without the rights."""

import os

import pytest


def text(site, name, body):
    (site.data / "text" / name).write_text(body)


@pytest.fixture
def stats_site(site):
    """joe logs in; ann, bob and cal uploaded this week, eve's file is
    hidden from the lists (owned 99:99). The second section is MP3."""
    site.add_account("joe")
    (site.root / "site" / "mp3").mkdir()
    site.config += ["stat_section DEFAULT /*", "stat_section MP3 /site/mp3/*"]
    site.user_file("ann", "GROUP testers 0", "TAGLINE top uploader", "WKUP 1 100 10 3 3072 30")
    site.user_file("bob", "GROUP testers 0", "WKUP 0 0 0 1 1024 0")
    site.user_file("cal", "WKUP 5 5000 5 0 0 0")
    hidden = site.user_file("eve", "WKUP 0 0 0 9 9000 1")
    os.chown(hidden, 99, 99)
    return site


def test_week_uploads_of_a_named_section(stats_site):
    site = stats_site
    text(site, "MP3wkup.head", "top of MP3\n")
    text(site, "MP3wkup.foot", "end of MP3\n")
    text(site, "wkup.body", "%[%d]c. %[%s]Gu/%[%s]Gg (%[%s]Gt) %[%s]Gb %[%s]Gp\n")
    site.config += ["-stats *"]
    site.start()
    ftp = site.login()
    # Sizes in MiB by default; cal uploaded in the other section only.
    assert ftp.sendcmd("SITE WKUP 5 MP3") == ("200- top of MP3\n"
                                             "200- 1. ann/testers (top uploader) 3 75.0%\n"
                                             "200- 2. bob/testers (No TagLine Set) 1 25.0%\n"
                                             "200- end of MP3\n"
                                             "200 Done.")
    assert ftp.sendcmd("SITE WKUP 1") == "200- 1. cal/ (No TagLine Set) 4 98.0%\n200 Done."
    ftp.quit()


def test_group_list_sums_the_members(stats_site):
    site = stats_site
    text(site, "gpwk.body", "%[%s]Gg (%[%s]Gd) members %[%s]Gm files %[%s]Gf\n")
    site.config += ["-stats *"]
    site.start()
    ftp = site.login()
    # joe, ann and bob are testers; cal has no group, and the group file
    # has no NoGroup line to count him under.
    assert ftp.sendcmd("SITE GPWK MP3") == "200- testers (Test group) members 3 files 4\n200 Done."
    ftp.quit()


def test_traffic_counts_every_user_file(stats_site):
    site = stats_site
    text(site, "traffic.head", "traffic\n")
    site.config += ["-traffic *"]
    site.start()
    ftp = site.login()
    lines = ftp.sendcmd("SITE TRAFFIC").split("\n")
    assert lines[0] == "200- traffic"
    assert lines[-1] == "200 Done."
    # The hidden file counts: 1 + 100 + 5000 + 3072 + 1024 + 9000 KiB (the
    # sums start at 1) in 1 + 10 + 5 + 30 + 0 + 1 seconds.
    assert "200- | Week Uploads    |     19 |      18 |     387.2 |" in lines
    assert "200- | Total Uploads   |      0 |       0 |       1.0 |" in lines
    ftp.quit()


@pytest.mark.parametrize("command", ["SITE WKUP", "SITE GPAL 3", "SITE NUKETOP", "SITE GPDAYDN", "SITE TRAFFIC"])
def test_refused_without_the_right(stats_site, command):
    site = stats_site
    text(site, "wkup.head", "head\n")
    text(site, "traffic.head", "traffic\n")
    site.start()
    ftp = site.login()
    assert ftp.sendcmd(command) == "200 Permission denied."
    ftp.quit()

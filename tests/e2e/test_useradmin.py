"""The account commands over a real connection: an account that SITE ADDUSER
makes logs in with its password and its mask, SITE CHANGE edits it, and
DELUSER, READD and RENUSER decide whether and under which name it logs in."""

import ftplib

import pytest

from conftest import ACCOUNT_PASSWORD


@pytest.fixture
def boss(site):
    """A site operator with the rights of the account commands, and the
    template new accounts are made from."""
    site.add_account("boss", uid=100, user_lines=("FLAGS 1",))
    site.user_file("default.user", "HOMEDIR /site", "TAGLINE fresh", "GROUP testers 0")
    site.config += ["-adduser *", "-gadduser *", "-deluser *", "-readd *", "-renuser *", "-change *",
                    "-purge *"]
    (site.data / "groups" / "testers").write_text("GROUP testers\nSLOTS -1 -1 -1 0\nSIMULT 0\n")
    site.start()
    ftp = site.ftp()
    assert ftp.login("boss", ACCOUNT_PASSWORD).startswith("230")
    return ftp


def logs_in(site, name, password):
    """Whether the account logs in; its session has ended on return, so
    that the online table no longer holds it."""
    ftp = site.ftp()
    try:
        ftp.login(name, password)
        ftp.quit()
        return True
    except ftplib.error_perm as e:
        assert str(e).startswith("530")
        ftp.close()
        return False
    finally:
        site.wait_exit()


def test_new_account_logs_in(site, boss):
    reply = boss.sendcmd("SITE ADDUSER carol s3cret *@127.0.0.1")
    assert reply.startswith("200") and "carol" in reply.splitlines()[-1]
    passwd = (site.root / "etc" / "passwd").read_text()
    assert "\ncarol:$" in passwd and ":/site:/bin/false\n" in passwd
    assert "'boss' added user 'carol'." in site.log_messages("sysop.log")

    assert logs_in(site, "carol", "s3cret")
    assert not logs_in(site, "carol", "wrong")

    assert boss.sendcmd("SITE CHANGE carol tagline hello there").startswith("200")
    lines = (site.data / "users" / "carol").read_text().splitlines()
    assert "TAGLINE hello there" in lines


def test_deleted_account_is_refused_until_readded_and_follows_a_rename(site, boss):
    boss.sendcmd("SITE ADDUSER carol s3cret *@127.0.0.1")
    assert boss.sendcmd("SITE DELUSER carol").startswith("200")
    assert (site.data / "byefiles" / "carol.bye").read_text() == "%!/ftp-data/byefiles/default.bye\n"
    assert not logs_in(site, "carol", "s3cret")

    assert boss.sendcmd("SITE READD carol").startswith("200")
    assert not (site.data / "byefiles" / "carol.bye").exists()
    assert logs_in(site, "carol", "s3cret")

    assert boss.sendcmd("SITE RENUSER carol caroline") == "200 User carol renamed."
    assert not logs_in(site, "carol", "s3cret")
    assert logs_in(site, "caroline", "s3cret")


@pytest.fixture
def home_base(site):
    """A base that home directories must lie in, set before the site starts."""
    site.config += ["min_homedir /site", "-changehomedir *"]


@pytest.mark.parametrize("new_home, admitted", [
    pytest.param("/site/carol", True, id="below-the-base"),
    pytest.param("/site", True, id="the-base-itself"),
    pytest.param("/sitex", False, id="same-leading-letters"),
    pytest.param("/site/../etc", False, id="climbing-out"),
])
def test_home_directory_stays_below_its_base_by_whole_components(site, home_base, boss, new_home, admitted):
    boss.sendcmd("SITE ADDUSER carol s3cret *@127.0.0.1")
    reply = boss.sendcmd(f"SITE CHANGE carol homedir {new_home}")
    passwd = (site.root / "etc" / "passwd").read_text()
    carol = next(line for line in passwd.splitlines() if line.startswith("carol:"))
    if admitted:
        assert "set to" in reply, reply
        assert carol.split(":")[5] == new_home
    else:
        assert "outside the allowed base" in reply, reply
        assert carol.split(":")[5] == "/site"


# Names that the list forms of the administration commands would read as
# selectors of other accounts ("{ a b }", "*", "=group", patterns, comma
# lists), and the other characters of that syntax.
SELECTOR_NAMES = ["*", "=testers", "{a}", "a,b", "bo*", "b?ss", "[ab]", "x}", "x=y"]


@pytest.mark.parametrize("name", SELECTOR_NAMES)
def test_no_account_gets_a_name_that_selects_others(site, boss, name):
    boss.sendcmd("SITE ADDUSER carol s3cret *@127.0.0.1")
    passwd = (site.root / "etc" / "passwd").read_text()
    users = sorted(p.name for p in (site.data / "users").iterdir())
    for command in (f"SITE ADDUSER {name} s3cret *@127.0.0.1",
                    f"SITE GADDUSER testers {name} s3cret *@127.0.0.1",
                    f"SITE RENUSER carol {name}"):
        assert boss.sendcmd(command) == "200 The name holds forbidden characters.", command
    assert (site.root / "etc" / "passwd").read_text() == passwd
    assert sorted(p.name for p in (site.data / "users").iterdir()) == users
    assert logs_in(site, "carol", "s3cret")

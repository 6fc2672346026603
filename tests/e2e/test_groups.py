"""The group commands over a real login: a siteop adds a group, puts a user
into it, makes it the user's primary group, renames and describes it, and
the account files show each step; a group administrator is kept to the
plain members of his own groups."""

import ftplib

import pytest

from conftest import ACCOUNT_PASSWORD, keyword_lines, passwd_entry

GROUP_RIGHTS = ["-grpadd *", "-grpdel *", "-grpren *", "-grpnfo *", "-grpchange *",
                "-chgrp *", "-chpgrp *", "-chgadmin *", "-group *", "-groups *"]


@pytest.fixture
def admin_site(site):
    site.add_account("boss", uid=101, user_lines=("FLAGS 1",))
    site.add_account("bob", uid=102, user_lines=("FLAGS 3",))
    (site.data / "groups" / "default.group").write_text("GROUP t\nSLOTS 5 1 1 0\nGROUPNFO none\nSIMULT 0\n")
    (site.data / "groups" / "testers").write_text("GROUP testers\nSLOTS -1 0 0 0\nGROUPNFO t\nSIMULT 0\n")
    site.config += GROUP_RIGHTS
    site.start()
    return site


def test_siteop_adds_a_group_and_moves_a_user_into_it(admin_site):
    site = admin_site
    ftp = site.ftp()
    assert ftp.login("boss", ACCOUNT_PASSWORD).startswith("230")

    assert ftp.sendcmd("SITE GRPADD crew The crew") == "200 Group crew added."
    assert "crew:The crew:400:" in (site.root / "etc" / "group").read_text().splitlines()
    assert keyword_lines(site.data / "groups" / "crew", "GROUP") == ["GROUP Added by boss"]

    reply = ftp.sendcmd("SITE CHGRP bob crew")
    assert reply.splitlines()[0] == "200- bob added to crew." and reply.endswith("200 Done.")
    assert keyword_lines(site.data / "users" / "bob", "GROUP") == ["GROUP testers 0", "GROUP crew 0"]
    assert keyword_lines(site.data / "groups" / "crew", "SLOTS") == ["SLOTS 4 1 1 0"]

    assert ftp.sendcmd("SITE CHPGRP bob crew") == "200 Done."
    assert keyword_lines(site.data / "users" / "bob", "GROUP") == ["GROUP crew 0", "GROUP testers 0"]
    assert passwd_entry(site, "bob")[3] == "400"

    # The primary group of an account cannot be deleted.
    assert ftp.sendcmd("SITE GRPDEL crew") == "200 Group crew is still the primary group of an account."
    assert "crew:The crew:400:" in (site.root / "etc" / "group").read_text().splitlines()

    assert ftp.sendcmd("SITE GRPREN crew team") == "200 Group crew renamed to team."
    assert keyword_lines(site.data / "users" / "bob", "GROUP") == ["GROUP team 0", "GROUP testers 0"]
    assert not (site.data / "groups" / "crew").exists()
    assert keyword_lines(site.data / "groups" / "team", "SLOTS") == ["SLOTS 4 1 1 0"]
    assert ftp.sendcmd("SITE GRPNFO team The new team") == "200 Description of group team changed."
    assert keyword_lines(site.data / "groups" / "team", "GROUPNFO") == ["GROUPNFO The new team"]
    ftp.quit()

    # bob logs in with his new primary group.
    bob = site.ftp()
    assert bob.login("bob", ACCOUNT_PASSWORD).startswith("230")
    bob.quit()


def test_group_administrator_changes_only_plain_members_of_his_group(admin_site):
    site = admin_site
    site.add_account("gad", uid=103)
    site.user_file("gad", "FLAGS 2", "GROUP testers 1", "IP *@127.0.0.1")
    site.add_account("op", uid=104, user_lines=("FLAGS 1",))
    ftp = site.ftp()
    assert ftp.login("gad", ACCOUNT_PASSWORD).startswith("230")
    before = (site.data / "users" / "op").read_text()
    assert ftp.sendcmd("SITE CHGADMIN op testers") == "200 You may not act on op."
    assert (site.data / "users" / "op").read_text() == before
    reply = ftp.sendcmd("SITE CHGADMIN bob testers")
    assert reply.endswith("200 Done.")
    assert keyword_lines(site.data / "users" / "bob", "GROUP") == ["GROUP testers 1"]
    assert keyword_lines(site.data / "users" / "bob", "FLAGS") == ["FLAGS 32"]
    ftp.quit()


# A new group's name is refused, never changed, when it holds a control byte
# or a byte above ASCII, or when the list forms of the administration
# commands and the access rules ("{ a b }", "*", "=group", "!", patterns,
# comma lists, "-user") would read it as a selector.
BAD_GROUP_NAMES = ["g\tx", "g\x01x", "gx\x7f", "caf\xe9", "g{x", "g}x", "g*", "g?x", "g[x", "g]x",
                   "g,x", "g=x", "g!x", "-g"]
GOOD_GROUP_NAMES = ["crew", "x-y", "a.b", "g_1", "team+1", "Mixed"]


def group_files(site):
    return ((site.root / "etc" / "group").read_text(),
            sorted(p.name for p in (site.data / "groups").iterdir()),
            keyword_lines(site.data / "users" / "bob", "GROUP"))


@pytest.mark.parametrize("command", ["SITE GRPADD {} The description", "SITE GRPREN testers {}"])
@pytest.mark.parametrize("name", BAD_GROUP_NAMES)
def test_a_new_group_name_holds_no_control_byte_and_selects_nothing(admin_site, command, name):
    site = admin_site
    ftp = site.ftp(encoding="latin-1")
    assert ftp.login("boss", ACCOUNT_PASSWORD).startswith("230")
    before = group_files(site)
    reply = ftp.sendcmd(command.format(name))
    assert reply.startswith("200 Group name ") and reply.endswith(" holds a forbidden character."), reply
    assert group_files(site) == before
    assert "boss" not in site.log("sysop.log")


@pytest.mark.parametrize("name", GOOD_GROUP_NAMES)
def test_plain_group_names_are_still_taken_as_typed(admin_site, name):
    site = admin_site
    ftp = site.login("boss")
    assert ftp.sendcmd(f"SITE GRPADD {name} The description") == f"200 Group {name} added."
    assert (site.data / "groups" / name).is_file()
    renamed = name + "2"
    assert ftp.sendcmd(f"SITE GRPREN {name} {renamed}") == f"200 Group {name} renamed to {renamed}."
    assert f"{renamed}:The description:" in (site.root / "etc" / "group").read_text()
    assert ftp.sendcmd(f"SITE GRPREN testers {name}") == f"200 Group testers renamed to {name}."
    assert keyword_lines(site.data / "users" / "bob", "GROUP") == [f"GROUP {name} 0"]


def test_a_group_whose_name_selects_can_still_be_described_and_deleted(admin_site):
    """Made by other means before names were checked: the commands that act
    on an existing group still reach it."""
    site = admin_site
    with open(site.root / "etc" / "group", "a") as f:
        f.write("g*:old:500:0\n")
    (site.data / "groups" / "g*").write_text("GROUP old\nSLOTS 5 1 1 0\nGROUPNFO old\nSIMULT 0\n")
    ftp = site.login("boss")
    assert ftp.sendcmd("SITE GRPNFO g* New words") == "200 Description of group g* changed."
    assert ftp.sendcmd("SITE GRPDEL g*") == "200 Group g* deleted."
    assert "g*:" not in (site.root / "etc" / "group").read_text()
    assert not (site.data / "groups" / "g*").exists()

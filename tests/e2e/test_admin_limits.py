"""What administrators may not do, tried over real logins: a group
administrator stays inside the groups he administers and hands out no flag
above a plain member's, whichever right admitted his SITE CHANGE; a site
operator who is not the master leaves the master's account, sessions and
credits alone; a shared account keeps its password; and a change whose user
file cannot be written leaves no trace in the group file, the passwd file or
the sysop log."""

import contextlib
import ftplib
import subprocess
from pathlib import Path

import pytest

from conftest import keyword_lines, passwd_entry, user_credits

RIGHTS = ["-chgrp *", "-chpgrp *", "-chgadmin *", "-grpchange *", "-grpdel *", "-grpren *",
          "-change *", "-changeflags *", "-changeratio *", "-changeallot *", "-chpass *",
          "-passwd *", "-adduser *", "-delownip *", "-give *", "-take *", "-emulate *"]

GROUPS = {"alpha": 400, "beta": 401, "staff": 402}


def account(site, name, uid, *lines, mask="IP *@127.0.0.1"):
    """A passwd entry and a user file of exactly these lines (and the mask)."""
    site.add_account(name, uid=uid, gid=400)
    site.user_file(name, *lines, mask)


@contextlib.contextmanager
def immutable(path):
    """The file cannot be replaced while the block runs: every rewrite of it
    fails at its rename."""
    subprocess.run(["chattr", "+i", str(path)], check=True)
    try:
        yield
    finally:
        subprocess.run(["chattr", "-i", str(path)], check=True)


@pytest.fixture
def groups_site(site):
    """op, the master; op2, a site operator who is not; gad, administrator of
    alpha; puppet, his member, also a plain member of beta; carol, his member
    too, a leech candidate."""
    with open(site.root / "etc" / "group", "a") as f:
        for name, gid in GROUPS.items():
            f.write(f"{name}:{name} group:{gid}:0\n")
    for name in GROUPS:
        (site.data / "groups" / name).write_text(f"GROUP {name}\nSLOTS 5 2 2 0\nGROUPNFO {name}\nSIMULT 0\n")
    site.user_file("default.user", "RATIO 3", "TAGLINE fresh")
    account(site, "op", 101, "FLAGS 1", "GROUP staff 0")
    account(site, "op2", 102, "FLAGS 1", "GROUP staff 0")
    account(site, "gad", 103, "FLAGS 2", "GROUP alpha 1", "IP *@10.0.0.1")
    account(site, "puppet", 104, "FLAGS 3", "GROUP alpha 0", "GROUP beta 0")
    account(site, "carol", 105, "FLAGS 3", "GROUP alpha 0", "RATIO 3")
    # One statistics section: ratios and credits are kept.
    site.config += ["master op", "stat_section DEFAULT /* no", *RIGHTS]
    return site


def snapshot(site):
    files = [site.root / "etc" / "passwd", site.root / "etc" / "group"]
    files += sorted((site.data / "users").iterdir()) + sorted((site.data / "groups").iterdir())
    return {path.name: path.read_text() for path in files if path.is_file()}


@pytest.mark.parametrize("command, refusal", [
    ("SITE CHGRP puppet beta", "200- You do not administer group beta."),
    ("SITE CHGRP puppet staff", "200- You do not administer group staff."),
    ("SITE CHPGRP puppet beta", "200 You do not administer group beta."),
    ("SITE CHPGRP puppet staff", "200 You do not administer group staff."),
    ("SITE CHGADMIN puppet beta", "200 You do not administer group beta."),
    ("SITE GRPCHANGE beta slots 50", "200 You do not administer group beta."),
    ("SITE GRPREN beta gamma", "200 You do not administer group beta."),
    ("SITE GRPDEL beta", "200 You do not administer group beta."),
])
def test_group_administrator_names_only_his_own_groups(groups_site, command, refusal):
    site = groups_site
    site.start()
    gad = site.login("gad")
    before = snapshot(site)
    reply = gad.sendcmd(command)
    assert refusal in reply.splitlines()
    assert snapshot(site) == before
    assert "gad" not in site.log("sysop.log")


def test_group_administrator_still_works_in_his_own_group(groups_site):
    site = groups_site
    site.start()
    gad = site.login("gad")
    assert gad.sendcmd("SITE CHGADMIN puppet alpha").endswith("200 Done.")
    assert keyword_lines(site.data / "users" / "puppet", "GROUP") == ["GROUP alpha 1", "GROUP beta 0"]
    assert gad.sendcmd("SITE GRPCHANGE alpha max_logins 3") == "200 Done."
    assert keyword_lines(site.data / "groups" / "alpha", "SIMULT") == ["SIMULT 3"]


@pytest.mark.parametrize("change, flag", [
    ("+1", "1"),     # site operator
    ("+4", "4"),     # exempt from the site's limits
    ("+7", "7"),     # user editor
    ("+i", "I"),     # no idle limit
    ("+A1", "1"),    # a harmless flag does not carry a privileged one through
])
def test_group_administrator_hands_out_no_privileged_flag(groups_site, change, flag):
    site = groups_site
    site.start()
    gad = site.login("gad")
    assert gad.sendcmd(f"SITE CHANGE carol flags {change}") == f"200 You may not give the flag {flag}."
    assert keyword_lines(site.data / "users" / "carol", "FLAGS") == ["FLAGS 3"]
    # A flag that gives nothing beyond a member's is still his to give.
    assert gad.sendcmd("SITE CHANGE carol flags +5") == "200 Done."
    assert keyword_lines(site.data / "users" / "carol", "FLAGS") == ["FLAGS 35"]


@pytest.mark.parametrize("flags, change, allowed", [
    ("7", "+7", True),     # his own flag: not above him
    ("7", "+4", False),
    ("7", "+1", False),
    ("4", "+4", True),
    ("", "+A", True),
])
def test_nobody_gives_a_flag_above_his_own(groups_site, flags, change, allowed):
    site = groups_site
    account(site, "editor", 106, f"FLAGS {flags}", "GROUP staff 0")
    site.start()
    editor = site.login("editor")
    reply = editor.sendcmd(f"SITE CHANGE carol flags {change}")
    assert (reply == "200 Done.") == allowed, reply
    assert (keyword_lines(site.data / "users" / "carol", "FLAGS") == ["FLAGS 3"]) != allowed


def change_rights(site, *lines):
    """The fixture's rights with those of SITE CHANGE replaced by `lines`."""
    site.config = [line for line in site.config if not line.startswith("-change")] + list(lines)


def sample_change_rights():
    """The lines of the sample configuration that give SITE CHANGE's rights."""
    rows = (Path(__file__).resolve().parents[2] / "doc" / "keywords.txt").read_text().splitlines()
    cells = [[cell.strip() for cell in row.split("|")] for row in rows if row.startswith("-change")]
    return [sample for *_, sample in cells]


# A group administrator's changes of a member as the group's counters follow
# them: (command, reply, the group's SLOTS line afterwards).
GROUP_ADMIN_CHANGES = [
    ("SITE CHANGE carol ratio 0", "200 Done.", "SLOTS 5 1 2 0"),      # a leech slot taken
    ("SITE CHANGE carol ratio 3", "200 Done.", "SLOTS 5 2 2 0"),      # and given back
    ("SITE CHANGE carol ratio 5", "200 You may only set the ratio 3.", "SLOTS 5 2 2 0"),
    ("SITE CHANGE carol wkly_allotment 100", "200 Done.", "SLOTS 5 2 1 0"),
    ("SITE CHANGE carol wkly_allotment 1,100", "200 Allotments are kept in section 0 only.",
     "SLOTS 5 2 1 0"),
    ("SITE CHANGE carol wkly_allotment 0", "200 Done.", "SLOTS 5 2 2 0"),
]


def test_group_administrator_changes_ratio_and_allotment_with_change_alone(groups_site):
    site = groups_site
    change_rights(site, "-change 2")
    site.start()
    gad = site.login("gad")
    for command, reply, slots in GROUP_ADMIN_CHANGES:
        assert gad.sendcmd(command) == reply, command
        assert keyword_lines(site.data / "groups" / "alpha", "SLOTS") == [slots], command


def test_sample_rights_let_group_administrators_set_ratios_only(groups_site):
    site = groups_site
    change_rights(site, *sample_change_rights())
    site.start()
    gad = site.login("gad")
    assert gad.sendcmd("SITE CHANGE carol ratio 0") == "200 Done."
    assert keyword_lines(site.data / "users" / "carol", "RATIO") == ["RATIO 0 "]
    for command in ("SITE CHANGE carol tagline mine", "SITE CHANGE carol wkly_allotment 100",
                    "SITE CHANGE carol flags +A"):
        assert gad.sendcmd(command) == "200 Permission denied.", command
    assert "mine" not in (site.data / "users" / "carol").read_text()
    # A site operator has every field through -change.
    op2 = site.login("op2")
    assert op2.sendcmd("SITE CHANGE carol tagline set by op2") == "200 Done."


# Whichever right admits the field, the ceilings hold: (rights, caller,
# command, reply).
CHANGE_CEILINGS = [
    (["-change 2"], "gad", "SITE CHANGE carol flags +1", "200 You may not give the flag 1."),
    (["-change 2"], "gad", "SITE CHANGE bert ratio 0", "200 You may not act on bert."),
    (["-change 2"], "gad", "SITE CHANGE op2 ratio 0",
     "200 You may not change that for a site operator or user editor."),
    (["-changeratio 2"], "gad", "SITE CHANGE bert ratio 0", "200 You may not act on bert."),
    (["-changeflags 2"], "gad", "SITE CHANGE carol flags +7", "200 You may not give the flag 7."),
    (["-changeflags 7"], "editor", "SITE CHANGE carol flags +1", "200 You may not give the flag 1."),
    (["-changeflags 1"], "op2", "SITE CHANGE op flags +A",
     "200 Only a master may do that for a site operator."),
    (["-changeratio 1"], "op2", "SITE CHANGE op ratio 0",
     "200 Only a master may do that for a site operator."),
    (["-changehomedir 1"], "op2", "SITE CHANGE op homedir /site",
     "200 Only a master may do that for a site operator."),
]


@pytest.mark.parametrize("rights, caller, command, reply", CHANGE_CEILINGS)
def test_either_right_leaves_the_ceilings_in_place(groups_site, rights, caller, command, reply):
    site = groups_site
    account(site, "bert", 106, "FLAGS 3", "GROUP beta 0")
    account(site, "editor", 107, "FLAGS 7", "GROUP staff 0")
    change_rights(site, *rights)
    site.start()
    client = site.login(caller)
    before = snapshot(site)
    assert client.sendcmd(command) == reply
    assert snapshot(site) == before


@pytest.mark.parametrize("command", [
    "SITE CHPASS op Taken-Over-1",
    "SITE CHPASS op *",
    "SITE CHANGE op tagline taken",
    "SITE CHANGE op comment taken",
    "SITE CHGRP op beta",
    "SITE CHPGRP op beta",
    "SITE CHGADMIN op staff",
    "SITE TAKE op 100",
    "SITE GIVE op 100",
    "SITE EMULATE op",
])
def test_only_the_master_changes_the_masters_account(groups_site, command):
    site = groups_site
    site.start()
    op2 = site.login("op2")
    before = snapshot(site)
    reply = op2.sendcmd(command)
    assert not reply.endswith("200 Done."), reply
    assert "Only a master may do that for a site operator." in reply
    assert snapshot(site) == before
    op2.quit()
    site.wait_exit()
    # The master still logs in with his own password, and no other.
    site.login("op").quit()
    site.wait_exit()
    with pytest.raises(ftplib.error_perm):
        site.login("op", "Taken-Over-1")


def test_an_emulating_master_returns_to_his_own_account(groups_site):
    site = groups_site
    site.start()
    op = site.login("op")
    assert op.sendcmd("SITE EMULATE carol") == "200 You are now carol."
    # As carol he is no master; his own account is still his to return to.
    assert op.sendcmd("SITE EMULATE op2") == "200 Only a master may do that for a site operator."
    assert op.sendcmd("SITE EMULATE op") == "200 You are now op."
    assert op.sendcmd("SITE CHPASS op2 New-Pass-123").endswith("200 Done.")


def test_the_master_changes_another_site_operators_password(groups_site):
    site = groups_site
    site.start()
    op = site.login("op")
    assert op.sendcmd("SITE CHPASS op2 New-Pass-123").endswith("200 Done.")
    op.quit()
    site.login("op2", "New-Pass-123").quit()


@pytest.mark.parametrize("kicker, target, reply", [
    ("op2", "op", "200 Only a master may kick a site operator."),
    ("op2", "op2", "200 No connection ended."),
    ("op", "op2", "200 No connection ended."),
    ("gad", "op", "200 Only a master may kick a site operator."),
])
def test_only_the_master_kicks_a_site_operator(groups_site, kicker, target, reply):
    site = groups_site
    site.config += ["-kick *"]
    site.start()
    client = site.login(kicker)
    assert client.sendcmd(f"SITE KICK {target}") == reply
    client.quit()


@pytest.mark.parametrize("killer, target, allowed", [
    ("op2", "op", False),      # the master's session
    ("gad", "op2", False),     # a site operator's, as SITE KICK has it
    ("op2", "op2", True),      # one's own other session
    ("op", "op2", True),
    ("op2", "carol", True),
])
def test_only_the_master_ends_a_site_operators_session_by_its_process_id(groups_site, killer, target,
                                                                         allowed):
    site = groups_site
    site.config += ["-kill *"]
    if killer == target:
        site.user_file(target, "FLAGS 1", "GROUP staff 0", "LOGINS 2 0 -1 -1", "IP *@127.0.0.1")
    site.start()
    victim = site.login(target)
    pid = site.launcher.wait_spawn(1)
    client = site.login(killer)
    reply = client.sendcmd(f"SITE KILL {pid}")
    if allowed:
        assert reply.endswith(f"200 Process {pid} ({target}) ended."), reply
        assert site.wait_exit() == 255
        with pytest.raises((EOFError, OSError)):
            victim.voidcmd("NOOP")
    else:
        assert reply == "200 Only a master may do that for a site operator."
        assert victim.voidcmd("NOOP").startswith("200")
        assert "killed" not in site.log("sysop.log")


@pytest.mark.parametrize("caller, target, command, allowed", [
    ("op2", "op", "SITE TAKE op 100", False),
    ("gad", "op2", "SITE TAKE op2 100", False),   # another site operator's credits too
    ("gad", "op2", "SITE GIVE op2 1", False),
    ("op", "op2", "SITE TAKE op2 100", True),
    ("op", "op2", "SITE GIVE op2 100", True),
    ("op2", "carol", "SITE TAKE carol 100", True),
])
def test_only_the_master_moves_a_site_operators_credits(groups_site, caller, target, command,
                                                        allowed):
    site = groups_site
    site.user_file("gad", "FLAGS 2", "GROUP alpha 1", "CREDITS 500", "IP *@127.0.0.1")
    site.start()
    client = site.login(caller)
    before = user_credits(site, target)
    reply = client.sendcmd(command)
    if allowed:
        assert reply.startswith(("200 Took", "200 Gave")), reply
        assert user_credits(site, target) != before
    else:
        assert reply == "200 Only a master may do that for a site operator."
        assert user_credits(site, target) == before
        assert user_credits(site, "gad") == 500


@pytest.mark.parametrize("field, password", [
    ("@", "visitor@example.org"),
    ("*", "anything"),
])
def test_shared_account_keeps_its_password(site, field, password):
    site.add_account("anonymous", uid=120, field=field)
    site.config += ["-passwd *"]
    site.start()
    visitor = site.login("anonymous", password)
    reply = visitor.sendcmd("SITE PASSWD Anon-Pass-123")
    assert "200- The password of a shared account cannot be changed." in reply.splitlines()
    assert passwd_entry(site, "anonymous")[1] == field
    visitor.quit()
    site.wait_exit()
    # The next visitor is still let in.
    site.login("anonymous", password).quit()


def test_group_administrator_deletes_his_own_mask(groups_site):
    site = groups_site
    site.start()
    gad = site.login("gad")
    reply = gad.sendcmd("SITE DELIP gad *@10.0.0.1")
    assert "200- Removed *@10.0.0.1 from gad." in reply.splitlines(), reply
    assert keyword_lines(site.data / "users" / "gad", "IP") == ["IP *@127.0.0.1"]
    # Another member's masks stay beyond "-delownip".
    reply = gad.sendcmd("SITE DELIP carol *@127.0.0.1")
    assert keyword_lines(site.data / "users" / "carol", "IP") == ["IP *@127.0.0.1"]


@pytest.mark.parametrize("change, counter", [
    ("ratio 0", 1),             # a new leech takes a leech slot
    ("wkly_allotment 100", 2),  # a new allotment takes an allotment slot
])
def test_failed_change_leaves_the_group_counters(groups_site, change, counter):
    site = groups_site
    site.start()
    gad = site.login("gad")
    slots = site.data / "groups" / "alpha"
    with immutable(site.data / "users" / "carol"), pytest.raises(ftplib.error_perm) as refused:
        gad.sendcmd(f"SITE CHANGE carol {change}")
    assert str(refused.value) == "550 Could not save the account of carol."
    assert keyword_lines(slots, "SLOTS") == ["SLOTS 5 2 2 0"]
    assert "carol" not in site.log("sysop.log")
    # Once the user file can be written the same change counts.
    assert gad.sendcmd(f"SITE CHANGE carol {change}") == "200 Done."
    values = ["5", "2", "2", "0"]
    values[counter] = "1"
    assert keyword_lines(slots, "SLOTS") == ["SLOTS " + " ".join(values)]
    assert "changed" in site.log("sysop.log") and "'carol'" in site.log("sysop.log")


def test_adduser_whose_user_file_fails_leaves_no_passwd_entry(groups_site):
    site = groups_site
    passwd = site.root / "etc" / "passwd"
    passwd.chmod(0o600)   # as on a real site: root's alone
    (site.data / "users" / "newbie").mkdir()   # no user file can take its place
    site.start()
    op = site.login("op")
    with pytest.raises(ftplib.error_perm) as refused:
        op.sendcmd("SITE ADDUSER newbie Newbie-Pass-1")
    assert str(refused.value).splitlines()[-1] == "550 Could not save the account of newbie."
    assert passwd_entry(site, "newbie") is None
    assert "Could not delete newbie" not in site.log("error.log")


@pytest.mark.parametrize("value, stored", [
    ("-3", None),
    ("-32768", None),
    ("40000", None),
    ("-2", "-2"),
    ("-1", "-1"),
    ("0", "0"),
    ("32767", "32767"),
])
def test_grpchange_keeps_counters_meaningful(groups_site, value, stored):
    site = groups_site
    site.start()
    op = site.login("op")
    reply = op.sendcmd(f"SITE GRPCHANGE beta leech_slots {value}")
    line = keyword_lines(site.data / "groups" / "beta", "SLOTS")
    if stored is None:
        assert reply == "200 Invalid value."
        assert line == ["SLOTS 5 2 2 0"]
    else:
        assert reply == "200 Done."
        assert line == [f"SLOTS 5 {stored} 2 0"]


# What a site operator who is not a master tried on op3, another site
# operator, and on the group staff, which holds the master's account and
# op3's, with the reply it now gets.
MASTER_ONLY = "200 Only a master may do that for a site operator."
OPERATOR_TARGETS = [
    ("SITE CHANGE op3 idle_time 1", MASTER_ONLY),
    ("SITE CHANGE op3 num_logins 1 1", MASTER_ONLY),
    ("SITE CHANGE op3 max_dlspeed 1", MASTER_ONLY),
    ("SITE CHANGE op3 max_sim_down 0", MASTER_ONLY),
    ("SITE CHANGE op3 wkly_allotment 1000000T", MASTER_ONLY),
    ("SITE CHANGE op3 tagline taken", MASTER_ONLY),
    ("SITE CHANGE op3 flags +A", "200 Only a master may change the flags of a site operator."),
    ("SITE CHANGE { op3 op } ratio 5", "200- op3 not changed."),
    ("SITE CHANGE =staff ratio 5", "200 1 accounts changed."),     # op2's own record alone
    ("SITE CHANGE * ratio 5", "200 5 accounts changed."),          # the plain members and op2
    ("SITE CHGRP op3 beta", MASTER_ONLY),
    ("SITE CHGADMIN op3 staff", MASTER_ONLY),
    ("SITE CHPGRP op3 beta", MASTER_ONLY),
    ("SITE CHPASS op3 Taken-Over-1", "200- Only a master may do that for a site operator."),
    ("SITE ADDIP op3 *@10.9.9.9", "200- Only a master may do that for a site operator."),
    ("SITE DELIP op3 0", MASTER_ONLY),
    ("SITE DELUSER op3", "200 Only a master may delete a site operator."),
    ("SITE RENUSER op3 sop3", MASTER_ONLY),
    ("SITE GRPREN staff sops", MASTER_ONLY),
    ("SITE GRPCHANGE staff slots 50", MASTER_ONLY),
    ("SITE GRPCHANGE { staff } slots 50", "200- staff not changed."),
    ("SITE GRPCHANGE * slots 50", "200 2 groups changed."),        # alpha and beta
    ("SITE GRPNFO staff taken over", MASTER_ONLY),
    ("SITE GRPDEL staff", MASTER_ONLY),
]


def operators_files(site):
    """What the commands above must leave as it was: the records of the
    master and of op3, the group staff and the two databases."""
    names = {"op", "op3", "staff", "passwd", "group"}
    return {name: text for name, text in snapshot(site).items() if name in names}


@pytest.mark.parametrize("command, reply", OPERATOR_TARGETS)
def test_an_operator_who_is_no_master_leaves_other_operators_and_their_groups_alone(groups_site,
                                                                                   command, reply):
    site = groups_site
    account(site, "op3", 108, "FLAGS 1", "GROUP staff 0")
    site.config += ["-renuser *", "-addip *", "-delip *", "-deluser *", "-grpnfo *"]
    site.start()
    op2 = site.login("op2")
    before = operators_files(site)
    assert reply in op2.sendcmd(command).splitlines()
    assert operators_files(site) == before
    assert not [line for line in site.log("sysop.log").splitlines()
                if "op3" in line or "staff" in line or "'op'" in line]


@pytest.mark.parametrize("caller, command, changed", [
    ("op", "SITE CHANGE op3 idle_time 1", "op3"),           # the master may
    ("op", "SITE GRPREN staff sops", "staff"),
    ("op2", "SITE CHANGE op2 idle_time 1", "op2"),          # his own account is his
    ("op2", "SITE GRPCHANGE beta slots 50", "beta"),        # a group of plain members
    ("op2", "SITE CHANGE carol idle_time 1", "carol"),
])
def test_the_master_and_plain_targets_are_still_changed(groups_site, caller, command, changed):
    site = groups_site
    account(site, "op3", 108, "FLAGS 1", "GROUP staff 0")
    site.start()
    client = site.login(caller)
    before = snapshot(site)
    assert client.sendcmd(command).endswith(("200 Done.", "renamed to sops.")), command
    after = snapshot(site)
    assert before.get(changed) != after.get(changed)


@pytest.mark.parametrize("value", ["0xFFFFFFFFFFFFFFFF", "9300000000000000000", "10000000000T"])
def test_an_allotment_beyond_the_credits_range_is_refused(groups_site, value):
    site = groups_site
    site.start()
    op = site.login("op")
    before = snapshot(site)
    assert op.sendcmd(f"SITE CHANGE carol wkly_allotment {value}") == "200 Invalid value."
    assert snapshot(site) == before
    # The largest that fits is taken, and becomes the credits as it stands.
    assert op.sendcmd("SITE CHANGE carol wkly_allotment 8589934591T") == "200 Done."
    assert user_credits(site, "carol") == 8589934591 * 1073741824


@pytest.mark.parametrize("command", [
    "SITE ADDUSER boss Pass.Word12 *@127.0.0.1",
    "SITE GADDUSER alpha boss Pass.Word12 *@127.0.0.1",
    "SITE RENUSER carol boss",
])
def test_no_account_takes_a_name_the_master_line_holds(groups_site, command):
    site = groups_site
    site.config = [line for line in site.config if not line.startswith("master ")] + ["master op boss"]
    site.config += ["-renuser *", "-gadduser *"]
    site.start()
    op = site.login("op")
    assert op.sendcmd(command) == "200 That name is reserved."
    assert not (site.data / "users" / "boss").exists()
    assert passwd_entry(site, "boss") is None


@pytest.mark.parametrize("template_home, home", [
    (None, "/site"),                 # no template home: the base of the homes
    ("/site/$qvuser", "/site/newbie"),
    ("/", None),                     # outside min_homedir: no account
    ("/ftp-data", None),
])
def test_a_new_account_never_gets_a_home_outside_min_homedir(groups_site, template_home, home):
    site = groups_site
    lines = ["RATIO 3"] + ([f"HOMEDIR {template_home}"] if template_home else [])
    site.user_file("default.user", *lines)
    site.config += ["min_homedir /site"]
    site.start()
    op = site.login("op")
    reply = op.sendcmd("SITE ADDUSER newbie Pass.Word12")
    if home:
        assert reply.endswith("200 User newbie added."), reply
        assert passwd_entry(site, "newbie")[5] == home
    else:
        assert "newbie added" not in reply
        assert passwd_entry(site, "newbie") is None
        assert not (site.data / "users" / "newbie").exists()


@pytest.mark.parametrize("name", ["a\tb", "a\x01b", "ab\x7f", "caf\xe9"])
def test_a_new_account_name_holds_no_control_byte(groups_site, name):
    site = groups_site
    site.config += ["-renuser *"]
    site.start()
    op = site.login("op")
    before = snapshot(site)
    op.encoding = "latin-1"
    assert op.sendcmd(f"SITE ADDUSER {name} Pass.Word12") == "200 The name holds forbidden characters."
    assert op.sendcmd(f"SITE RENUSER carol {name}") == "200 The name holds forbidden characters."
    assert snapshot(site) == before

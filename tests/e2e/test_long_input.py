"""Over-long input over a real connection: every command answers arguments
as long as a command line allows, also from a directory so deep that they
take the path past what the system takes, and the session goes on. No
client's text may end a session with an assertion report: the site's check
at the end fails the test on one."""

import re

import pytest

from conftest import ACCOUNT_PASSWORD

# Every right a SITE word or a CHANGE field asks for, so that each reaches
# the code behind its refusals.
RIGHTS = ["-addip", "-adduser", "-change", "-changeallot", "-changeflags", "-changehomedir", "-changeratio",
          "-changesratio", "-chgadmin", "-chgrp", "-chmod", "-chpass", "-chpgrp", "-deluser", "-dirs",
          "-errlog", "-flags", "-gadduser", "-ginfo", "-give", "-group", "-groups", "-grp", "-grpadd",
          "-grpchange", "-grpdel", "-grpnfo", "-grpren", "-help", "-info", "-kick", "-kill", "-laston",
          "-logins", "-misc", "-msg", "-nuke", "-onel", "-oneladd", "-passwd", "-predupe", "-purge", "-readd",
          "-renuser", "-reqlog", "-request", "-requestadd", "-seen", "-show", "-stats", "-swho", "-syslog",
          "-take", "-traffic", "-undupe", "-unnuke", "-update", "-user", "-users", "-who", "-wipe"]
PATH_RIGHTS = ["upload", "download", "makedir", "delete", "rename", "resume", "overwrite", "dirlog",
               "nuke", "unnuke"]

# Command words with what may precede the long part of the line: the words
# that take arguments, and the SITE words with each leading argument they
# check before the next one.
COMMANDS = ["USER", "PASS", "PORT", "TYPE", "STRU", "MODE", "RETR", "STOR", "APPE", "ALLO", "REST", "RNFR",
            "RNTO", "DELE", "CWD", "LIST", "NLST", "STAT", "HELP", "MKD", "RMD", "STOU", "SIZE", "MDTM",
            "AUTH", "PBSZ", "PROT", "SSCN", "EPRT", "CEPR", "SITE"]
SITE_WORDS = ["CHMOD 755", "TIME", "NEW", "NUKES", "UNNUKES", "WHO", "SWHO", "STAT", "STATS", "UPDATE",
              "TRAFFIC", "NUKETOP", "SYSLOG", "ERRLOG", "REQLOG", "LOGINS", "WKUP", "ALUP", "WELCOME", "VERS",
              "HELP", "TAGLINE", "MSG", "MSG boss", "KILL", "KICK", "EMULATE", "RENUSER", "RENUSER joe",
              "ADDUSER", "ADDUSER x1", "GADDUSER", "GADDUSER testers", "GADDUSER testers x2", "DELUSER",
              "READD", "GRPADD", "GRPADD g1", "GRPDEL", "CHGRP", "CHGRP joe", "GIVE joe", "GIVE joe 1",
              "TAKE joe 1", "NUKE", "NUKE d 3", "UNNUKE", "UNNUKE d", "SEARCH", "ADDIP", "ADDIP joe",
              "DELIP joe", "CHANGE", "CHANGE joe", "FLAGS", "DUPE", "DUPE -max 3", "UNDUPE", "PREDUPE", "FDUPE",
              "USER", "USERS", "GROUP", "GROUPS", "GRPNFO", "GRPNFO testers", "GRPREN", "GRPREN testers",
              "COLOR", "GINFO", "ONEL", "REQFILLED", "SEEN", "LASTON", "REQUEST", "GPAL", "GPWK", "PURGE",
              "WIPE", "CHPASS", "CHPASS joe", "PASSWD", "MONTHUP", "DAYUP", "GPDAYUP", "IDLE", "SHOW",
              "ALIAS", "CDPATH", "XDUPE", "GRPCHANGE", "GRPCHANGE testers", "GRP", "CHGADMIN",
              "CHGADMIN joe", "CHPGRP", "CHPGRP joe"]
SITE_WORDS += ["CHANGE joe " + field for field in [
    "ratio", "sratio", "max_dlspeed", "max_ulspeed", "max_sim_down", "max_sim_up", "wkly_allotment",
    "idle_time", "tagline", "comment", "num_logins", "time_limit", "timeframe", "credits", "flags", "homedir",
    "startup_dir", "expires"]]
SITE_WORDS += ["GRPCHANGE testers " + field for field in [
    "slots", "leech_slots", "allot_slots", "max_allot_size", "max_logins", "comment"]]

LINE_MAX = 1010        # a line of this much and its line end is one the daemon reads


def long_lines(head):
    """The head followed by as much text as a line takes: one word, many
    words, slash-separated components, and a short word before a long one."""
    room = LINE_MAX - len(head) - 1
    return [f"{head} {'a' * room}",
            f"{head} {' '.join(['b' * 99] * (room // 100))}",
            f"{head} {'/'.join(['c' * 250] * (room // 251))}",
            f"{head} {'d' * 30} {'e' * (room - 31)}"]


# Components of 250 characters, within the system's limit for one name,
# as deep as the limit for a whole path allows.
DEEP = ["%c" % (ord("f") + i) * 250 for i in range(15)]


@pytest.fixture
def boss_site(site):
    """A site operator with every right, and an account for the words that
    name one."""
    site.add_account("boss", uid=0, user_lines=("FLAGS 1",), home="/site")
    site.add_account("joe", home="/site/joe")
    site.user_file("default.user", "HOMEDIR /site", "TAGLINE fresh", "GROUP testers 0")
    (site.data / "groups" / "testers").write_text("GROUP testers\n")
    site.config += [f"{right} *" for right in RIGHTS] + [f"{right} * *" for right in PATH_RIGHTS]
    site.config += ["master boss", "stat_section DEFAULT *"]
    site.start()
    return site


def boss_session(site, deep):
    c = site.raw()
    assert c.reply().startswith(b"220")
    c.command("USER boss")
    assert c.command(f"PASS {ACCOUNT_PASSWORD}").startswith(b"230")
    if deep:
        for name in DEEP:
            assert c.command(f"MKD {name}").startswith(b"257")
            assert c.command(f"CWD {name}").startswith(b"250")
    return c


@pytest.mark.parametrize("deep", [False, True], ids=["at-home", "deep-below-it"])
def test_every_command_answers_lines_as_long_as_they_come(boss_site, deep):
    c = boss_session(boss_site, deep)
    lines = [line for word in COMMANDS for line in long_lines(word)]
    lines += [line for word in SITE_WORDS for line in long_lines(f"SITE {word}")]
    for line in lines:
        reply = c.command(line)
        assert re.search(rb"(^|\n)\d{3} [^\n]*\r\n$", reply), (line[:40], reply[-200:])
        assert c.command("NOOP").startswith(b"200"), (line[:40], reply[-200:])


# The name the deep directory takes past the limit, in components the
# system takes one by one.
NAME = "n" * 200 + "/" + "m" * 200
TOO_LONG = f"{NAME}: File name too long.\r\n"

# Each command whose path grows past the limit answers as for a name the
# system refused.
PATH_REPLIES = [
    ("RETR", "550 " + TOO_LONG),
    ("STOR", f"550 System Error- {NAME[:65]}: File name too long.\r\n"),
    ("APPE", f"550 System Error- {NAME[:65]}: File name too long.\r\n"),
    ("RNFR", "550 " + TOO_LONG),
    ("DELE", "550 " + TOO_LONG),
    ("RMD", "550 " + TOO_LONG),
    ("MKD", f"550 System Error- {NAME[:35]}: File name too long.\r\n"),
    ("SIZE", "550 " + TOO_LONG),
    ("MDTM", "550 " + TOO_LONG),
    ("CWD", f"550 {NAME}: no such directory, or access denied.\r\n"),
    ("NLST", "550- " + TOO_LONG + "550 No files found.\r\n"),
    ("STAT", f"213- status of {NAME}:\r\n213 End of status.\r\n"),
    ("SITE CHMOD 755", "550 " + TOO_LONG),
    ("SITE WIPE", f'200 Cannot wipe "{NAME}".\r\n'),
    ("SITE NUKE", "200 Cannot examine that directory.\r\n", " 3 bad"),
    ("SITE UNNUKE", f"200 Cannot unnuke {NAME}.\r\n", " good"),
]


def test_paths_past_the_limit_are_refused_as_too_long(boss_site):
    c = boss_session(boss_site, deep=True)
    for command, want, *after in PATH_REPLIES:
        reply = c.command(f"{command} {NAME}{''.join(after)}")
        assert reply.decode() == want, command
        assert c.command("NOOP").startswith(b"200"), command

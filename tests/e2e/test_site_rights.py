"""SITE words whose argument form has an access keyword of its own: the
bare form and the argument form are admitted by different rules, over a
real login."""

import pytest

DENIED = "200 Permission denied."

# (argument form, keyword of the bare form, keyword of the argument form)
ARGUMENT_FORMS = [
    ("SITE ONEL nice site", "-onel", "-oneladd"),
    ("SITE REQUEST some release", "-request", "-requestadd"),
    ("SITE USER alice", "-users", "-user"),
]


@pytest.fixture
def words_site(site):
    site.add_account("alice", uid=101)
    site.config += ["stat_section DEFAULT /* no", "oneliners 5", "requests /ftp-data/requests 10"]
    (site.data / "requests").write_text("")
    return site


@pytest.mark.parametrize("command, bare, with_arg", ARGUMENT_FORMS)
def test_bare_right_does_not_admit_the_argument_form(words_site, command, bare, with_arg):
    site = words_site
    site.config += [f"{bare} *", f"{with_arg} !*"]
    site.start()
    alice = site.login("alice")
    before = (site.data / "requests").read_text()
    assert alice.sendcmd(command) == DENIED
    assert (site.data / "requests").read_text() == before
    oneliners = site.data / "logs" / "oneliners.log"
    assert not oneliners.exists() or oneliners.stat().st_size == 0


@pytest.mark.parametrize("command, bare, with_arg", ARGUMENT_FORMS)
def test_argument_right_alone_admits_the_argument_form(words_site, command, bare, with_arg):
    site = words_site
    site.config += [f"{bare} !*", f"{with_arg} *"]
    site.start()
    alice = site.login("alice")
    reply = alice.sendcmd(command)
    assert reply.startswith("200") and DENIED not in reply.splitlines(), reply
    # The bare form keeps its own rule.
    assert alice.sendcmd(" ".join(command.split()[:2])) == DENIED

"""User messages, credit transfers, oneliners, requests and the last-online
list with real logins: the replies and the files they leave behind."""

import struct
import threading

import pytest

from conftest import user_credits

ONELINER = struct.Struct("=24s24s64si100s")
LASTON = struct.Struct("=24s24s64siiII8s")


def text(field):
    return field.split(b"\0", 1)[0].decode()


@pytest.fixture
def two(site):
    site.add_account("alice", uid=101, user_lines=("CREDITS 100", "LOGINS 10 10"))
    site.add_account("bob", uid=102, user_lines=("CREDITS 10",))
    site.config += [
        "stat_section DEFAULT /* no",
        "oneliners 5",
        "requests /ftp-data/requests 10",
        "lastonline 0",
        *(f"{keyword} *" for keyword in ("-msg", "-give", "-take", "-onel", "-oneladd", "-request",
                                         "-requestadd", "-laston")),
    ]
    (site.data / "requests").write_text("")
    return site


def test_message_is_read_moved_and_purged_at_quit(two):
    site = two
    site.start()
    alice = site.login("alice")
    assert alice.sendcmd("SITE MSG bob hello there").startswith("200")
    assert alice.sendcmd("SITE MSG bob again").startswith("200")
    alice.quit()

    box = site.data / "msgs" / "bob"
    lines = box.read_text().split("\n")
    assert lines[1].startswith("!HFrom: !Calice !H(!C") and lines[1].endswith("!H)!0")
    assert lines[2] == "-" * 74
    assert lines[3:] == ["!Hhello there!0", "", "!Hagain!0", ""]
    assert box.stat().st_mode & 0o002 == 0

    bob = site.login("bob")
    # The directory change tells of the waiting messages.
    assert "250- You have new messages" in bob.sendcmd("CWD .")
    reply = bob.sendcmd("SITE MSG read")
    assert "hello there" in reply and "again" in reply
    assert not box.exists()
    assert (site.data / "msgs" / "bob.purge").exists()
    bob.quit()
    assert site.launcher.wait_all()
    assert not (site.data / "msgs" / "bob.purge").exists()


def test_give_and_take_change_both_user_files(two):
    site = two
    site.start()
    alice = site.login("alice")
    assert alice.sendcmd("SITE GIVE bob 60 for you").startswith("200")
    assert alice.sendcmd("SITE GIVE bob 41") == "200 You cannot give more credits than you have."
    assert alice.sendcmd("SITE TAKE bob 5").startswith("200")
    alice.quit()
    assert site.launcher.wait_all()
    assert user_credits(site, "alice") == 40
    assert user_credits(site, "bob") == 65
    box = (site.data / "msgs" / "bob").read_text()
    assert "!Halice gave you 60K of credits saying: for you .!0\n" in box
    assert "!Halice took 5K of credits away from you.!0\n" in box
    assert "'alice' (non-siteop) transferred 60K to bob" in site.log("sysop.log")


def test_oneliner_is_stored_and_listed(two):
    site = two
    (site.data / "text" / "onel.body").write_text("%[%s]ou says %[%s]om\n")
    site.start()
    alice = site.login("alice")
    assert alice.sendcmd("SITE ONEL nice site").startswith("200")
    reply = alice.sendcmd("SITE ONEL")
    assert "200- alice says nice site" in reply
    alice.quit()
    data = (site.data / "logs" / "oneliners.log").read_bytes()
    assert len(data) == ONELINER.size == 216
    user, group, tagline, when, message = ONELINER.unpack(data)
    assert (text(user), text(group), text(message)) == ("alice", "testers", "nice site")
    assert when > 0


def test_concurrent_requests_are_all_kept_and_one_is_filled(two):
    site = two
    site.start()
    clients = [site.login("alice") for _ in range(6)]
    barrier = threading.Barrier(len(clients))
    replies = [None] * len(clients)

    def add(i):
        barrier.wait()
        replies[i] = clients[i].sendcmd(f"SITE REQUEST release number {i}")

    threads = [threading.Thread(target=add, args=(i,)) for i in range(len(clients))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert all(r.startswith("200") for r in replies)
    lines = (site.data / "requests").read_text().split("\n")[:-1]
    assert len(lines) == 12
    assert sorted(line.rstrip() for line in lines[1::2]) == [f"release number {i}" for i in range(6)]
    for c in clients:
        c.quit()

    bob = site.login("bob")
    listing = bob.sendcmd("SITE REQUEST")
    assert listing.count("release number") == 6
    filled = lines[5].rstrip()
    assert bob.sendcmd("SITE REQFILLED 3").startswith("200")
    bob.quit()
    assert site.launcher.wait_all()
    rest = (site.data / "requests").read_text().split("\n")[:-1]
    assert len(rest) == 10 and filled not in [line.rstrip() for line in rest]
    box = (site.data / "msgs" / "alice").read_text()
    assert "!HYour request was filled by bob: !0\n" in box
    assert f"!H{filled}!0\n" in box
    assert f"bob filled: {filled}, requested by alice" in site.log("request.log")


def test_logout_appends_the_last_online_record(two):
    site = two
    (site.data / "text" / "laston.body").write_text("%[%s]Lu %[%s]Lg %[%s]Ls\n")
    site.start()
    site.login("bob").quit()
    assert site.launcher.wait_all()
    data = (site.data / "logs" / "laston.log").read_bytes()
    assert len(data) == LASTON.size == 136
    user, group, tagline, login_time, logout_time, up, down, status = LASTON.unpack(data)
    assert (text(user), text(group), text(tagline)) == ("bob", "testers", "No TagLine Set")
    assert status == b"-----\0\0\0"
    assert 0 < login_time <= logout_time
    assert (up, down) == (0, 0)

    alice = site.login("alice")
    assert "200- bob testers -----" in alice.sendcmd("SITE LASTON -bob")
    alice.quit()

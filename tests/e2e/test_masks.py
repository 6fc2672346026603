"""Clients admitted or refused before the greeting by the address masks of
the user files: connections from other loopback addresses, CIDR blocks and
wildcards, mask files with deny lines, and IPv6 addresses in their full
form in the log and the online table."""

import os
import signal
import time

import pytest

from conftest import expect_closed_silently, fnv1a_64, occupied, wait_settled

REFUSED = ": connection refused: ident@ip not added to any users."
V6_LOOPBACK = "0000:0000:0000:0000:0000:0000:0000:0001"


def _users(site, users, mask_files):
    (site.data / "users" / "admitted").unlink()
    (site.data / "masks").mkdir()
    for name, lines in users.items():
        site.user_file(name, *lines)
    for name, text in mask_files.items():
        (site.data / "masks" / name).write_text(text)


# Each user file's masks, the mask files under /ftp-data/masks (a mask needs
# an "@", so their names hold one), the client's address, and whether it is
# greeted.
@pytest.mark.parametrize("users, mask_files, source, greeted", [
    pytest.param({"a": ["IP *@127.0.0.1"]}, {}, "127.0.0.9", False, id="other-address"),
    pytest.param({"a": ["IP *@127.0.0.1"]}, {}, "127.0.0.1", True, id="listed-address"),
    pytest.param({"a": ["IP *@127.0.0.8/29"]}, {}, "127.0.0.9", True, id="inside-block"),
    pytest.param({"a": ["IP *@127.0.0.16/29"]}, {}, "127.0.0.9", False, id="outside-block"),
    pytest.param({"a": ["IP *@127.0.0.?"]}, {}, "127.0.0.9", True, id="wildcard"),
    pytest.param({"a": ["IP *@127.0.0."]}, {}, "127.0.0.9", True, id="trailing-dot"),
    pytest.param({"a": ["IP *@127.0.0."]}, {}, "127.0.1.9", False, id="trailing-dot-other"),
    pytest.param({"a": ["IP *@127.0.0.9/33"]}, {}, "127.0.0.9", False, id="bad-width"),
    pytest.param({"a": ["IP !/ftp-data/masks/a@list", "IP *@127.0.0.9"]},
                 {"a@list": "!127.0.0.9\n*@127.0.0.0/8\n"}, "127.0.0.9", False,
                 id="deny-line-before-a-later-mask"),
    pytest.param({"a": ["IP !/ftp-data/masks/a@list", "IP *@127.0.0.9"]},
                 {"a@list": "!127.0.0.9\n*@127.0.0.0/8\n"}, "127.0.0.10", True,
                 id="allow-line-of-the-file"),
    pytest.param({"a": ["IP !/ftp-data/masks/a@list", "IP *@127.0.0.9"]},
                 {"a@list": "# nobody denied\n"}, "127.0.0.9", True, id="mask-after-the-file"),
    pytest.param({"a": ["IP !/ftp-data/masks/a@list"], "b": ["IP *@127.0.0.9"]},
                 {"a@list": "!127.0.0.9\n"}, "127.0.0.9", True, id="deny-for-one-user-only"),
    pytest.param({"a": ["IP !/ftp-data/masks/a@list", "IP *@127.0.0.1"]},
                 {"a@list": "*@" + "1" * 300 + "\n\n*@127.0.0.9 # office\n"}, "127.0.0.9", True,
                 id="malformed-lines-passed-over"),
])
def test_masks_admit_before_the_greeting(site, users, mask_files, source, greeted):
    _users(site, users, mask_files)
    site.config += ["login_prompt ok"]
    site.start("-I", "0", "-n", "0")
    with site.raw(source=source) as c:
        if greeted:
            assert c.reply() == b"220 ok\r\n"
            assert c.command("QUIT").startswith(b"221 ")
            expect_closed_silently(site, c, 0)
        else:
            expect_closed_silently(site, c, 0)
            pid = site.launcher.pids[0]
            assert (pid, f"*@{source} ({source})" + REFUSED) in site.log_lines("login.log")


def test_malformed_mask_lines_are_logged(site):
    _users(site, {"a": ["IP !/ftp-data/masks/a@list"]},
           {"a@list": "*@" + "1" * 300 + "\n\n*@127.0.0.1\n"})
    site.start("-I", "0", "-n", "0")
    with site.raw() as c:
        assert c.reply().startswith(b"220 ")
    errors = site.log_messages("error.log")
    assert any("of a's mask file skipped: line longer than 260 characters." in m for m in errors), errors
    assert "Empty line of a's mask file skipped." in errors


@pytest.mark.parametrize("mask, greeted", [
    pytest.param("IP *@::1", True, id="short-form"),
    pytest.param("IP *@" + V6_LOOPBACK, True, id="full-form"),
    pytest.param("IP *@::/0", True, id="every-address"),
    pytest.param("IP *@::2", False, id="other-address"),
    pytest.param("IP *@127.0.0.1", False, id="ipv4-mask"),
])
def test_ipv6_client_in_full_form(site, mask, greeted):
    _users(site, {"a": [mask]}, {})
    site.config += ["login_prompt ok"]
    site.start("-I", "0", "-n", "0", host="::1")
    with site.raw() as c:
        if greeted:
            assert c.reply() == b"220 ok\r\n"
            wait_settled(site, [c])
            slots = occupied(site)
            assert [s["host"] for _, _, s, _ in slots.values()] == ["*@" + V6_LOOPBACK]
            assert c.command("QUIT").startswith(b"221 ")
            expect_closed_silently(site, c, 0)
        else:
            expect_closed_silently(site, c, 0)
            pid = site.launcher.pids[0]
            assert (pid, f"*@{V6_LOOPBACK} ({V6_LOOPBACK})" + REFUSED) in site.log_lines("login.log")


# --- the index of masks beside the user files ---

def _greeted(site, source):
    """Whether a client from the address is greeted; the daemon's end is waited for."""
    with site.raw(source=source) as c:
        greeted = c.reply().startswith(b"220 ")
        if greeted:
            assert c.command("QUIT").startswith(b"221 ")
        assert c.read_to_eof() == b""
    assert site.wait_exit() == 0
    return greeted


def _index_lines(site):
    """The mask lines of the index, once its head line is seen to vouch
    for the rest: the index is whole."""
    path = site.data / "users.masks"
    if not path.exists():
        return None
    head, _, body = path.read_bytes().partition(b"\n")
    _, kind, _, digest = head.split(b"\t")
    assert kind == b"T" and int(digest, 16) == fnv1a_64(body)
    return {line for line in body.decode().splitlines() if line.split("\t")[1] in ("0", "1")}


def test_the_mask_index_follows_hand_edits(site):
    others = {f"u{i:03d}": [f"IP *@127.1.0.{i}"] for i in range(60)}
    _users(site, {**others, "b": ["IP *@127.0.0.9"]}, {})
    site.start("-I", "0", "-n", "0")
    assert _greeted(site, "127.0.0.9")
    assert "b\t0\t*@127.0.0.9" in _index_lines(site)
    assert not _greeted(site, "127.0.0.10")
    # A mask added by hand, in place, which the index does not hold.
    with open(site.data / "users" / "u007", "a") as f:
        f.write("IP *@127.0.0.10\n")
    assert _greeted(site, "127.0.0.10")
    assert "u007\t0\t*@127.0.0.10" in _index_lines(site)
    # A mask taken out by hand, which the index still names.
    site.user_file("b", "GROUP testers 0")
    (site.data / "users.masks").write_text("b\t0\t*@127.0.0.9\n")
    assert not _greeted(site, "127.0.0.9")
    # An index a hand or a torn write spoiled, and one naming a user gone.
    for text in ["\0garbage\tx", "u007\t0", "gone\t0\t*@127.0.0.10\n"]:
        (site.data / "users.masks").write_text(text)
        assert _greeted(site, "127.0.0.10")
        assert not _greeted(site, "127.0.0.9")
    # A mask file that the index cannot see into: its user is always asked.
    (site.data / "masks" / "m@list").write_text("*@127.0.0.11\n")
    site.user_file("b", "GROUP testers 0", "IP !/ftp-data/masks/m@list")
    assert _greeted(site, "127.0.0.11")
    (site.data / "masks" / "m@list").write_text("*@127.0.0.12\n")
    assert _greeted(site, "127.0.0.12")
    assert not _greeted(site, "127.0.0.11")


def test_a_kill_while_the_mask_index_is_written_leaves_it_whole(site):
    _users(site, {f"u{i:04d}": [f"IP *@127.1.{i // 250}.{i % 250}"] for i in range(3000)}, {})
    site.start("-I", "0", "-n", "0")
    assert not _greeted(site, "127.0.0.9")
    old = _index_lines(site)
    assert len(old) == 3000
    site.user_file("u0042", "IP *@127.0.0.9")
    new = old - {"u0042\t0\t*@127.1.0.42"} | {"u0042\t0\t*@127.0.0.9"}
    spawned = 1
    for delay in [0.0, 0.005, 0.01, 0.02, 0.03, 0.05, 0.08, 0.12]:
        client = site.raw(source="127.0.0.9")
        spawned += 1
        pid = site.launcher.wait_spawn(spawned)
        time.sleep(delay)
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass            # done before the kill
        site.launcher.wait_exit_pid()
        client.close()
        # Whatever the kill cut short, the index is the old one or the new
        # one, whole, and the next client is answered as the files say.
        assert _index_lines(site) in (old, new)
    site.expect_exit(-signal.SIGKILL)
    assert _greeted(site, "127.0.0.9")
    assert _index_lines(site) == new
    assert not _greeted(site, "127.0.0.8")


def test_a_refusal_reads_only_the_user_files_changed_since_the_index(site):
    """A client no user admits is refused on the index's word for every user
    file unchanged since the index was written: the file with a malformed
    mask, whose every read is logged, is not read again. A file changed in
    place, an index spoiled by hand and a new user file are read."""
    others = {f"u{i:03d}": [f"IP *@127.1.0.{i}"] for i in range(40)}
    _users(site, {**others, "odd": ["IP nohostmask", "IP *@127.1.1.1"]}, {})
    site.start("-I", "0", "-n", "0")

    def reads_of_odd():
        return site.log("error.log").count("loading userfile for odd: nohostmask")

    # Only files changed well before a walk began are taken on its word.
    time.sleep(3.1)
    assert not _greeted(site, "127.0.0.9")
    assert reads_of_odd() == 1
    for _ in range(2):
        assert not _greeted(site, "127.0.0.9")
        assert reads_of_odd() == 1
    # A mask added in place to a file the index vouched for.
    with open(site.data / "users" / "u007", "a") as f:
        f.write("IP *@127.0.0.9\n")
    assert _greeted(site, "127.0.0.9")
    assert not _greeted(site, "127.0.0.10")
    assert reads_of_odd() == 1
    # A new user file, and then an index spoiled by hand: read, as is all.
    site.user_file("late", "IP *@127.0.0.10")
    assert _greeted(site, "127.0.0.10")
    path = site.data / "users.masks"
    path.write_bytes(path.read_bytes().replace(b"*@127.1.0.3\n", b"*@127.1.0.4\n"))
    assert not _greeted(site, "127.0.0.11")
    assert reads_of_odd() == 2
    assert "u003\t0\t*@127.1.0.3" in _index_lines(site)

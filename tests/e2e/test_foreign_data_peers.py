"""Data connections from an address other than the client's: the
"allow_fxp" lines that let them through and the "pre_fxp_check" program
that judges them, as a client that opens its data connection from
127.0.0.2 meets them."""

import socket

import pytest

from conftest import TIMEOUT, TRANSFER_RIGHTS, check_script, make_home, put_file, raw_login, raw_pasv

FOREIGN = "127.0.0.2"


@pytest.fixture
def joe(site):
    home = make_home(site)
    (home / "sub").mkdir()
    put_file(home, "f.bin", b"content of f")
    put_file(home / "sub", "g.txt", b"content of g")
    site.config += TRANSFER_RIGHTS
    return site, home


def foreign_data(site, c):
    """PASV, and a data connection to it from the foreign address."""
    host, port = raw_pasv(c)
    data = socket.create_connection((host, port), timeout=TIMEOUT, source_address=(FOREIGN, 0))
    return site.track(data)


def refusal(word):
    return f"425 Transfers {word} a foreign address are not allowed.\r\n".encode()


def settle(c, data, command):
    """Lets an allowed transfer finish from the client's side; its final reply."""
    if command.startswith("STOR"):
        data.sendall(b"uploaded")
    else:
        while data.recv(65536):
            pass
    data.close()
    return c.reply()


@pytest.mark.parametrize("line, command, allowed", [
    # A line without access tokens applies to everyone, and says no.
    ("allow_fxp no no yes", "LIST", False),
    ("allow_fxp no no yes", "RETR f.bin", False),
    ("allow_fxp no no yes", "STOR up.bin", False),
    # Its answers for each direction.
    ("allow_fxp yes no yes", "RETR f.bin", True),
    ("allow_fxp yes no yes", "STOR up.bin", False),
    ("allow_fxp no yes no", "STOR up.bin", True),
    ("allow_fxp no yes no", "LIST", False),
    # An answer the line does not give lets nothing through.
    ("allow_fxp yes", "STOR up.bin", False),
    ("allow_fxp yes", "RETR f.bin", True),
    # With tokens, a line applies only to whom they name.
    ("allow_fxp yes yes no -bob", "RETR f.bin", False),
    ("allow_fxp yes yes no -joe", "RETR f.bin", True),
])
def test_allow_fxp_line_means_what_it_says(joe, line, command, allowed):
    site, home = joe
    site.config += [line]
    site.start("-n", "0")
    c = raw_login(site)
    data = foreign_data(site, c)
    c.send(command)
    word = "from" if command.startswith("STOR") else "to"
    if allowed:
        assert c.readline().startswith(b"150 ")
        assert settle(c, data, command).startswith(b"226")
    else:
        assert c.reply() == refusal(word)
    assert c.command("QUIT").startswith(b"221")
    # A refused upload leaves no file behind.
    assert (home / "up.bin").exists() == (allowed and word == "from")
    logged = f"'joe' attempting {'upload from' if word == 'from' else 'download to'} a foreign address {FOREIGN}"
    assert (logged in site.log("transfer.log")) == (line.split()[3:4] == ["yes"])


@pytest.mark.parametrize("pattern, command, line", [
    # The path the transfer resolved, split at its last "/".
    ("", "RETR f.bin", b"150- to 127.0.0.2 f.bin /site/joe\r\n"),
    ("", "RETR /sub/g.txt", b"150- to 127.0.0.2 g.txt /site/joe/sub\r\n"),
    ("", "RETR sub/../f.bin", b"150- to 127.0.0.2 f.bin /site/joe\r\n"),
    ("", "STOR up.bin", b"150- from 127.0.0.2 up.bin /site/joe\r\n"),
    # A path pattern is matched against that path too.
    ("/site/joe/sub/*", "RETR /sub/g.txt", b"150- to 127.0.0.2 g.txt /site/joe/sub\r\n"),
    ("/site/joe/sub/*", "RETR f.bin", None),
])
def test_pre_fxp_check_gets_the_resolved_path(joe, pattern, command, line):
    site, home = joe
    check_script(site, "pre_fxp_check", 'echo "#0$1 $2 $3 $4"; exit 0')
    if pattern:
        site.config[-1] += f" {pattern}"
    site.start("-n", "0")
    c = raw_login(site)
    data = foreign_data(site, c)
    c.send(command)
    if line is None:
        # Not the program's path: no program ran, and nothing else allows.
        assert c.reply() == refusal("to")
    else:
        assert c.readline() == line
        assert c.readline().startswith(b"150 ")
        assert settle(c, data, command).startswith(b"226")
    assert c.command("QUIT").startswith(b"221")


@pytest.mark.parametrize("lines, allowed, bad_word", [
    (["allow_fxp yes no yes *"], True, None),
    (["allow_fxp YES No no *"], True, None),
    # Words that are neither yes nor no make a bad line, which admits nothing.
    (["allow_fxp 0 0 yes *"], False, "0"),
    (["allow_fxp off off no *"], False, "off"),
    (["allow_fxp 1 1 no *"], False, "1"),
    # Bad in the other direction's word: the whole line is bad.
    (["allow_fxp yes maybe no *"], False, "maybe"),
    # A bad line that applies decides; the lines after it are not asked.
    (["allow_fxp off off no *", "allow_fxp yes yes no *"], False, "off"),
])
def test_allow_fxp_verdict_is_yes_or_no(joe, lines, allowed, bad_word):
    """A download sent by PORT to a listener at the foreign address."""
    site, home = joe
    site.config += lines
    site.start("-n", "0")
    c = raw_login(site)
    listener = site.track(socket.create_server((FOREIGN, 0)))
    listener.settimeout(TIMEOUT)
    port = listener.getsockname()[1]
    assert c.command(f"PORT 127,0,0,2,{port >> 8},{port & 255}").startswith(b"200")
    c.send("RETR f.bin")
    if allowed:
        data = site.track(listener.accept()[0])
        assert c.readline().startswith(b"150 ")
        assert settle(c, data, "RETR f.bin").startswith(b"226")
    else:
        assert c.reply() == b"500 Transfers to a foreign address are not allowed.\r\n"
    assert c.command("QUIT").startswith(b"221")
    logged = f"{bad_word} is not a valid value for allow_fxp"
    assert (logged in site.log("error.log")) == (bad_word is not None)

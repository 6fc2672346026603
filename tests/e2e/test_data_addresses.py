"""The data-address rings that start-up builds from "pasv_addr" and
"active_addr", before the change of root: names resolve there, or the
connection ends before the greeting."""

import time

import pytest

from conftest import ACCOUNT_PASSWORD, expect_closed_silently


@pytest.mark.parametrize("lines", [
    pytest.param(["pasv_addr 127.0.0.1"], id="numeric-passive"),
    pytest.param(["pasv_addr localhost 1", "pasv_addr 127.0.0.1"], id="named-flagged-passive"),
    pytest.param(["pasv_addr localhost", "active_addr 127.0.0.1 100 200 LOCALHOST"],
                 id="active-sharing-a-passive-name"),
    pytest.param(["active_addr localhost 0 0 127.0.0.1", "pasv_ports 40010-40000 40020"],
                 id="active-name-and-ranges"),
])
def test_rings_build_and_the_session_starts(site, lines):
    site.config += ["login_prompt ok", *lines]
    site.start()
    ftp = site.ftp()
    assert ftp.getwelcome() == "220 ok"
    assert ftp.quit().startswith("221 ")
    assert site.wait_exit() == 0


@pytest.mark.parametrize("line", [
    pytest.param("pasv_addr no-such-host.invalid", id="passive"),
    pytest.param("active_addr no-such-host.invalid 0 0", id="active"),
    pytest.param("active_addr 127.0.0.1 0 0 no-such-host.invalid", id="passive-of-active"),
])
def test_name_that_does_not_resolve_ends_start_up(site, line):
    site.config += ["login_prompt ok", line]
    site.start()
    with site.raw() as c:
        expect_closed_silently(site, c, 255)


def test_daemons_started_in_the_same_second_draw_different_ports(site):
    """Every daemon seeds its own random numbers: sessions started in the
    same second, one after another in it, drew the same passive port when
    the time alone was the seed."""
    site.add_account("joe")
    site.config += ["pasv_ports 20000-60000"]
    site.start("-n", "0", "-I", "0")
    while time.time() % 1 > 0.2:         # all of them early in one second
        time.sleep(0.01)
    clients = [site.ftp() for _ in range(8)]
    ports = []
    for c in clients:                    # one listener at a time: none is busy
        c.login("joe", ACCOUNT_PASSWORD)
        ports.append(c.makepasv()[1])
        c.quit()
    assert len(set(ports)) > 1, ports

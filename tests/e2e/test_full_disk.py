"""Logins on a site whose disk is full: a small tmpfs mounted over the site
root, filled to the last byte by the test."""

import pytest

from conftest import ACCOUNT_PASSWORD, fill, small_tmpfs


@pytest.fixture
def small_disk(site):
    """The site root on a tmpfs of 4 MiB holding what the fixture laid out."""
    with small_tmpfs(site, site.root):
        yield site


def time_line(site, name):
    for line in (site.data / "users" / name).read_text().splitlines():
        if line.startswith("TIME "):
            return [int(w) for w in line.split()[1:]]
    return None


@pytest.mark.parametrize("name, flags", [("op", "1"), ("joe", "3")])
@pytest.mark.parametrize("space_back", [True, False])
def test_a_full_disk_locks_nobody_out(small_disk, name, flags, space_back):
    """The login goes on although its count cannot be written; the count is
    booked at logout once there is room again, and a user file that cannot
    be rewritten stays whole and leaves nothing behind."""
    site = small_disk
    site.add_account(name, user_lines=(f"FLAGS {flags}", "TIME 4 1000 0 0"))
    before = (site.data / "users" / name).read_text()
    site.start()
    filler = site.root / "site" / "filler"
    fill(filler)

    ftp = site.ftp()
    assert ftp.login(name, ACCOUNT_PASSWORD).startswith("230")
    assert ftp.sendcmd("NOOP").startswith("200")
    if space_back:
        filler.unlink()
    ftp.quit()
    assert site.launcher.wait_all()

    users = site.data / "users"
    assert sorted(p.name for p in users.glob(f"{name}*")) == [name]
    if space_back:
        count, last, *_ = time_line(site, name)
        assert count == 5 and last != 1000
    else:
        assert (users / name).read_text() == before

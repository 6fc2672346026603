"""What the end of every test checks about the daemons it started: a daemon
that ended with a status the test did not expect fails the test, unless the
test read that status or declared it."""

import os
import signal

import pytest

from conftest import ACCOUNT_PASSWORD, TIMEOUT


@pytest.mark.parametrize("how, fails", [
    ("unnoticed", True),
    ("declared", False),
    ("read", False),
])
def test_a_status_other_than_0_must_be_expected(site, how, fails):
    site.add_account("joe")
    site.start()
    ftp = site.ftp()
    ftp.login("joe", ACCOUNT_PASSWORD)
    # A session ended by SIGTERM logs out with -1, seen as 255.
    os.kill(site.launcher.wait_spawn(), signal.SIGTERM)
    if how == "read":
        assert site.wait_exit() == 255
    else:
        assert site.launcher.wait_all(TIMEOUT)
    if how == "declared":
        site.expect_exit(255)
    if fails:
        with pytest.raises(AssertionError, match=r"unexpected statuses.*255"):
            site.check_exit_statuses()
        site.expect_exit(255)      # seen: the end of the test passes
    site.check_exit_statuses()

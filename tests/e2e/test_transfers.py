"""RETR, STOR and APPE with real clients over real logins: byte-exact round
trips in every data mode, resumed and appended transfers, ASCII both ways,
credits and ratios, the counters of the user file, the upload checks'
verdicts, dupes and the transfer log."""

import ftplib
import hashlib
import io
import os
import subprocess

import pytest

from conftest import ACCOUNT_PASSWORD, TIMEOUT, client_context
from test_programs import install_script

UID, GID = 101, 300
RIGHTS = [
    # One statistics section: the user file's per-section lines are read.
    "stat_section DEFAULT *",
    "download /site/* *",
    "upload /site/* *",
    "resume /site/* *",
    "overwrite /site/* *",
]


def payload(size, seed=b"qorvex"):
    """size bytes that differ at every offset, so a shifted or repeated
    block shows."""
    out = bytearray()
    block = 0
    while len(out) < size:
        out += hashlib.sha256(seed + block.to_bytes(8, "big")).digest()
        block += 1
    return bytes(out[:size])


def make_home(site, name="joe", user_lines=("RATIO 0",)):
    """An account whose home it owns, so that its uploads can land there."""
    home = site.add_account(name, uid=UID, gid=GID, user_lines=user_lines)
    path = site.root / home.lstrip("/")
    os.chown(path, UID, GID)
    return path


def put_file(home, name, data, mode=0o644):
    path = home / name
    path.write_bytes(data)
    os.chown(path, UID, GID)
    path.chmod(mode)
    return path


def login(site, tls=False, passive=True):
    if tls:
        ftp = site.track(ftplib.FTP_TLS(context=client_context(), timeout=TIMEOUT))
        ftp.connect("127.0.0.1", site.launcher.port)
        ftp.login("joe", ACCOUNT_PASSWORD)
        ftp.prot_p()
    else:
        ftp = site.ftp()
        ftp.login("joe", ACCOUNT_PASSWORD)
    ftp.set_pasv(passive)
    return ftp


def retr(ftp, name, rest=None):
    got = bytearray()
    final = ftp.retrbinary(f"RETR {name}", got.extend, rest=rest)
    return bytes(got), final


def user_values(site, keyword, name="joe"):
    """The numbers of the user file's line for section 0."""
    for line in (site.data / "users" / name).read_text().splitlines():
        words = line.split()
        if words and words[0] == keyword:
            return [int(w) for w in words[1:]]
    return None


@pytest.fixture
def joe(site):
    home = make_home(site)
    site.config += RIGHTS
    return site, home


@pytest.mark.parametrize("size", [0, 1024, 3 * 1024 * 1024])
@pytest.mark.parametrize("passive", [True, False], ids=["passive", "active"])
def test_ftplib_round_trip_is_byte_exact(joe, size, passive):
    site, home = joe
    site.start("-n", "0")
    data = payload(size)
    ftp = login(site, passive=passive)
    assert ftp.storbinary("STOR up.bin", io.BytesIO(data)).startswith("226")
    assert (home / "up.bin").read_bytes() == data
    got, final = retr(ftp, "up.bin")
    assert got == data and final.startswith("226")
    ftp.quit()

"""The supplementary groups a login gives the daemon: those whose member
lists in the site's /etc/group name the user, as the C library's "files"
service reads them, and nothing the host's name services add.

Each daemon runs in a mount namespace of its own in which /etc/nsswitch.conf,
outside the site and inside it, names a shared module for accounts and
groups, as many hosts' files do, and the site holds the host's library
folders, as a site root that is a whole system tree does: where the host has
that module installed, a daemon with the C library linked in that asked the
C library for the groups would load it and crash."""

import os
import shlex
from pathlib import Path

import pytest

from conftest import ACCOUNT_PASSWORD, TIMEOUT

NSSWITCH = """\
passwd:         files systemd
group:          files systemd
shadow:         files systemd
hosts:          files dns
"""

DAEMONS = [
    pytest.param("QORVEX_BIN", id="shared"),
    pytest.param("QORVEX_ALL_BIN", id="all-linked-in"),
]

# (lines added to the site's /etc/group, supplementary groups of "member",
# whose own group is 300), in the order the kernel lists them.
CASES = [
    pytest.param([], [300], id="own-group-only"),
    pytest.param(["staff:x:400:member", "ops:x:500:other,member,third"], [300, 400, 500],
                 id="first-and-middle-of-lists"),
    pytest.param(["far:x:700:a,b,member"], [300, 700], id="last-of-list"),
    pytest.param(["near:x:600:members,mem,Member,member2,"], [300], id="no-exact-name"),
    pytest.param(["again:x:300:member", "twice:x:400:member", "dup:x:400:member"], [300, 400, 400],
                 id="own-gid-once-others-as-listed"),
    pytest.param(["#hash:x:800:member", "  #spaced:x:801:member"], [300, 800, 801],
                 id="hash-starts-a-name"),
    pytest.param(["nogid:x::member", "text:x:80a:member", "short:x:900"], [300],
                 id="lines-without-gid"),
    pytest.param(["spaced:x:810: member", "bare:x:820:member"], [300, 810, 820],
                 id="blank-before-name"),
    pytest.param(["wide:x:4000000000:member"], [300, 4000000000], id="gid-above-int"),
]


def groups_of(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("Groups:"):
                return [int(g) for g in line.split()[1:]]
    raise AssertionError(f"no Groups line for {pid}")


@pytest.mark.parametrize("daemon", DAEMONS)
@pytest.mark.parametrize("group_lines, expected", CASES)
def test_login_takes_groups_from_site_file(site, daemon, group_lines, expected):
    binary = os.environ.get(daemon)
    if not binary:
        pytest.skip("no daemon with the C library linked in (sanitizer build)")
    site.add_account("member", gid=300)
    with open(site.root / "etc" / "group", "a") as f:
        f.writelines(line + "\n" for line in group_lines)
    nsswitch = site.base / "nsswitch.conf"
    nsswitch.write_text(NSSWITCH)
    (site.root / "etc" / "nsswitch.conf").touch()
    mounts = [f"mount --bind {shlex.quote(str(nsswitch))} {shlex.quote(target)}"
              for target in ("/etc/nsswitch.conf", str(site.root / "etc" / "nsswitch.conf"))]
    for folder in ("/lib", "/lib64", "/usr/lib", "/usr/lib64"):
        inside = site.root / folder.lstrip("/")
        if os.path.islink(folder):
            inside.parent.mkdir(parents=True, exist_ok=True)
            inside.symlink_to(os.readlink(folder))
        elif os.path.isdir(folder):
            inside.mkdir(parents=True)
            mounts.append(f"mount --rbind {folder} {shlex.quote(str(inside))}")
    site.start(argv=["unshare", "--mount", "--propagation", "private", "/bin/sh", "-c",
                     " && ".join([*mounts, 'exec "$@"']), "sh",
                     Path(binary), "-r", site.config_path, *site.options])

    client = site.raw()
    assert client.reply().startswith(b"220")
    pid = site.launcher.wait_spawn()
    assert client.command("USER member").startswith(b"331")
    assert client.command(f"PASS {ACCOUNT_PASSWORD}").startswith(b"230")
    # The reply comes after the ids were changed: the groups are final.
    assert groups_of(pid) == expected
    assert client.command("PWD").startswith(b"257")
    assert client.command("QUIT").startswith(b"221")
    assert site.wait_exit(TIMEOUT) == 0
    assert "crashed" not in site.log("error.log")

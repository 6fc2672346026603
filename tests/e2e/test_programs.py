"""Site programs run inside the site root after the change of root: a
statically linked busybox stands in for the operator's scripts there."""

import pytest


@pytest.mark.parametrize("body, replies", [
    # The script's last line is the final reply when it refuses; the text keeps
    # the blank after the code.
    ("echo '550 not today'; exit 1", [b"550  not today\r\n"]),
    ("exit 2", [b"500 "]),
    # A script that agrees: its line goes first, then the command's own reply.
    ("echo '200 fine'; exit 0", [b"200-  fine\r\n", b"200 "]),
])
def test_pre_command_script_in_the_site_root(site, body, replies):
    script = site.install_script("pre.sh", body)
    site.config += [f"cscript NOOP pre {script}"]
    site.start("-I", "0", "-n", "0")
    with site.raw() as c:
        c.reply()
        c.send("NOOP")
        for want in replies:
            assert c.readline().startswith(want)
        assert c.command("QUIT").startswith(b"221 ")


def test_program_sees_only_its_own_descriptors_and_the_site_root(site):
    out = "/ftp-data/logs/seen.txt"
    # No /proc or /dev inside the site root: probe the descriptors directly.
    # Descriptor 0 is left out: the shell opens its script there once the
    # runner has closed it.
    probe = " ".join(f'eval "true <&{fd}" && echo open{fd};' for fd in range(1, 10))
    script = site.install_script("pre.sh",
                            f"{{ {probe} }} > {out} 2>> {out}.err; ls / >> {out}; exit 0")
    site.config += [f"cscript NOOP pre {script}"]
    site.start("-I", "0", "-n", "0")
    with site.raw() as c:
        c.reply()
        assert c.command("NOOP").startswith(b"200 ")
        assert c.command("QUIT").startswith(b"221 ")
    seen = (site.root / out.lstrip("/")).read_text().split()
    # Only standard output and error are open: every descriptor of the daemon
    # from 3 up was closed.
    assert [s for s in seen if s.startswith("open")] == ["open1", "open2"]
    assert "ftp-data" in seen and "bin" in seen


def test_program_inherits_the_daemon_environment(site):
    # The process title reuses the memory the environment came in; what the
    # super-server handed the daemon must still reach its programs.
    out = "/ftp-data/logs/env.txt"
    script = site.install_script("pre.sh", f'echo "marker=$QV_MARKER" > {out}; exit 0')
    site.config += [f"cscript NOOP pre {script}"]
    site.start("-I", "0", "-n", "0", env={"QV_MARKER": "kept"})
    with site.raw() as c:
        c.reply()
        assert c.command("NOOP").startswith(b"200 ")
        assert c.command("QUIT").startswith(b"221 ")
    assert (site.root / out.lstrip("/")).read_text() == "marker=kept\n"

"""User pages, WIPE and custom SITE commands over a real login: another
user's page describes him and leaves his user file alone, WIPE removes a
tree without following a link out of the site, and a custom command runs the
operator's program with the user's words after a fixed "--"."""

import os
import re
import socket

import pytest

from conftest import ACCOUNT_PASSWORD, tls_ftp


@pytest.fixture
def info_site(site):
    site.add_account("boss", uid=101, user_lines=("FLAGS 1", "TAGLINE the boss"))
    site.add_account("bob", uid=102, user_lines=("FLAGS 3", "TAGLINE bobs line"))
    text = site.data / "text"
    text.mkdir(exist_ok=True)
    (text / "user.txt").write_text("%[%s]Iu: %[%s]It\n")
    site.config += ["-user *", "-users *", "-userothers *", "-seen *", "-wipe *", "-misc *",
                    "delete /* *"]
    return site


def test_another_users_page_leaves_his_file_alone(info_site):
    site = info_site
    site.start()
    bob_file = site.data / "users" / "bob"
    before = bob_file.read_bytes()
    ftp = site.ftp()
    assert ftp.login("boss", ACCOUNT_PASSWORD).startswith("230")
    assert ftp.sendcmd("SITE USER bob") == "200- bob: bobs line\n200 Done."
    assert ftp.sendcmd("SITE USER boss") == "200- boss: the boss\n200 Done."
    # The connection drops without QUIT; the logout books boss's session.
    ftp.sock.shutdown(socket.SHUT_RDWR)
    ftp.close()
    site.wait_exit()
    assert bob_file.read_bytes() == before


def write_calls(pid):
    """The write system calls the process has made so far."""
    with open(f"/proc/{pid}/io") as f:
        return next(int(line.split()[1]) for line in f if line.startswith("syscw:"))


def many_user_files(site):
    for i in range(300):
        site.user_file(f"user{i:03d}", "GROUP testers 0")
    return "SITE USERS", lambda line: line.startswith("200- ") and "user" in line


def many_files_in_home(site):
    for i in range(300):
        (site.root / "site" / "boss" / f"file{i:03d}").write_text("x")
    return "STAT .", lambda line: re.search(r" file\d{3}$", line)


@pytest.mark.parametrize("fill", [many_user_files, many_files_in_home], ids=["site-users", "stat-listing"])
@pytest.mark.parametrize("tls", [False, True], ids=["plain", "tls"])
def test_a_reply_of_many_lines_leaves_in_few_writes(info_site, tls, fill):
    site = info_site
    command, wanted = fill(site)
    site.start()
    ftp = site.track(tls_ftp() if tls else site.ftp())
    if tls:
        ftp.connect("127.0.0.1", site.launcher.port)
    pid = site.launcher.wait_spawn(1)
    assert ftp.login("boss", ACCOUNT_PASSWORD).startswith("230")
    before = write_calls(pid)
    lines = ftp.sendcmd(command).split("\n")
    writes = write_calls(pid) - before
    assert len([line for line in lines if wanted(line)]) == 300
    # Some 20 to 30 KB: two buffers full and the rest, whatever the line count.
    assert writes <= 5, f"{writes} writes for {len(lines)} lines"
    ftp.quit()


def test_wipe_removes_a_tree_and_keeps_what_a_link_points_to(info_site):
    site = info_site
    outside = site.root / "elsewhere"
    outside.mkdir()
    (outside / "keep").write_text("x")
    tree = site.root / "site" / "boss" / "tree"
    (tree / "sub").mkdir(parents=True)
    (tree / "sub" / "f").write_text("x")
    os.symlink("/elsewhere", tree / "sub" / "out")
    site.start()
    ftp = site.ftp()
    assert ftp.login("boss", ACCOUNT_PASSWORD).startswith("230")
    assert ftp.sendcmd("SITE WIPE /") == "200 You cannot wipe your root directory."
    assert ftp.sendcmd("SITE WIPE tree") == "200 The directory has subdirectories; use SITE WIPE -r."
    assert ftp.sendcmd("SITE WIPE -r tree") == "200 Directory wiped."
    assert not tree.exists()
    assert (outside / "keep").read_text() == "x"
    ftp.quit()


def test_custom_exec_command_passes_the_words_after_a_fixed_separator(info_site):
    site = info_site
    site.install_script("args.sh", 'for a; do echo "[$a]"; done')
    site.config += ["site_cmd ARGS EXEC /bin/args.sh fixed", "custom-args *",
                    "site_cmd HELLO TEXT /ftp-data/text/hello.txt", "custom-hello =nobody"]
    (site.data / "text" / "hello.txt").write_text("hello %[%s]Iu\n")
    site.start()
    ftp = site.ftp()
    assert ftp.login("bob", ACCOUNT_PASSWORD).startswith("230")
    assert ftp.sendcmd("SITE ARGS -rf two") == "200- [fixed]\n200- [--]\n200- [-rf]\n200- [two]\n200 Done."
    # A denied custom command is answered once.
    assert ftp.sendcmd("SITE HELLO") == "200 Permission denied."
    assert ftp.sendcmd("NOOP").startswith("200")
    ftp.quit()


def test_custom_commands_of_any_length(info_site):
    """Custom commands come from the configuration, whose words have no
    length limit: a fixed word of 2,100 characters reaches the program
    whole, and an alias whose word is longer than any keyword is denied by
    its access keyword, which no line can hold. Both ended the session with
    an assertion report."""
    site = info_site
    site.install_script("lengths.sh", 'for a; do echo "${#a}"; done')
    alias = "A" * 60
    site.config += ["site_cmd LENGTHS EXEC /bin/lengths.sh " + "f" * 2100, "custom-lengths *",
                    f"site_cmd {alias} is TIME", "-misc *"]
    site.start()
    ftp = site.ftp()
    assert ftp.login("bob", ACCOUNT_PASSWORD).startswith("230")
    assert ftp.sendcmd("SITE LENGTHS " + "w" * 900) == "200- 2100\n200- 2\n200- 900\n200 Done."
    assert ftp.sendcmd(f"SITE {alias}") == "200 Permission denied."
    assert "Current time:" in ftp.sendcmd("SITE TIME")
    assert ftp.sendcmd("NOOP").startswith("200")
    ftp.quit()


@pytest.mark.parametrize("link", [
    pytest.param("../real/joe", id="relative-link"),
    pytest.param("/real/joe", id="absolute-link"),
    pytest.param(None, id="no-link"),
])
@pytest.mark.parametrize("arg", ["/", "-r /", "-r /.", "-r //"])
def test_wipe_refuses_the_root_whatever_form_the_home_has(info_site, link, arg):
    site = info_site
    real = site.root / "real" / "joe"
    real.mkdir(parents=True)
    (real / "keep").write_text("x")
    site.add_account("joe", uid=103, home="/home/joe" if link else "/real/joe")
    home = real
    if link:
        # Made by the account first, as a directory; the link takes its place.
        home = site.root / "home" / "joe"
        home.rmdir()
        home.symlink_to(link)
    site.start()
    ftp = site.ftp()
    assert ftp.login("joe", ACCOUNT_PASSWORD).startswith("230")
    assert ftp.sendcmd(f"SITE WIPE {arg}") == "200 You cannot wipe your root directory."
    assert os.path.lexists(home) and (real / "keep").read_text() == "x"
    ftp.quit()


def test_wipe_removes_a_tree_deeper_than_any_path_can_name(info_site):
    # Each level is reached from the one above it, never by its whole path:
    # past 4096 characters no path names the deepest levels at all.
    site = info_site
    top = site.root / "site" / "boss" / "deep"
    top.mkdir()
    fd = os.open(top, os.O_RDONLY | os.O_DIRECTORY)
    try:
        for level in range(24):
            name = f"{level:02d}" + "d" * 198
            os.mkdir(name, dir_fd=fd)
            with open(os.open("f", os.O_WRONLY | os.O_CREAT, dir_fd=fd), "w") as f:
                f.write("x")
            inner = os.open(name, os.O_RDONLY | os.O_DIRECTORY, dir_fd=fd)
            os.close(fd)
            fd = inner
    finally:
        os.close(fd)
    site.start()
    ftp = site.ftp()
    assert ftp.login("boss", ACCOUNT_PASSWORD).startswith("230")
    assert ftp.sendcmd("SITE WIPE -r deep") == "200 Directory wiped."
    assert not top.exists()
    ftp.quit()

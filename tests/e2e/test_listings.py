"""LIST, NLST and STAT of a path with real clients over real logins: the
long format as clients parse it, NLST's names and line ends, wildcards kept
inside the home, the wildcard limit, ABOR during a listing, and listings
over protected data connections."""

import ftplib
import os
import socket
import subprocess

import pytest

from conftest import ACCOUNT_PASSWORD, TIMEOUT, tls_ftp


@pytest.fixture
def tree(site):
    """joe's home with files a and b, a directory c holding "in", and a
    hidden and a private entry."""
    site.add_account("joe")
    home = site.root / "site" / "joe"
    (home / "a").write_text("x")
    (home / "b").write_text("yy")
    (home / "c").mkdir()
    (home / "c" / "in").write_text("z")
    (home / "secret").mkdir()
    (home / ".hidden").write_text("h")
    site.config += ["privpath /site/joe/secret 1"]
    return site


@pytest.mark.parametrize("passive", [True, False], ids=["passive", "active"])
def test_list_and_nlst_with_ftplib(tree, passive):
    site = tree
    site.start()
    ftp = site.login()
    ftp.set_pasv(passive)
    lines = []
    assert ftp.retrlines("LIST", lines.append).startswith("226")
    names = [line.split()[-1] for line in lines if not line.startswith("total")]
    assert sorted(names) == ["a", "b", "c"]
    assert lines[0].startswith("total ")
    # No wildcards: directories are named too, and names beginning with a
    # dot (only "hidden_files" entries are left out).
    assert sorted(ftp.nlst()) == [".hidden", "a", "b", "c"]
    # Wildcards: the regular files, and those inside a matched directory.
    assert sorted(ftp.nlst("*")) == ["a", "b", "c/in"]
    assert sorted(ftp.nlst("/*")) == ["/a", "/b", "/c/in"]


def test_nlst_line_ends_follow_the_transfer_type(tree):
    site = tree
    site.start()
    ftp = site.login()
    for type_, end in (("A", b"\r\n"), ("I", b"\n")):
        ftp.sendcmd(f"TYPE {type_}")
        raw = []
        with ftp.transfercmd("NLST") as conn:
            while chunk := conn.recv(4096):
                raw.append(chunk)
        ftp.voidresp()
        data = b"".join(raw)
        assert sorted(data.split(end)[:-1]) == [b".hidden", b"a", b"b", b"c"], data
        assert data.count(b"\n") == 4


@pytest.mark.parametrize("arg, code", [
    pytest.param("../../*", "550", id="climbing-out-of-home"),
    pytest.param("/../*", "550", id="above-the-root"),
    pytest.param("secret/*", "550", id="private-directory"),
    pytest.param("nothing*", "550", id="no-match"),
    pytest.param("*a*b*c*", "550", id="too-many-wildcards"),
])
def test_wildcards_stay_in_the_home(tree, arg, code):
    site = tree
    site.start()
    ftp = site.login()
    with pytest.raises(ftplib.error_perm, match=f"^{code}") as refused:
        ftp.nlst(arg)
    # Nothing outside the home is named, not even in the refusal.
    for outside in ("ftp-data", "etc", "ftpd.pem", "bin"):
        assert outside not in str(refused.value)
    assert ftp.sendcmd("NOOP").startswith("200")


def test_nlst_of_a_missing_word_gives_one_final_reply(tree):
    site = tree
    site.start()
    with site.raw() as c:
        c.reply()
        c.command("USER joe")
        c.command("PASS " + ACCOUNT_PASSWORD)
        reply = c.command("NLST missing1")
        assert reply.endswith(b"\r\n") and reply.split(b"\r\n")[-2].startswith(b"550 ")
        assert c.command("NOOP").startswith(b"200")


def test_stat_of_a_path_starts_every_line_with_a_blank(tree):
    site = tree
    (site.root / "site" / "joe" / "213 x").write_text("")
    site.start()
    ftp = site.login()
    reply = ftp.sendcmd("STAT .")
    lines = reply.split("\n")
    assert lines[0].startswith("213-") and lines[-1].startswith("213 ")
    assert all(line.startswith(" ") for line in lines[1:-1])
    assert any(line.endswith("213 x") for line in lines)


def test_abor_during_a_long_listing_leaves_the_session_usable(tree):
    site = tree
    big = site.root / "site" / "joe" / "big"
    big.mkdir()
    for i in range(20000):
        (big / f"file{i:05}").touch()
    site.start()
    ftp = site.login()
    conn = ftp.transfercmd("LIST big")
    conn.recv(1024)
    # ftplib's ABOR sends the telnet interrupt as urgent data first. The
    # listing's reply is 426, the ABOR's own 226; no statistics line follows.
    assert ftp.abort().startswith("426")
    assert ftp.voidresp().startswith("226")
    conn.close()
    assert ftp.sendcmd("NOOP").startswith("200")


def test_curl_and_lftp_read_the_listing(tree):
    site = tree
    site.start()
    url = f"ftp://127.0.0.1:{site.launcher.port}/"
    listed = subprocess.run(["curl", "-s", "-S", "--max-time", str(TIMEOUT), "-u", f"joe:{ACCOUNT_PASSWORD}",
                             url], capture_output=True, text=True)
    assert listed.returncode == 0, listed.stderr
    assert sorted(line.split()[-1] for line in listed.stdout.splitlines()
                  if not line.startswith("total")) == ["a", "b", "c"]
    names = subprocess.run(["curl", "-s", "-S", "--max-time", str(TIMEOUT), "--list-only", "-u",
                            f"joe:{ACCOUNT_PASSWORD}", url + "c/"], capture_output=True, text=True)
    assert names.stdout.split() == ["c/in"] or names.stdout.split() == ["in"], names.stdout
    lftp = subprocess.run(["lftp", "-c", f"set net:max-retries 1; set ftp:ssl-allow no; "
                           f"open -u joe,{ACCOUNT_PASSWORD} {url}; cls -l; cls c"],
                          capture_output=True, text=True, timeout=TIMEOUT)
    assert lftp.returncode == 0, lftp.stderr
    out = lftp.stdout.split()
    assert "a" in out and "b" in out and "c/" in out and "c/in" in out, lftp.stdout


def test_listing_over_a_protected_data_connection(tree):
    site = tree
    site.start()
    ftp = site.track(tls_ftp())
    ftp.connect("127.0.0.1", site.launcher.port)
    ftp.auth()
    ftp.login("joe", ACCOUNT_PASSWORD)
    ftp.prot_p()
    assert sorted(ftp.nlst()) == [".hidden", "a", "b", "c"]
    lines = []
    ftp.retrlines("LIST -a", lines.append)
    assert any(line.endswith(" .hidden") for line in lines)


@pytest.fixture
def shrouded(tree):
    """The tree with a hidden-name rule, a hidden file, a file inside the
    private directory, a directory holding only a hidden name, an empty
    directory, and links leading out of the home, into the private
    directory and to a directory inside the home."""
    site = tree
    home = site.root / "site" / "joe"
    (home / "x.tmp").write_text("t")
    (home / "secret" / "p.txt").write_text("p")
    (home / "onlyhidden").mkdir()
    (home / "onlyhidden" / "y.tmp").write_text("t")
    (home / "empty").mkdir()
    (home / "l_etc").symlink_to("/etc")
    (home / "l_up").symlink_to("../..")
    (home / "l_sec").symlink_to("secret")
    (home / "l_c").symlink_to("c")
    site.config += ["hidden_files /site *.tmp"]
    site.start()
    return site


@pytest.mark.parametrize("arg", [
    pytest.param("x.tmp", id="hidden-file-named"),
    pytest.param("*.tmp", id="hidden-file-matched"),
    pytest.param("secret/p.txt", id="private-file-named"),
    pytest.param("/secret/p.txt", id="private-file-named-from-the-root"),
    pytest.param("secret", id="private-directory-named"),
    pytest.param("onlyhidden", id="directory-with-only-hidden-names"),
    pytest.param("empty", id="empty-directory"),
    pytest.param("l_etc/*", id="link-out-of-the-home"),
    pytest.param("l_up/*", id="relative-link-above-the-home"),
    pytest.param("l_sec/*", id="link-into-a-private-directory"),
    pytest.param("l_*/p.txt", id="matched-link-into-a-private-directory"),
])
def test_nlst_of_nothing_visible_is_refused_before_any_data_connection(shrouded, arg):
    ftp = shrouded.login()
    # A 150 would hand back a data connection here instead of the refusal.
    with pytest.raises(ftplib.error_perm, match="^550") as refused:
        ftp.transfercmd(f"NLST {arg}")
    for leak in ("p.txt", "x.tmp", "y.tmp", "passwd", "group"):
        assert leak not in str(refused.value) or leak in arg
    assert ftp.sendcmd("NOOP").startswith("200")


@pytest.mark.parametrize("command, arg, names", [
    pytest.param("NLST", "l_etc/*", None, id="nlst-through-a-link-out"),
    pytest.param("LIST", "l_etc/*", None, id="list-through-a-link-out"),
    pytest.param("NLST", "l_*/*", ["l_c/in"], id="nlst-of-matched-links"),
    # Only the link that stays inside the home is listed: the content of c.
    pytest.param("LIST", "l_*", ["in"], id="list-of-matched-links"),
])
def test_wildcards_do_not_follow_links_out_of_the_home(shrouded, command, arg, names):
    ftp = shrouded.login()
    lines = []
    if names is None:
        with pytest.raises(ftplib.error_perm, match="^550"):
            ftp.retrlines(f"{command} {arg}", lines.append)
        return
    ftp.retrlines(f"{command} {arg}", lines.append)
    shown = [line.split()[-1] for line in lines if line and not line.startswith("total")]
    assert sorted(shown) == names, lines


def test_visible_names_are_listed_alike_by_nlst_and_list(shrouded):
    ftp = shrouded.login()
    # The links out of the home and into the private directory add nothing.
    assert sorted(ftp.nlst("*")) == ["a", "b", "c/in", "l_c/in"]
    names = []
    ftp.retrlines("LIST *", names.append)
    assert not any("x.tmp" in line or "p.txt" in line for line in names), names


@pytest.mark.parametrize("arg, final, listed, noted", [
    pytest.param("{a,missing1,b}", "226", ["a", "b"], ["missing1"], id="some-words-fail"),
    pytest.param("{missing1,missing2}", "550", [], ["missing1", "missing2"], id="every-word-fails"),
])
def test_nlst_of_several_words_answers_once(tree, arg, final, listed, noted):
    site = tree
    site.start()
    ftp = site.login()
    names = []
    try:
        reply = ftp.retrlines(f"NLST {arg}", names.append)
    except ftplib.error_perm as e:
        reply = str(e)
    lines = reply.split("\n")
    # One final line, the failed words on the lines before it.
    assert lines[-1].startswith(final + " "), reply
    assert all(line.startswith(final + "-") for line in lines[:-1]), reply
    for word in noted:
        assert any(word in line for line in lines[:-1]), reply
    assert sorted(names) == listed
    # A second final reply would be read here in place of NOOP's.
    assert ftp.sendcmd("NOOP").startswith("200")


def test_long_listing_parts_an_unnamed_owner_from_the_group(tree):
    site = tree
    wide = site.root / "site" / "joe" / "wide"
    wide.write_text("w")
    os.chown(wide, 12345678, 300)
    site.start()
    ftp = site.login()
    lines = []
    ftp.retrlines("LIST wide", lines.append)
    fields = lines[-1].split()
    assert fields[2:4] == ["12345678", "testers"], lines

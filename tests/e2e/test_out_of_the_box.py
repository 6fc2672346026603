"""A site as an operator gets it: laid out by qorvex-mksite from the
installed defaults (strings, texts, templates, the sample configuration),
the demo that scripts/demo-site.sh adds to it, the default templates of
every listing expanded against that site, and the README's own "Trying it"
commands run with curl and lftp against it."""

import ftplib
import io
import json
import os
import re
import shutil
import signal
import subprocess
import sys

import pytest

from conftest import (QORVEX_BIN, REPO, TIMEOUT, daemon_is_sanitized, ipc_in_use, keyword_lines, passwd_entry,
                      user_values)

MKSITE = QORVEX_BIN.parent / "qorvex-mksite"
SHARE = QORVEX_BIN.parent / "share" / "qorvex"


def make_site(site, *args):
    """Replaces the fixture's layout by one qorvex-mksite makes in the same
    place (site root and configuration), keeping the fixture's ipc_key.
    Returns the tool's run."""
    if site.root.exists():
        shutil.rmtree(site.root)
    site.config_path.unlink(missing_ok=True)
    run = subprocess.run([MKSITE, "--ipc-key", f"0x{site.ipc_key:08x}", *args, site.base],
                         stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=60)
    assert run.returncode == 0, run.stderr
    prepare_for_sanitizer(site)
    return run


def prepare_for_sanitizer(site):
    if daemon_is_sanitized():
        site.sanitizer_dir_inside.mkdir(parents=True, exist_ok=True)
        (site.root / "proc").mkdir(exist_ok=True)


def generated_password(output):
    m = re.search(r"^  password +(\S+) +\(generated", output, re.M)
    assert m, output
    return m.group(1)


# --- qorvex-mksite ---------------------------------------------------------

def test_a_new_site_serves_its_first_login(site):
    run = make_site(site, "--operator", "root-op")
    password = generated_password(run.stdout)
    site.start(write_config=False)
    ftp = site.ftp()
    assert ftp.getwelcome().endswith(" ready.")
    assert ftp.login("root-op", password).startswith("230")
    # The operator's rights come with the account: the flag, and the rules
    # of the sample configuration.
    assert "root-op" in ftp.sendcmd("SITE SWHO")
    ftp.quit()
    # He is the site's master: the only one, named as he was.
    assert keyword_lines(site.root / "etc" / "qorvex.conf", "master") == ["master root-op"]
    # The stored password is the daemon's hash, not the text.
    passwd = (site.root / "etc" / "passwd").read_text()
    assert re.fullmatch(r"root-op:\$[0-9a-f]{8}\$[0-9a-f]{40}:2000:2000:0:/site:/bin/false\n", passwd)
    assert password not in passwd
    assert os.stat(site.root / "etc" / "passwd").st_mode & 0o777 == 0o600
    assert os.stat(site.root / "ftpd.pem").st_mode & 0o777 == 0o600
    # The accounts he adds live under the site, as he does.
    ftp = site.ftp()
    ftp.login("root-op", password)
    assert ftp.sendcmd("SITE ADDUSER newbie Pass.Word12").endswith("added.")
    ftp.quit()
    assert (site.root / "etc" / "passwd").read_text().splitlines()[1].split(":")[5] == "/site"


def test_a_typed_password_is_kept_and_never_printed(site):
    run = make_site(site, "--password", "Typed.Pass1")
    assert "Typed.Pass1" not in run.stdout + run.stderr
    site.start(write_config=False)
    ftp = site.ftp()
    assert ftp.login("operator", "Typed.Pass1").startswith("230")
    ftp.quit()


def test_a_new_site_shows_its_logs_before_anything_was_logged(site):
    """The logs the operator's SITE commands show are there from the start,
    root's and 0644 as the daemon makes them; empty, each says so."""
    run = make_site(site, "--operator", "op")
    site.start(write_config=False)
    ftp = site.ftp()
    assert ftp.login("op", generated_password(run.stdout)).startswith("230")
    for command, name in [("SYSLOG", "sysop.log"), ("ERRLOG", "error.log"), ("REQLOG", "request.log"),
                          ("LOGINS", "login.log")]:
        assert ftp.sendcmd(f"SITE {command}") == f"200 Log {name} is empty.", command
    ftp.quit()
    for name in ("sysop.log", "error.log", "request.log", "login.log", "requests"):
        st = os.stat(site.data / "logs" / name)
        assert (st.st_uid, st.st_gid, st.st_mode & 0o777, st.st_size) == (0, 0, 0o644, 0), name


def test_a_new_site_reloads_its_configuration_on_sighup(site):
    """The daemon reads the reload path after its change of root: the tool
    names the configuration by its path inside the site root, and
    DIR/qorvex.conf, which the daemon starts from, is the same file. A path
    outside the root failed every reload, and the logout after it wrote the
    account's statistics as bare lines."""
    make_site(site, "--password", "Pass.Word1")
    conf = site.base / "qorvex.conf"
    assert conf.resolve() == site.root / "etc" / "qorvex.conf"
    assert "reload_config /etc/qorvex.conf" in conf.read_text().splitlines()
    site.user_file("operator", "GROUP siteops 0", "IP *@127.0.0.1", "RATIO 3", "CREDITS 500000")
    site.start(write_config=False)
    ftp = site.ftp()
    ftp.login("operator", "Pass.Word1")
    assert " UTF8" not in ftp.sendcmd("FEAT")
    with open(conf, "a") as f:
        f.write("show_extension_utf8 yes\n")
    os.kill(site.launcher.wait_spawn(), signal.SIGHUP)
    assert ftp.voidcmd("NOOP").startswith("200")
    assert " UTF8" in ftp.sendcmd("FEAT")
    ftp.quit()
    assert site.wait_exit() == 0
    assert user_values(site, "CREDITS", "operator") == [500000]
    assert user_values(site, "RATIO", "operator") == [3]
    assert site.log("error.log") == ""


# A process of another local account (the uid and gid of argv[1]): each way
# into the site that worked, as JSON.
_INTRUDER = """
import json, os, sys
uid = int(sys.argv[1])
os.setgroups([])
os.setgid(uid)
os.setuid(uid)
paths = json.loads(sys.argv[2])
worked = []

def attempt(what, path, action):
    try:
        action(path)
        worked.append(f"{what} {path}")
    except OSError:
        pass

def read(p):
    with open(p, "rb") as f:
        f.read()

def write(p):
    with open(p, "r+b") as f:
        f.write(b"intruder")

def replace(p):
    new = os.path.join(os.path.dirname(p), ".intruder")
    with open(new, "xb") as f:
        f.write(b"intruder")
    os.replace(new, p)

def append(p):
    with open(p, "ab") as f:
        f.write(b"intruder")

for p in paths["folders"]:
    attempt("listed", p, os.listdir)
for p in paths["files"]:
    attempt("read", p, read)
    attempt("wrote", p, write)
    attempt("appended to", p, append)
    attempt("replaced", p, replace)
print(json.dumps(worked))
"""


@pytest.mark.parametrize("top", ["new", "empty-and-open"])
def test_a_made_site_is_closed_to_other_local_accounts(site, top):
    """A site qorvex-mksite makes, in a folder it makes or in an empty one
    another account made open to all: two accounts upload into one release,
    which the first made, and other local accounts can neither list, read,
    write nor replace anything of the site, even one with an uploader's
    uid. The folders MKD makes stay open to every account of the site."""
    shutil.rmtree(site.base)
    if top == "empty-and-open":
        site.base.mkdir()
        os.chmod(site.base, 0o777)
        os.chown(site.base, 65534, 65534)
    make_site(site, "--password", "Op.Pass.1")
    st = os.stat(site.base)
    assert (st.st_uid, st.st_gid, st.st_mode & 0o777) == (0, 0, 0o700)
    site.start(write_config=False)
    op = site.login("operator", "Op.Pass.1")
    for name in ("alice", "bob"):
        assert op.sendcmd(f"SITE ADDUSER {name} {name.title()}.Pass.1 *@127.0.0.1").endswith("added.")
    op.quit()
    uids = {name: int(passwd_entry(site, name)[2]) for name in ("alice", "bob")}
    assert uids["alice"] != uids["bob"]
    data = os.urandom(100_000)
    alice = site.login("alice", "Alice.Pass.1")
    alice.mkd("incoming/shared.release")
    alice.storbinary("STOR incoming/shared.release/a.bin", io.BytesIO(data))
    alice.sendcmd("SITE REQUEST a bigger disk")
    alice.quit()
    release = site.root / "site" / "incoming" / "shared.release"
    assert release.stat().st_mode & 0o777 == 0o777
    bob = site.login("bob", "Bob.Pass.1")
    # His upload earns him the credits for alice's file, later.
    assert bob.storbinary("STOR incoming/shared.release/b.bin", io.BytesIO(os.urandom(100_000))).startswith("226")
    bob.quit()
    assert (release / "b.bin").stat().st_uid == uids["bob"]

    paths = {
        "folders": [site.base, site.root, site.root / "site", site.root / "site" / "incoming", release,
                    site.root / "etc", site.data / "logs", site.data / "users"],
        "files": [release / "a.bin", release / "b.bin", site.base / "qorvex.conf", site.root / "etc" / "group",
                  site.data / "logs" / "requests", site.data / "logs" / "login.log",
                  site.data / "users" / "alice", site.data / "users" / "operator"],
    }
    arg = json.dumps({k: [str(p) for p in v] for k, v in paths.items()})
    faults = {}
    for uid in (65534, uids["alice"]):
        run = subprocess.run([sys.executable, "-c", _INTRUDER, str(uid), arg], capture_output=True, text=True,
                             timeout=TIMEOUT)
        assert run.returncode == 0, run.stderr
        if json.loads(run.stdout):
            faults[uid] = json.loads(run.stdout)
    assert not faults, faults

    bob = site.login("bob", "Bob.Pass.1")
    got = io.BytesIO()
    bob.retrbinary("RETR incoming/shared.release/a.bin", got.write)
    bob.quit()
    assert got.getvalue() == data


@pytest.mark.parametrize("password", [
    pytest.param("Aa1bc", id="five-characters"),
    pytest.param("Password", id="no-digit"),
    pytest.param("password1", id="no-capital"),
    pytest.param("PASSWORD1", id="no-lower-case"),
])
def test_a_password_the_sites_rule_would_refuse_is_refused(tmp_path, password):
    """The sample's rule (secure_pass Aa1.....) holds for the operator too:
    SITE PASSWD would refuse such a password later."""
    run = subprocess.run([MKSITE, "--password", password, tmp_path / "site"], stdin=subprocess.DEVNULL,
                         capture_output=True, text=True, timeout=60)
    assert run.returncode != 0
    assert "secure_pass Aa1....." in run.stderr and "at least 8 characters" in run.stderr, run.stderr
    assert not (tmp_path / "site").exists()


def test_the_daemon_is_named_where_it_is(tmp_path):
    """The command that serves the site names the daemon found on the PATH
    or beside the tool, or says it was found nowhere."""
    bare_path = "/usr/bin:/bin"
    env = {**os.environ, "PATH": bare_path}
    assert shutil.which("qorvex", path=bare_path) is None
    run = subprocess.run([MKSITE, "--password", "Pass.Word1", tmp_path / "one"], stdin=subprocess.DEVNULL,
                         capture_output=True, text=True, timeout=60, env=env)
    assert run.returncode == 0, run.stderr
    assert f"2121 {QORVEX_BIN.resolve()} -r " in run.stdout, run.stdout
    alone = tmp_path / "alone"
    alone.mkdir()
    shutil.copy(MKSITE, alone / "qorvex-mksite")
    run = subprocess.run([alone / "qorvex-mksite", "--share", SHARE, "--password", "Pass.Word1", tmp_path / "two"],
                         stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=60, env=env)
    assert run.returncode == 0, run.stderr
    assert "/usr/local/sbin/qorvex" not in run.stdout
    assert "found neither on the PATH nor beside this tool" in run.stdout, run.stdout


@pytest.mark.parametrize("existing", ["root", "qorvex.conf"])
def test_an_existing_site_is_never_overwritten(tmp_path, existing):
    target = tmp_path / existing
    if existing == "root":
        target.mkdir()
        (target / "keep").write_text("mine\n")
    else:
        target.write_text("rootpath /elsewhere\n")
    before = sorted(p.relative_to(tmp_path) for p in tmp_path.rglob("*"))
    run = subprocess.run([MKSITE, "--password", "x", tmp_path], stdin=subprocess.DEVNULL,
                         capture_output=True, text=True, timeout=60)
    assert run.returncode != 0
    assert "not overwriting" in run.stderr
    assert sorted(p.relative_to(tmp_path) for p in tmp_path.rglob("*")) == before


@pytest.mark.parametrize("owner, mode, taken", [
    pytest.param(0, 0o755, False, id="root-open"),
    pytest.param(0, 0o711, False, id="root-passable"),
    pytest.param(65534, 0o700, False, id="another-accounts"),
    pytest.param(0, 0o700, True, id="root-closed"),
])
def test_a_folder_holding_other_files_is_taken_only_when_closed(tmp_path, owner, mode, taken):
    """Closing a folder that holds other things would shut their users out:
    the tool takes it only when it is root's and closed already, and else
    leaves it as it was."""
    top = tmp_path / "srv"
    top.mkdir()
    (top / "other").write_text("someone else's\n")
    os.chown(top, owner, owner)
    os.chmod(top, mode)
    run = subprocess.run([MKSITE, "--password", "Pass.Word1", top], stdin=subprocess.DEVNULL,
                         capture_output=True, text=True, timeout=60)
    st = os.stat(top)
    assert (st.st_uid, st.st_mode & 0o777) == (owner, mode)
    if taken:
        assert run.returncode == 0, run.stderr
        assert (top / "root" / "site").is_dir() and (top / "other").is_file()
    else:
        assert run.returncode != 0
        assert f"chmod 0700 {top}" in run.stderr, run.stderr
        assert sorted(p.name for p in top.iterdir()) == ["other"]


def test_the_sample_configuration_names_every_setting_it_sets_once(tmp_path):
    """Settings read once take their first line: a second active line of
    the same keyword in the sample would be dead text."""
    once = {"rootpath", "datapath", "ipc_key", "CERT_FILE", "sitename_long", "max_users",
            "banner", "upload_buffer", "pasv_ports", "oneliners", "requests", "lastonline"}
    active = [line.split()[0] for line in (SHARE / "qorvex.conf.sample").read_text().splitlines()
              if line.strip() and not line.startswith("#")]
    for keyword in once:
        assert active.count(keyword) == 1, keyword


# --- The demo site and the default templates --------------------------------

@pytest.fixture
def demo(site):
    """The demo's site, laid out by scripts/demo-site.sh in the fixture's
    place and served with login logging; its passwords by account."""
    shutil.rmtree(site.root)
    site.config_path.unlink(missing_ok=True)
    subprocess.run(["bash", REPO / "scripts" / "demo-site.sh", MKSITE, site.base,
                    f"0x{site.ipc_key:08x}"], check=True, stdin=subprocess.DEVNULL,
                   capture_output=True, timeout=120)
    prepare_for_sanitizer(site)
    passwords = dict(re.findall(r"^([A-Z]+)=(\S+)$", (site.base / "accounts.sh").read_text(), re.M))
    site.passwords = {name.lower(): value for name, value in passwords.items()}
    site.options += ["-l"]
    return site


def login(site, name):
    return site.login(name, site.passwords[name])


@pytest.fixture
def busy_demo(demo):
    """The demo after some use: alice made a release and uploaded into it,
    bob fetched a file, the operator nuked one release, took back the nuke
    of another, and left a oneliner and a request."""
    site = demo
    site.start(write_config=False)
    ftp = login(site, "alice")
    for release in ("first.release", "second.release", "third.release"):
        ftp.mkd(f"incoming/{release}")
        ftp.storbinary(f"STOR incoming/{release}/{release}.bin", io.BytesIO(os.urandom(300_000)))
    ftp.quit()
    ftp = login(site, "bob")
    ftp.retrbinary("RETR pub/sample.bin", lambda b: None)
    ftp.quit()
    ftp = login(site, "sysop")
    ftp.sendcmd("SITE NUKE incoming/first.release 2 not wanted")
    ftp.sendcmd("SITE NUKE incoming/second.release 1 by mistake")
    ftp.sendcmd("SITE UNNUKE incoming/second.release it was fine")
    ftp.sendcmd("SITE ONEL hello from the operator")
    ftp.sendcmd("SITE REQUEST a bigger disk")
    ftp.quit()
    return site


def text_marker(name):
    """The first run of plain text of a default text file: shown, it tells
    that the file was read."""
    text = (SHARE / "text" / name).read_text()
    runs = re.split(r"%\[[^\]]*\]\S{1,2}|%\?[^:]*:|:\?|%%|\n", text)
    return max((r.strip(" |") for r in runs[:4]), key=len)


# (account, command, text files the reply shows, a value a row shows)
LISTINGS = [
    ("alice", "SITE WHO", ["who.head", "who.foot"], "alice"),
    ("sysop", "SITE SWHO", ["swho.head", "swho.foot"], "sysop"),
    ("alice", "SITE NEW", ["new.head", "new.foot"], "third.release"),
    ("alice", "SITE NUKES", ["nukes.head", "nukes.foot"], "not wanted"),
    ("alice", "SITE UNNUKES", ["unnukes.head", "unnukes.foot"], "it was fine"),
    ("alice", "SITE ONEL", ["onel.head", "onel.foot"], "hello from the operator"),
    ("alice", "SITE REQUEST", ["request.head", "request.foot"], "a bigger disk"),
    ("alice", "SITE LASTON", ["laston.head", "laston.foot"], "bob"),
    ("grace", "SITE GINFO friends", ["ginfo.head", "ginfo.foot"], "alice"),
    ("sysop", "SITE TRAFFIC", ["traffic.head", "traffic.foot"], "Week"),
    ("alice", "SITE USER alice", ["user.txt"], "Uploads a lot"),
    ("sysop", "SITE USER alice", ["user.txt", "user.comment", "user.extra"], "friends"),
    ("alice", "SITE FLAGS", ["flags.txt"], "group administrator"),
    ("sysop", "SITE GRP friends", ["group.txt", "group.comment"], "Friends of the site"),
    ("alice", "SITE RULES", ["rules.txt"], "SITE DUPE"),
    ("alice", "SITE HELP", [], "SITE WHO"),
    ("alice", "SITE NUKETOP", ["nuketop.head", "nuketop.foot"], "alice"),
] + [("alice", f"SITE {word}", [f"{stem}.head", f"{stem}.foot"], row)
     for word, stem, row in [
         ("WKUP", "wkup", "alice"), ("WKDN", "wkdn", "bob"), ("ALUP", "alup", "alice"),
         ("ALDN", "aldn", "bob"), ("DAYUP", "dayup", "alice"), ("DAYDN", "daydn", "bob"),
         ("MONTHUP", "monthup", "alice"), ("MONTHDN", "monthdn", "bob"),
         ("GPAL", "gpal", "friends"), ("GPWK", "gpwk", "friends"), ("GPWD", "gpwd", "guests"),
         ("GPAD", "gpad", "guests"), ("GPMONTHUP", "gpmu", "friends"),
         ("GPMONTHDN", "gpmd", "guests"), ("GPDAYUP", "gpdu", "friends"),
         ("GPDAYDN", "gpdd", "guests")]]


def check_expanded(reply):
    """No cookie the engine could not fill or whose format did not fit its
    value ("%?"), and no template that could not be read."""
    assert "%?" not in reply, reply
    assert "Can't read" not in reply and "Couldn't find" not in reply, reply


def test_default_templates_expand_against_a_used_site(busy_demo):
    """Every listing through the default templates: no row or text shows a
    cookie error, each text file shows, and the rows are there."""
    clients = {name: login(busy_demo, name) for name in ("alice", "grace", "sysop")}
    faults = []
    for account, command, files, row in LISTINGS:
        reply = clients[account].sendcmd(command)
        try:
            check_expanded(reply)
            for name in files:
                assert text_marker(name) in reply, f"{name} not shown"
            assert row in reply, f"no row with {row!r}"
        except AssertionError as e:
            faults.append(f"{account}: {command}: {e}\n{reply}")
    assert not faults, "\n\n".join(faults)
    for ftp in clients.values():
        ftp.quit()


def test_default_help_texts_expand(busy_demo):
    ftp = login(busy_demo, "sysop")
    # Most are shown for a command without arguments; SITE USERS asks for
    # its own with the word "help".
    ask = {"users": "SITE USERS help"}
    help_words = sorted(p.name[len("site."):] for p in (SHARE / "help").iterdir()
                        if p.name.count(".") == 1 and p.name != "site.help")
    shown = []
    for word in help_words:
        reply = ftp.sendcmd(ask.get(word, f"SITE {word.upper()}"))
        check_expanded(reply)
        if text_marker_help(word) in reply:
            shown.append(word)
    assert shown == help_words
    ftp.quit()


def text_marker_help(word):
    return (SHARE / "help" / f"site.{word}").read_text().splitlines()[0].strip()


def test_messages_statistics_line_and_directory_totals(busy_demo):
    site = busy_demo
    raw = site.raw()
    greeting = raw.reply().decode()
    check_expanded(greeting)
    assert text_marker("banner.txt") in greeting
    raw.command("USER alice")
    welcome = raw.command("PASS " + site.passwords["alice"]).decode()
    check_expanded(welcome)
    assert text_marker("welcome.txt") in welcome and "alice" in welcome
    # The news at the first change of directory, the uploaders of a
    # directory whose totals are shown on entering it.
    cwd = raw.command("CWD incoming/NUKED-first.release").decode()
    cwd += raw.command("CWD /incoming/second.release").decode()
    check_expanded(cwd)
    assert text_marker("news.txt") in cwd
    assert text_marker("show_totals.head") in cwd and "alice" in cwd
    raw.close()
    ftp = login(site, "alice")
    ftp.voidcmd("TYPE I")
    with ftp.transfercmd("RETR /pub/notes.txt") as conn:
        while conn.recv(65536):
            pass
    done = ftp.voidresp()
    check_expanded(done)
    assert "Credits:" in done and "Free:" in done
    bye = ftp.quit()
    check_expanded(bye)
    assert text_marker("goodbye.txt") in bye


# --- The README's "Trying it" -------------------------------------------------

def readme_demo_block():
    """The shell block of the README's "Trying it", as it stands."""
    text = (REPO / "README.md").read_text()
    section = text[text.index("## Trying it"):]
    m = re.search(r"^```sh\n(.*?)^```$", section, re.M | re.S)
    assert m, "no shell block under Trying it"
    return m.group(1)


# What the block's run must show: each a sign that one of its steps did
# what its comment says.
README_SHOWS = [
    "Credits: 1.0MiB 3.0MiB",            # alice: 2 MiB, less two downloads; 3 x 1 MiB in ISO
    "| bob         | guests",             # SITE WHO
    "demo.release",                       # SITE NEW and DUPE
    "1 shown, 1 matched",                 # SITE DUPE
    "Downloaded: today 1 files 1.0MiB",   # bob's page
    "Credits: 0.0MiB 0.0MiB   Ratio: Unlimited",   # ... and his download was free
    "+grace",                             # SITE GINFO marks the group's administrator
    "alice                  1.0           4.0",    # the nuke: charged (ratio + 2 - 1) x 1 MiB
    "Reason: just a demo",                # SITE NUKES
    "Credits: 1.0MiB -1.0MiB",            # alice after the nuke
]


def test_the_readme_demo_commands_work_as_printed(demo, tmp_path):
    site = demo
    site.start(write_config=False)
    # The block runs from the folder that holds demo-site, on the demo's port.
    block = readme_demo_block()
    assert "$PWD/demo-site" in block and "2121" in block
    script = block.replace("$PWD/demo-site", str(site.base)).replace("2121", str(site.launcher.port))
    run = subprocess.run(["bash", "-e", "-c", script], cwd=tmp_path, capture_output=True, text=True,
                         timeout=120, env={**os.environ, "HOME": str(tmp_path), "TMPDIR": str(tmp_path)})
    assert run.returncode == 0, run.stdout + run.stderr
    assert run.stderr == ""
    for shown in README_SHOWS:
        assert shown in run.stdout, (shown, run.stdout)
    check_expanded(run.stdout)


# --- What a newcomer reads: statistics, traffic, nukes, replies, help ---------

def section_pages(reply):
    """{section name: its page} of the statistics pages in a reply."""
    parts = re.split(r"^200- Section (\S+) of \S+:\r?$", reply, flags=re.M)
    return dict(zip(parts[1::2], parts[2::2]))


def test_statistics_are_shown_for_every_section(demo):
    """SITE STATS and SITE USER show each section's counters: an upload to
    the ISO section shows under ISO, one elsewhere under DEFAULT."""
    site = demo
    site.start(write_config=False)
    ftp = login(site, "alice")
    ftp.mkd("incoming/plain.release")
    ftp.storbinary("STOR incoming/plain.release/a.bin", io.BytesIO(os.urandom(2 * 1048576)))
    ftp.mkd("iso/disc.release")
    ftp.storbinary("STOR iso/disc.release/b.bin", io.BytesIO(os.urandom(1048576)))
    ftp.storbinary("STOR iso/disc.release/c.bin", io.BytesIO(os.urandom(1048576)))
    own = ftp.sendcmd("SITE STATS")
    ftp.quit()
    ftp = login(site, "sysop")
    page = ftp.sendcmd("SITE USER alice")
    ftp.quit()
    for reply in (own, page):
        check_expanded(reply)
        pages = section_pages(reply)
        assert list(pages) == ["DEFAULT", "ISO"], reply
        assert "Uploaded:   today 1 files 2.0MiB" in pages["DEFAULT"], reply
        assert "Uploaded:   today 2 files 2.0MiB" in pages["ISO"], reply
        assert "all 2 files 2.0MiB" in pages["ISO"], reply
    # The operator's page carries the account's comment, not its name again.
    assert "Comment on alice: Added by the demo" in page


def test_statistics_of_a_new_account_on_a_made_site(site):
    make_site(site, "--password", "Op.Pass.1")
    site.start(write_config=False)
    ftp = site.login("operator", "Op.Pass.1")
    ftp.sendcmd("SITE ADDUSER erin Erin.Pass.1 *@127.0.0.1")
    ftp.quit()
    ftp = site.login("erin", "Erin.Pass.1")
    for command in ("SITE STATS", "SITE STATS erin", "SITE USER erin"):
        reply = ftp.sendcmd(command)
        check_expanded(reply)
        pages = section_pages(reply)
        assert list(pages) == ["DEFAULT"], reply
        assert "Downloaded: today 0 files 0.0MiB" in pages["DEFAULT"], reply
        assert "Nuked 0 times" in pages["DEFAULT"], reply
    ftp.quit()


def test_traffic_columns_say_what_their_figures_are(demo):
    """The head names each column and its unit, and the figures below are
    in those units: 1 MiB up and 3 MiB down read as 1 and 3 in the amount
    column."""
    site = demo
    site.start(write_config=False)
    ftp = login(site, "alice")
    ftp.storbinary("STOR incoming/one.bin", io.BytesIO(os.urandom(1048576)))
    for _ in range(3):
        ftp.retrbinary("RETR pub/sample.bin", lambda b: None)
    ftp.quit()
    ftp = login(site, "sysop")
    reply = ftp.sendcmd("SITE TRAFFIC")
    ftp.quit()
    check_expanded(reply)
    lines = [line[len("200- "):] for line in reply.splitlines() if line.startswith("200- ")]
    cells = [[c.strip() for c in line.strip("|").split("|")] for line in lines if line.startswith("|")]
    heads = [" ".join(words) for words in zip(*(row for row in cells if not row[1].isdigit()))]
    assert [h.split() for h in heads[1:]] == [["Files"], ["Amount", "MiB"], ["Speed", "KiB/s"]], reply
    rows = {row[0]: row[1:] for row in cells if row[1].isdigit()}
    assert rows["Total Uploads"][:2] == ["1", "1"], reply
    assert rows["Total Downloads"][:2] == ["3", "3"], reply
    # The speed: the KiB over the seconds of the counter (at least one).
    assert 0 < float(rows["Total Downloads"][2]) <= 3 * 1024 + 1, reply


def test_the_nuke_help_says_what_a_nuke_costs(demo):
    """SITE NUKE's help gives the charge the daemon takes: the upload's size
    times (multiplier + ratio - 1), here 1 MiB at ratio 3 and multiplier 2."""
    site = demo
    site.start(write_config=False)
    ftp = login(site, "sysop")
    help_text = " ".join(ftp.sendcmd("SITE NUKE").replace("200-", "").split())
    assert "size of his upload times (multiplier + his ratio - 1)" in help_text, help_text
    ftp.quit()
    ftp = login(site, "alice")
    ftp.mkd("iso/costly.release")
    ftp.storbinary("STOR iso/costly.release/x.bin", io.BytesIO(os.urandom(1048576)))
    ftp.quit()
    before = keyword_lines(site.data / "users" / "alice", "CREDITS")[0].split()
    ftp = login(site, "sysop")
    ftp.sendcmd("SITE NUKE iso/costly.release 2 too big")
    ftp.quit()
    after = keyword_lines(site.data / "users" / "alice", "CREDITS")[0].split()
    # The ISO section keeps its own credits: the second column.
    assert int(before[2]) - int(after[2]) == 1024 * (2 + 3 - 1)


REPLY_LINE = re.compile(rb"\d{3}[- ][^\r\n]*\S[^\r\n]*\r\n")


def silent_lines(reply):
    """The lines of a raw reply that lack their code, their CR LF or any text."""
    return [line for line in re.findall(rb"[^\n]*\n|[^\n]+$", reply) if not REPLY_LINE.fullmatch(line)]


def raw_session(site, name, password):
    c = site.raw()
    assert c.reply().startswith(b"220")
    c.command(f"USER {name}")
    assert c.command(f"PASS {password}").startswith(b"230")
    return c


def test_every_site_reply_line_says_something(site):
    """On a made site every line of the SITE commands' replies carries its
    code, some text and CR LF: a new account with a mask, a message read,
    a connection killed, group lists and the pages of every command."""
    make_site(site, "--password", "Op.Pass.1")
    (site.data / "groups" / "staff").write_text("GROUP Staff\n")
    with open(site.root / "etc" / "group", "a") as f:
        f.write("staff:Staff:3000:0\n")
    site.start(write_config=False)
    op = raw_session(site, "operator", "Op.Pass.1")
    faults = {}

    def run(client, command):
        reply = client.command(command)
        if silent_lines(reply):
            faults[command] = reply
        return reply

    assert b"User erin added." in run(op, "SITE ADDUSER erin Erin.Pass.1 *@127.0.0.1 *@::1")
    run(op, "SITE CHGRP erin staff")
    run(op, "SITE MSG erin first message")
    run(op, "SITE MSG erin second message")
    erin = raw_session(site, "erin", "Erin.Pass.1")
    assert b"second message" in run(erin, "SITE MSG read")
    run(erin, "SITE GROUPS")
    run(erin, "SITE GROUP")
    erin_pid = site.launcher.wait_spawn(2)
    assert f"Process {erin_pid} (erin) ended.".encode() in run(op, f"SITE KILL {erin_pid}")
    site.wait_exit()
    run(op, "SITE KILL 999999")
    for command in ("SITE CHGRP erin", "SITE CHGADMIN erin", "SITE USER erin", "SITE STATS erin",
                    "SITE HELP GIVE", "SITE CHANGE erin nosuchfield 1", "SITE GINFO staff", "SITE GRP staff",
                    "SITE FLAGS erin"):
        run(op, command)
    # Every command the help lists, without an argument: its help text or
    # what it shows by itself.
    words = re.findall(r"\b[A-Z]{3,}\b", (site.data / "help" / "site.help").read_text())
    for word in sorted(set(words) - {"SITE", "COLOR"}):
        run(op, f"SITE {word}")
    assert not faults, "\n".join(f"{c}: {r!r}" for c, r in faults.items())
    op.command("QUIT")


def demo_stop_line(site):
    """The clean-up line scripts/demo.sh prints, for a demo on the site's
    ipc_key: its closing message expanded as the script expands it."""
    script = (REPO / "scripts" / "demo.sh").read_text()
    m = re.search(r"^cat <<MSG\n.*?^MSG\n", script, re.M | re.S)
    assert m, "no closing message in demo.sh"
    run = subprocess.run(["bash", "-c", m.group(0)], capture_output=True, text=True, timeout=30,
                         env={**os.environ, "ipc_key": f"0x{site.ipc_key:08x}", "pidfile": "/nonexistent"})
    assert run.returncode == 0, run.stderr
    lines = [line.strip() for line in run.stdout.splitlines() if "ipcrm" in line]
    assert len(lines) == 1, run.stdout
    return lines[0]


def test_the_demo_stop_line_clears_the_site_once_its_daemons_ended(demo):
    site = demo
    line = demo_stop_line(site)
    site.start(write_config=False)
    ftp = login(site, "alice")
    ftp.sendcmd("SITE NEW")
    ftp.quit()
    site.wait_exit()
    assert ipc_in_use(site.ipc_key)
    run = subprocess.run(["bash", "-e", "-c", line], capture_output=True, text=True, timeout=30)
    assert (run.returncode, run.stderr) == (0, ""), line
    assert not ipc_in_use(site.ipc_key)


# How a plain user runs a command SITE HELP lists, where it needs more than
# its word to show that the rules let him run it.
HELP_TRIES = {"USER": "SITE USER erin", "DELIP": "SITE DELIP erin 10.9.8.7", "CHMOD": "SITE CHMOD 644 x",
              "EMULATE": "SITE EMULATE operator"}


def help_sections(text):
    """{heading: the command words under it} of the site's SITE HELP text."""
    sections = {}
    for line in text.splitlines():
        if re.match(r"  \S", line):
            heading = line.split(",")[0].strip()
            sections[heading] = set()
        elif line.startswith("    "):
            sections[heading] |= set(re.findall(r"\b[A-Z]{3,}\b", line)) - {"SITE"}
    return sections


def test_site_help_lists_every_command_under_who_may_run_it(site):
    """SITE HELP on a made site names every SITE command, and a plain user
    may run what it lists under everybody and the top lists, and is refused
    what it lists for group administrators and operators alone."""
    make_site(site, "--password", "Op.Pass.1")
    site.start(write_config=False)
    op = site.login("operator", "Op.Pass.1")
    op.sendcmd("SITE ADDUSER erin Erin.Pass.1 *@127.0.0.1")
    fields = op.sendcmd("SITE CHANGE erin nosuchfield 1")
    assert "expires (yyyy-mm-dd)" in fields, fields
    op.quit()
    text = (site.data / "help" / "site.help").read_text()
    sections = help_sections(text)
    assert list(sections) == ["Everybody", "Top lists", "Group administrators", "Site operators"], text
    # The daemon's own list of its words, shown when the site has no help text.
    (site.data / "help" / "site.help").rename(site.data / "help" / "site.help.kept")
    erin = site.login("erin", "Erin.Pass.1")
    words = set(re.findall(r"\b[A-Z]{3,}\b", erin.sendcmd("SITE HELP").split("\n", 1)[1]))
    words -= {"SITE"}
    (site.data / "help" / "site.help.kept").rename(site.data / "help" / "site.help")
    assert len(words) > 80
    listed = set().union(*sections.values())
    assert words - listed == set() and listed - words == set(), (words - listed, listed - words)

    everybody = sections["Everybody"] | sections["Top lists"]
    faults = []
    for word in sorted(words):
        reply = erin.sendcmd(HELP_TRIES.get(word, f"SITE {word}"))
        refused = "Permission denied." in reply
        if refused == (word in everybody):
            faults.append(f"{word}: {reply}")
        # Each word's line of SITE HELP <word> describes it.
        syntax = erin.sendcmd(f"SITE HELP {word}")
        if syntax.rstrip().endswith(":"):
            faults.append(f"HELP {word}: {syntax}")
    # SITE USER without a name lists the accounts: not for everybody.
    if "Permission denied." not in erin.sendcmd("SITE USER"):
        faults.append("SITE USER without a name is not refused")
    assert not faults, "\n".join(faults)
    erin.quit()

"""Message files as a client reads them: the banner with its cookies, a
program line run inside the site root, an include, and a line that ends the
connection; bracket formats that would cost too much; message files users
upload, which run, include and end nothing; a list line inside a message."""

import io
import os
import re
import socket
import ssl

import pytest

from conftest import ACCOUNT_PASSWORD, REPO, TIMEOUT, client_context

GREETING = b"220 ok\r\n"


def start(site, banner):
    (site.data / "text" / "banner.txt").write_text(banner)
    site.config += ["banner /ftp-data/text/banner.txt"]
    site.start_with_texts({173: "bye now"})


def test_banner_expands_cookies_and_directives(site):
    script = site.install_script("hello.sh", 'echo "from the program %[%s]S"; echo "second"')
    (site.data / "text" / "inc.txt").write_text("included %[%s]s\n")
    site.config += ["sitename_long Test_Site", "sitename_short ts"]
    start(site, "Welcome to %[%s]S (%[%s]P)\n"
                "%?1:flagged:plain:? 100%%\n"
                f"%EXEC {script}\n"
                "%!/ftp-data/text/inc.txt\n"
                "%[%d]Iu %[%s]J\n")
    with site.raw() as c:
        assert c.reply() == (b"220- Welcome to Test_Site (none)\r\n"
                             b"220- plain 100%\r\n"
                             b"220- from the program %[%s]S\r\n"
                             b"220- second\r\n"
                             b"220- included ts\r\n"
                             b"220- %? %?\r\n" + GREETING)
        assert c.command("QUIT") == b"221 bye now\r\n"
    assert site.wait_exit() == 0


def test_logout_line_in_the_banner_ends_the_connection(site):
    start(site, "Closed for now %LOGOUT\nnever sent\n")
    with site.raw() as c:
        assert c.read_to_eof() == b"220- Closed for now \r\n220 bye now\r\n"
    assert site.wait_exit() == 0


def test_implicit_tls_banner_shows_the_protected_connection(site):
    site.config += ["TLS_FTPS 1"]
    start(site, "Protected: %[%s]P\n")
    with socket.create_connection(("127.0.0.1", site.launcher.port), timeout=TIMEOUT) as raw:
        with client_context().wrap_socket(raw) as tls:
            got = b""
            while not got.endswith(GREETING):
                chunk = tls.recv(65536)
                assert chunk, got
                got += chunk
            assert got == b"220- Protected: ctrl&data\r\n" + GREETING
            tls.sendall(b"QUIT\r\n")
            assert tls.recv(65536) == b"221 bye now\r\n"
    assert site.wait_exit() == 0


@pytest.mark.parametrize("cookie, shown", [
    # Width and precision are bounded: a larger one is a bad format.
    ("%[%.99999999f]F", "%?"),
    ("%[%256d]M", "%?"),
    ("%[%.256s]S", "%?"),
    ("%[%999999999999999999999d]M", "%?"),
    ("%[%255d]M", " " * 253 + "10"),
    ("%[%-4.2s]S", "SI  "),
])
def test_bracket_width_and_precision_are_bounded(site, cookie, shown):
    start(site, f"<{cookie}>\n")
    with site.raw() as c:
        assert c.reply() == f"220- <{shown}>\r\n".encode() + GREETING
        assert c.command("QUIT") == b"221 bye now\r\n"
    assert site.wait_exit() == 0


# What a user uploads to be shown to others: a cookie, a program line,
# three includes of the site's passwd file (the last two for the viewer's
# flag 3 and his group) and the word that would end the viewer's session.
UPLOADED_MESSAGE = ("hello %[%s]Iu\n"
                    "%EXEC /bin/prog.sh\n"
                    "%!/etc/passwd\n"
                    "%=3/etc/passwd\n"
                    "%@testers /etc/passwd\n"
                    "so long %LOGOUT, or not\n"
                    "bye\n")


@pytest.mark.parametrize("config, site_text, uploaded, by_upload", [
    pytest.param(["msgpath /site/* .message *"], None, ".message", True, id="directory-message"),
    # A directory's message file is taken for one users can write, whoever
    # wrote it.
    pytest.param(["msgpath /site/* .message *"], None, ".message", False,
                 id="directory-message-of-the-site"),
    pytest.param(["newsfile /site/up/NEWS *"], None, "NEWS", True,
                 id="news-file-in-the-upload-area"),
    pytest.param(["newsfile /ftp-data/text/news.txt *"], "%!/site/up/inc.txt\n", "inc.txt", True,
                 id="site-text-including-an-upload"),
])
def test_uploaded_message_files_run_include_and_end_nothing(site, config, site_text, uploaded,
                                                         by_upload):
    site.install_script("prog.sh", "echo program ran")
    site.add_account("joe", uid=101, home="/site")
    site.add_account("ann", uid=102, home="/site", user_lines=["FLAGS 3"])
    up = site.root / "site" / "up"
    up.mkdir()
    os.chown(up, 101, 300)
    if site_text:
        (site.data / "text" / "news.txt").write_text(site_text)
    site.config += ["stat_section DEFAULT *", "upload /site/* *", *config]
    site.start()

    if by_upload:
        joe = site.ftp()
        joe.login("joe", ACCOUNT_PASSWORD)
        joe.storbinary(f"STOR /up/{uploaded}", io.BytesIO(UPLOADED_MESSAGE.encode()))
        joe.quit()
    else:
        (up / uploaded).write_text(UPLOADED_MESSAGE)

    with site.raw() as c:
        assert c.reply().startswith(b"220")
        c.command("USER ann")
        assert c.command("PASS " + ACCOUNT_PASSWORD).split(b"\r\n")[-2].startswith(b"230 ")
        lines = c.command("CWD up").split(b"\r\n")
        assert lines[:-2] == [b"250- hello ann", b"250- so long , or not", b"250- bye"]
        assert lines[-2].startswith(b"250 ")
        assert c.command("NOOP").startswith(b"200 ")


@pytest.mark.parametrize("config, text_name, command, code", [
    pytest.param(["welcome_msg /ftp-data/text/welcome.txt *"], "welcome.txt", None, b"230",
                 id="welcome"),
    pytest.param(["msgpath /site/* /ftp-data/text/dir.msg *"], "dir.msg", "CWD up", b"250",
                 id="directory-message"),
])
def test_oneliners_line_stays_inside_the_reply_when_they_are_off(site, config, text_name,
                                                                 command, code):
    site.add_account("joe", home="/site")
    (site.root / "site" / "up").mkdir()
    (site.data / "text" / text_name).write_text("before\n%ONEL\nafter\n")
    site.config += config
    site.start()
    with site.raw() as c:
        assert c.reply().startswith(b"220")
        c.command("USER joe")
        answer = c.command("PASS " + ACCOUNT_PASSWORD)
        if command:
            answer = c.command(command)
        lines = answer.split(b"\r\n")
        assert lines[:-2] == [code + b"- before", code + b"- Oneliners are not enabled.",
                              code + b"- after"]
        assert lines[-2].startswith(code + b" ")
        # The client is still in step: the next reply is the next command's.
        assert c.command("NOOP").startswith(b"200 ")



def test_the_template_manual_names_only_codes_the_daemon_knows(site):
    """Every cookie of the tables of qorvex-templates(5), written with a
    format of the kind its row gives, and every example line of the page,
    shown to a logged-in user in a welcome file: the daemon knows each code
    (an unknown one shows as "%?")."""
    page = (REPO / "doc" / "qorvex-templates.5").read_text()
    formats = {"text": "%s", "integer": "%d", "real": "%.1f"}
    lines = []
    for table in page.split(".TS\n")[1:]:
        for row in table.split(".TE\n")[0].splitlines()[1:]:
            first, _, kind = row.split("\t")
            for code in re.findall(r"\\fB([^\\]+)\\fR", first):
                lines.append(f"{code} %[{formats[kind]}]{code}")
    examples = [line.replace("\\-", "-") for line in re.findall(r"^.*%[\[?].*$", page, re.M)
                if not line.startswith(".")]
    assert len(lines) > 60 and len(examples) >= 5
    site.add_account("joe")
    (site.data / "text" / "welcome.txt").write_text("\n".join(lines + examples) + "\n")
    site.config += ["welcome_msg /ftp-data/text/welcome.txt *", "stat_section DEFAULT *"]
    site.start_with_texts({173: "bye now"})
    with site.raw() as c:
        assert c.reply() == GREETING
        c.send("USER joe")
        c.reply()
        welcome = c.command(f"PASS {ACCOUNT_PASSWORD}").decode()
    assert welcome.count("\r\n230- ") + 1 >= len(lines) + len(examples), welcome
    assert "%?" not in welcome, [line for line in welcome.splitlines() if "%?" in line]

"""One mistake in an otherwise good site, as an operator makes it while
setting up: each must leave a line in syslog (and in the site's error log
where that can be reached) that names the setting, the path and the cause,
and a refusal must say the same to the client."""

import os
import pwd
import re
import shutil
import subprocess

import pytest

from conftest import ACCOUNT_PASSWORD, expect_closed_silently


def start_capturing(site, *options, **kwargs):
    site.capture_syslog()
    site.config += ["login_prompt ok"]
    site.start("-I", "0", "-n", "0", *options, **kwargs)


def one_line_with(messages, *parts):
    """The one message that holds every part."""
    hits = [m for m in messages if all(p in m for p in parts)]
    assert len(hits) == 1, (parts, messages)
    return hits[0]


def set_config(site, keyword, value):
    site.config = [line for line in site.config if not line.startswith(keyword + " ")] + [f"{keyword} {value}"]


# --- the site's folders ---

@pytest.mark.parametrize("make", [
    pytest.param(lambda path: None, id="missing"),
    pytest.param(lambda path: path.write_text("not a folder\n"), id="a-file"),
])
def test_a_data_path_that_is_no_folder_is_refused_with_its_cause(site, make):
    make(site.root / "ftp-dat")
    cause = "No such file or directory" if not (site.root / "ftp-dat").exists() else "Not a directory"
    set_config(site, "datapath", "/ftp-dat")
    start_capturing(site)
    with site.raw() as c:
        reply = c.reply().decode()
        assert re.fullmatch(r"530 .*\r\n", reply), reply
        for part in ("datapath", "/ftp-dat", cause):
            assert part in reply
        expect_closed_silently(site, c, 0)
    # The site's logs live in that folder: syslog alone can hold the line.
    one_line_with(site.syslog.messages(), "datapath", "/ftp-dat", cause)


def test_a_data_path_without_its_logs_folder_says_so_in_syslog(site):
    # The site still serves: only its log lines have nowhere to go.
    shutil.rmtree(site.data / "logs")
    start_capturing(site)
    with site.raw() as c:
        assert c.reply() == b"220 ok\r\n"
        assert c.command("QUIT").startswith(b"221")
    assert site.wait_exit() == 0
    one_line_with(site.syslog.messages(), "datapath", "/ftp-data/logs", "No such file or directory")


@pytest.mark.parametrize("keyword, name", [("pwd_path", "passwd"), ("grp_path", "group")])
def test_a_missing_account_file_is_named_in_the_error_log(site, keyword, name):
    """Else every login failed as for an unknown user."""
    (site.root / "etc" / name).unlink()
    site.config += ["login_prompt ok"]
    site.start("-I", "0", "-n", "0")
    with site.raw() as c:
        assert c.reply() == b"220 ok\r\n"
        assert c.command("QUIT").startswith(b"221")
    assert site.wait_exit() == 0
    one_line_with(site.log_messages("error.log"), keyword, f"/etc/{name}", "No such file or directory")


@pytest.mark.parametrize("strings", [
    pytest.param(False, id="strings-in-the-root"),
    pytest.param(True, id="strings-named-apart"),
])
def test_a_misspelt_site_root_is_named_as_the_cause(site, strings):
    wrong = str(site.root) + "o"
    set_config(site, "rootpath", wrong)
    options = ["-s", site.write_strings(site.root.joinpath("bin", "qvstrings.bin").read_bytes())] if strings else []
    start_capturing(site, *options)
    if strings:
        site.expect_exit(255)     # the change of root failed, as it always has
    with site.raw() as c:
        reply = c.reply().decode()
        assert reply.startswith("530-"), reply
        first = reply.split("\r\n")[0]
        for part in ("rootpath", wrong, "No such file or directory"):
            assert part in first
        # The refusal it leads to follows, as before.
        final = reply.split("\r\n")[-2]
        assert final == ("530 Cannot change root to the site directory." if strings
                         else f"530 Couldn't load strings file {wrong}/bin/qvstrings.bin")
        c.read_to_eof()
    one_line_with(site.syslog.messages(), "rootpath", wrong, "No such file or directory")


# --- who starts the daemon ---

def test_a_daemon_started_as_another_user_than_root_says_so(site):
    nobody = pwd.getpwnam("nobody")
    # Everything the user could read, as on a site where only that is wrong.
    os.chmod(site.base, 0o755)
    site.write_config()
    os.chmod(site.config_path, 0o644)
    start_capturing(site, write_config=False,
                    argv=["setpriv", f"--reuid={nobody.pw_uid}", f"--regid={nobody.pw_gid}", "--clear-groups",
                          site.bin, "-r", site.config_path, "-I", "0", "-n", "0"])
    with site.raw() as c:
        reply = c.reply().decode()
        assert re.fullmatch(r"530 .*\r\n", reply), reply
        assert "root" in reply and f"uid {nobody.pw_uid}" in reply
        assert c.read_to_eof() == b""
    assert site.wait_exit() == 0
    one_line_with(site.syslog.messages(), "root", f"uid {nobody.pw_uid}", "super-server")


# --- the certificate and its key ---

def pem_blocks(path):
    """{"cert": ..., "key": ...} of a PEM file holding one of each."""
    text = path.read_text()
    cert = re.search(r"-----BEGIN CERTIFICATE-----.*?-----END CERTIFICATE-----\n", text, re.S).group(0)
    key = re.search(r"-----BEGIN [A-Z ]*PRIVATE KEY-----.*?-----END [A-Z ]*PRIVATE KEY-----\n", text, re.S).group(0)
    return {"cert": cert, "key": key}


def other_key():
    return subprocess.run(["openssl", "genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:prime256v1"],
                          check=True, capture_output=True, text=True, timeout=60).stdout


def cert_only(site):
    site.certificate.write_text(pem_blocks(site.certificate)["cert"])
    return ["CERT_FILE", str(site.certificate), "holds no private key"]


def key_file_without_key(site):
    blocks = pem_blocks(site.certificate)
    site.certificate.write_text(blocks["cert"])
    key = site.base / "key.pem"
    key.write_text(blocks["cert"])
    site.config += [f"KEY_FILE {key}"]
    return ["KEY_FILE", str(key), "holds no private key"]


def key_of_another_certificate(site):
    blocks = pem_blocks(site.certificate)
    site.certificate.write_text(blocks["cert"])
    key = site.base / "key.pem"
    key.write_text(other_key())
    site.config += [f"KEY_FILE {key}"]
    return ["KEY_FILE", str(key), "does not match the certificate"]


def key_only(site):
    site.certificate.write_text(pem_blocks(site.certificate)["key"])
    return ["CERT_FILE", str(site.certificate), "holds no certificate"]


def certificate_missing(site):
    site.certificate.unlink()
    return ["CERT_FILE", str(site.certificate), "No such file or directory"]


@pytest.mark.parametrize("mistake", [
    pytest.param(cert_only, id="certificate-without-key"),
    pytest.param(key_file_without_key, id="key-file-without-key"),
    pytest.param(key_of_another_certificate, id="key-of-another-certificate"),
    pytest.param(key_only, id="no-certificate"),
    pytest.param(certificate_missing, id="certificate-missing"),
])
def test_a_bad_certificate_or_key_is_named_with_its_cause(site, mistake):
    parts = mistake(site)
    start_capturing(site)
    with site.raw() as c:
        reply = c.reply().decode()
        lines = reply.split("\r\n")[:-1]
        assert lines[-1] == "530 TLS set-up failed."
        # The reply tells the cause without the file's name.
        assert len(lines) == 2 and lines[0].startswith("530-") and parts[2] in lines[0], reply
        assert parts[1] not in reply
        expect_closed_silently(site, c, 0)
    one_line_with(site.syslog.messages(), *parts)
    one_line_with(site.log_messages("error.log"), *parts)


def test_a_key_file_that_is_missing_is_logged_and_the_certificate_serves(site):
    missing = site.base / "missing-key.pem"
    site.config += [f"KEY_FILE {missing}"]
    start_capturing(site)
    with site.raw() as c:
        assert c.reply() == b"220 ok\r\n"
        assert c.command("QUIT").startswith(b"221")
    assert site.wait_exit() == 0
    one_line_with(site.log_messages("error.log"), "KEY_FILE", str(missing), "No such file or directory",
                  "certificate file")


# --- message files the configuration names ---

@pytest.mark.parametrize("keyword, line", [
    pytest.param("banner", "banner /ftp-data/text/none.txt", id="banner"),
    pytest.param("welcome_msg", "welcome_msg /ftp-data/text/none.txt *", id="welcome_msg"),
    pytest.param("goodbye_msg", "goodbye_msg /ftp-data/text/none.txt *", id="goodbye_msg"),
    pytest.param("newsfile", "newsfile /ftp-data/text/none.txt *", id="newsfile"),
])
def test_a_message_file_that_is_missing_is_logged_and_the_session_goes_on(site, keyword, line):
    site.add_account("joe")
    site.config += [line, "login_prompt ok"]
    site.start("-I", "0", "-n", "0")
    with site.raw() as c:
        assert c.reply() == b"220 ok\r\n"
        c.send("USER joe")
        c.reply()
        assert c.command(f"PASS {ACCOUNT_PASSWORD}").startswith(b"230")
        # The first CWD shows the news.
        assert c.command("CWD /").startswith(b"250")
        assert c.command("QUIT").startswith(b"221")
    assert site.wait_exit() == 0
    one_line_with(site.log_messages("error.log"), keyword, "/ftp-data/text/none.txt", "No such file or directory")

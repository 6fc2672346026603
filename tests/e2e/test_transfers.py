"""RETR, STOR and APPE with real clients over real logins: byte-exact round
trips in every data mode, resumed and appended transfers, ASCII both ways,
credits and ratios, the counters of the user file, the upload checks'
verdicts, dupes and the transfer log."""

import ftplib
import hashlib
import io
import os
import re
import socket
import subprocess
import time
import zlib

import pytest

from conftest import (ACCOUNT_PASSWORD, TIMEOUT, TRANSFER_RIGHTS, UPLOADER_GID, UPLOADER_UID, check_script,
                      dirlog_records, held_in_socket, make_home, payload, put_file, raw_login, raw_pasv, tls_ftp,
                      user_values)


def login(site, tls=False, passive=True):
    if tls:
        ftp = site.track(tls_ftp())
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


@pytest.fixture
def joe(site):
    home = make_home(site)
    site.config += TRANSFER_RIGHTS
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


@pytest.mark.parametrize("size", [0, 1024, 3 * 1024 * 1024])
def test_prot_p_round_trip_is_byte_exact(joe, size):
    site, home = joe
    site.start("-n", "0")
    data = payload(size)
    ftp = login(site, tls=True)
    assert ftp.storbinary("STOR up.bin", io.BytesIO(data)).startswith("226")
    assert (home / "up.bin").read_bytes() == data
    got, final = retr(ftp, "up.bin")
    assert got == data and final.startswith("226")
    ftp.quit()


@pytest.mark.slow
def test_200_mib_round_trip(joe, tmp_path):
    site, home = joe
    site.start("-n", "0")
    big = tmp_path / "big"
    big.write_bytes(payload(200 * 1024 * 1024))
    url = f"ftp://joe:{ACCOUNT_PASSWORD}@127.0.0.1:{site.launcher.port}/big.bin"
    run = subprocess.run(["curl", "-sS", "--max-time", "300", "-T", big, url], capture_output=True)
    assert run.returncode == 0, run.stderr
    back = tmp_path / "back"
    run = subprocess.run(["curl", "-sS", "--max-time", "300", "-o", back, url], capture_output=True)
    assert run.returncode == 0, run.stderr
    want = hashlib.sha256(big.read_bytes()).digest()
    assert hashlib.sha256((home / "big.bin").read_bytes()).digest() == want
    assert hashlib.sha256(back.read_bytes()).digest() == want


def curl(site, *args):
    run = subprocess.run(["curl", "-sS", "--max-time", str(TIMEOUT), *map(str, args)], capture_output=True)
    assert run.returncode == 0, run.stderr
    return run


@pytest.mark.parametrize("mode", [[], ["--ftp-port", "127.0.0.1"]], ids=["passive", "active"])
@pytest.mark.parametrize("size", [0, 1024, 3 * 1024 * 1024])
def test_curl_round_trip_is_byte_exact(joe, tmp_path, mode, size):
    site, home = joe
    site.start("-n", "0")
    data = payload(size)
    (tmp_path / "local").write_bytes(data)
    url = f"ftp://joe:{ACCOUNT_PASSWORD}@127.0.0.1:{site.launcher.port}/up.bin"
    curl(site, *mode, "-T", tmp_path / "local", url)
    assert (home / "up.bin").read_bytes() == data
    curl(site, *mode, "-o", tmp_path / "back", url)
    assert (tmp_path / "back").read_bytes() == data


@pytest.mark.parametrize("passive", ["on", "off"])
def test_lftp_round_trip_is_byte_exact(joe, tmp_path, passive):
    site, home = joe
    site.start("-n", "0")
    data = payload(3 * 1024 * 1024 + 7)
    (tmp_path / "local").write_bytes(data)
    script = (f"set ftp:passive-mode {passive}; set ftp:ssl-allow no; set net:max-retries 1; "
              f"put {tmp_path / 'local'} -o up.bin; get up.bin -o {tmp_path / 'back'}; bye")
    run = subprocess.run(["lftp", "-u", f"joe,{ACCOUNT_PASSWORD}", "-p", str(site.launcher.port),
                          "-e", script, "127.0.0.1"], capture_output=True, timeout=TIMEOUT)
    assert run.returncode == 0, run.stderr
    assert (home / "up.bin").read_bytes() == data
    assert (tmp_path / "back").read_bytes() == data


def test_rest_resumes_both_ways(joe, tmp_path):
    site, home = joe
    site.start("-n", "0")
    data = payload(100000)
    put_file(home, "f.bin", data)
    ftp = login(site)
    got, _ = retr(ftp, "f.bin", rest=54321)
    assert got == data[54321:]
    # An upload resumed where the file ends completes it.
    put_file(home, "part.bin", data[:4000])
    assert ftp.storbinary("STOR part.bin", io.BytesIO(data[4000:]), rest=4000).startswith("226")
    assert (home / "part.bin").read_bytes() == data
    ftp.quit()
    # curl continues a partial local copy from its size.
    (tmp_path / "partial").write_bytes(data[:30000])
    url = f"ftp://joe:{ACCOUNT_PASSWORD}@127.0.0.1:{site.launcher.port}/f.bin"
    curl(site, "-C", "-", "-o", tmp_path / "partial", url)
    assert (tmp_path / "partial").read_bytes() == data


def test_appe_appends_and_creates(joe):
    site, home = joe
    site.start("-n", "0")
    ftp = login(site)
    assert ftp.storbinary("APPE a.bin", io.BytesIO(b"first ")).startswith("226")
    assert ftp.storbinary("APPE a.bin", io.BytesIO(b"second")).startswith("226")
    assert (home / "a.bin").read_bytes() == b"first second"
    ftp.quit()


def test_appe_and_rest_need_mode_0644(joe):
    site, home = joe
    site.start("-n", "0")
    put_file(home, "growing.bin", b"x" * 10, mode=0o755)
    ftp = login(site)
    with pytest.raises(ftplib.error_perm, match="^553"):
        ftp.storbinary("APPE growing.bin", io.BytesIO(b"more"))
    with pytest.raises(ftplib.error_perm, match="^553"):
        ftp.storbinary("STOR growing.bin", io.BytesIO(b"more"), rest=10)
    assert (home / "growing.bin").read_bytes() == b"x" * 10
    ftp.quit()


def raw_transfer(ftp, command, send=None):
    """The data of one transfer as raw bytes, and its final reply."""
    conn = ftp.transfercmd(command)
    got = b""
    with conn:
        if send is not None:
            conn.sendall(send)
        else:
            while chunk := conn.recv(65536):
                got += chunk
    return got, ftp.voidresp()


def test_ascii_both_ways(joe):
    site, home = joe
    site.config += ["allow_ascii_uploads *.txt"]
    site.start("-n", "0")
    put_file(home, "unix.txt", b"one\ntwo\n")
    ftp = login(site)
    ftp.sendcmd("TYPE A")
    got, final = raw_transfer(ftp, "RETR unix.txt")
    assert got == b"one\r\ntwo\r\n" and final.startswith("226")
    _, final = raw_transfer(ftp, "STOR crlf.txt", send=b"a\r\nb\r\n")
    assert (home / "crlf.txt").read_bytes() == b"a\nb\n"
    assert "bare linefeeds" not in final
    # Bare linefeeds are kept and counted, with the advice to use binary.
    _, final = raw_transfer(ftp, "STOR bare.txt", send=b"a\nb\r\nc\n")
    assert (home / "bare.txt").read_bytes() == b"a\nb\nc\n"
    assert "226- Warning: 2 bare linefeeds received in ASCII mode." in final
    assert "226- The file may be damaged; upload it in binary mode (TYPE I)." in final
    # Refusals: another type of file, and any resumed ASCII transfer.
    with pytest.raises(ftplib.error_perm, match="^553 Error: upload in ASCII mode is not allowed for this"):
        ftp.transfercmd("STOR x.bin")
    for command in ("RETR unix.txt", "STOR crlf.txt"):
        with pytest.raises(ftplib.error_perm, match="^553 Error: its not allowed to resume an ASCII transfer !"):
            ftp.transfercmd(command, rest=3)
    ftp.quit()


@pytest.mark.parametrize("size, lines, config, allowed, credits_after", [
    # Up to 1023 bytes a download is free and needs no credits.
    pytest.param(1023, ["RATIO 3", "CREDITS 0"], [], True, 0, id="1023-bytes-free"),
    pytest.param(1024, ["RATIO 3", "CREDITS 0"], [], False, 0, id="1024-bytes-need-1-kib"),
    pytest.param(1024, ["RATIO 3", "CREDITS 1"], [], True, 0, id="1024-bytes-charged"),
    pytest.param(5000, ["RATIO 3", "CREDITS 10"], [], True, 6, id="charged-whole-kib"),
    # A leech downloads without credits and pays nothing.
    pytest.param(4096, ["RATIO 0", "CREDITS 0"], [], True, 0, id="leech"),
    # A download factor is checked as it is charged.
    pytest.param(2048, ["RATIO 3", "CREDITS 3"], ["creditloss 2 no /site/* *"], False, 3, id="factor-2-short"),
    pytest.param(2048, ["RATIO 3", "CREDITS 5"], ["creditloss 2 no /site/* *"], True, 1, id="factor-2-charged"),
    pytest.param(4096, ["RATIO 3", "CREDITS 0"], ["freefile *.bin *"], True, 0, id="freefile"),
    pytest.param(4096, ["RATIO 3", "CREDITS 0"], ["freefile *.bin =nobody"], False, 0, id="freefile-not-for-user"),
])
def test_download_credits(site, size, lines, config, allowed, credits_after):
    home = make_home(site, user_lines=lines)
    site.config += TRANSFER_RIGHTS + config
    site.start("-n", "0")
    data = payload(size)
    put_file(home, "f.bin", data)
    ftp = login(site)
    if allowed:
        assert retr(ftp, "f.bin")[0] == data
    else:
        with pytest.raises(ftplib.error_perm, match="^550 Not enough credits"):
            retr(ftp, "f.bin")
    ftp.quit()
    site.wait_exit()
    assert user_values(site, "CREDITS") == [credits_after]


def test_counters_and_credits_of_uploads_and_downloads(site):
    home = make_home(site, user_lines=["RATIO 3", "CREDITS 0"])
    site.config += TRANSFER_RIGHTS
    site.start("-n", "0")
    data = payload(3048)
    ftp = login(site)
    ftp.storbinary("STOR a.bin", io.BytesIO(data))
    # A resumed upload adds its KiB but no file.
    put_file(home, "b.bin", data[:100])
    ftp.storbinary("STOR b.bin", io.BytesIO(data[100:]), rest=100)
    assert retr(ftp, "a.bin")[0] == data
    ftp.quit()
    site.wait_exit()
    # 3048 bytes earn 3 x 3048 / 1024 = 8 KiB; 2948 bytes earn 8 more; the
    # download of 2 whole KiB costs 2 (no download factor configured).
    assert user_values(site, "CREDITS") == [8 + 8 - 2]
    for up in ("ALLUP", "WKUP", "DAYUP", "MONTHUP"):
        files, kib, seconds = user_values(site, up)
        assert (files, kib) == (1, 2 + 2) and seconds >= 2
    for down in ("ALLDN", "WKDN", "DAYDN", "MONTHDN"):
        files, kib, seconds = user_values(site, down)
        assert (files, kib) == (1, 2) and seconds >= 1


def test_without_stat_section_lines_every_path_is_in_default(site):
    """Without a "stat_section" line there is the one section DEFAULT: the
    user file's numbers are read, charged, credited and written back, never
    dropped by the rewrite of a login or a transfer."""
    home = make_home(site, user_lines=["RATIO 3", "CREDITS 1048576", "ALLUP 7 7000 70", "NUKE 5 1 2"])
    site.config += [line for line in TRANSFER_RIGHTS if not line.startswith("stat_section")]
    put_file(home, "f.bin", payload(4096))
    site.start("-n", "0")
    ftp = login(site)
    assert retr(ftp, "f.bin")[0] == payload(4096)
    ftp.storbinary("STOR g.bin", io.BytesIO(payload(2048)))
    ftp.quit()
    site.wait_exit()
    assert user_values(site, "CREDITS") == [1048576 - 4 + 6]
    assert user_values(site, "RATIO") == [3]
    assert user_values(site, "ALLUP")[:2] == [8, 7002]
    assert user_values(site, "ALLDN")[:2] == [1, 4]
    assert user_values(site, "NUKE") == [5, 1, 2]


def test_nostats_keeps_counters_but_books_credits(site):
    make_home(site, user_lines=["RATIO 2", "CREDITS 0"])
    site.config += TRANSFER_RIGHTS + ["nostats /site/* *"]
    site.start("-n", "0")
    ftp = login(site)
    ftp.storbinary("STOR a.bin", io.BytesIO(payload(4096)))
    ftp.quit()
    site.wait_exit()
    assert user_values(site, "CREDITS") == [8]
    assert user_values(site, "ALLUP") == [0, 0, 0]


@pytest.mark.parametrize("body, kept, lines, logged", [
    ("exit 0", True, [], None),
    ("exit 1", True, [b"226- File kept, but it was not checked.\r\n"], 1),
    ("exit 127", True, [b"226- File kept, but it was not checked.\r\n"], 127),
    # Status 12: removed, and the client is held for 2 seconds.
    ("exit 12", False, [b"226- The file failed the check and was removed; wait 2 seconds.\r\n"], None),
    # Below 10 no hold; a program killed by a signal has no status at all.
    ("exit 9", False, [], None),
    ("kill -9 $$", False, [], None),
])
def test_post_check_verdicts(site, body, kept, lines, logged):
    home = make_home(site, user_lines=["RATIO 3", "CREDITS 0"])
    site.config += TRANSFER_RIGHTS + ["dupe_check 7"]
    check_script(site, "post_check", "echo \"checked $1 in $2\"; " + body)
    site.start("-n", "0")
    ftp = login(site)
    final = ftp.storbinary("STOR up.bin", io.BytesIO(payload(2048)))
    assert final.startswith("226- checked up.bin in /site/joe\n")
    # The verdict's own line, and no other.
    verdicts = [l for l in final.split("\n") if "not checked" in l or "removed" in l]
    assert verdicts == [line.decode().rstrip("\r\n") for line in lines]
    assert (home / "up.bin").exists() == kept
    if kept:
        assert (home / "up.bin").stat().st_mode & 0o777 == 0o644
    ftp.quit()
    site.wait_exit()
    errors = site.log_messages("error.log") if (site.data / "logs" / "error.log").exists() else []
    if logged is not None:
        assert (f"Error: zipscript could not be executed, file /site/joe/up.bin not tested. "
                f"Return value {logged}") in errors
    # Only an accepted file is booked; a rejected one leaves no dupe record.
    accepted = body == "exit 0"
    assert user_values(site, "ALLUP")[0] == (1 if accepted else 0)
    assert user_values(site, "CREDITS") == [6 if accepted else 0]
    dupes = (site.data / "logs" / "dupefile")
    records = dupes.read_bytes() if dupes.exists() else b""
    live = [records[i:i + 288] for i in range(0, len(records), 288)
            if int.from_bytes(records[i + 256:i + 260], "little") != 0]
    assert len(live) == (1 if kept else 0)


def test_post_check_gets_the_crc_of_the_upload(site):
    make_home(site)
    site.config += TRANSFER_RIGHTS + ["calc_crc *"]
    check_script(site, "post_check", 'echo "crc $3"')
    site.start("-n", "0")
    data = payload(1234567)
    ftp = login(site)
    final = ftp.storbinary("STOR up.bin", io.BytesIO(data))
    assert f"226- crc {zlib.crc32(data):08X}" in final.split("\n")
    ftp.quit()


@pytest.mark.parametrize("status, refusal", [
    (0, None),
    (1, b"553 Upload of up.bin refused.\r\n"),
    (127, b"553 Upload of up.bin refused.\r\n"),
    (2, b"553 Upload of up.bin refused by the site's upload check.\r\n"),
])
def test_pre_check_lines_and_verdicts(site, status, refusal):
    home = make_home(site)
    site.config += TRANSFER_RIGHTS
    check_script(site, "pre_check", f'echo "#0hello $1"; echo "in $2"; exit {status}')
    site.start("-n", "0")
    c = raw_login(site)
    host, port = raw_pasv(c)
    data = socket.create_connection((host, port), timeout=TIMEOUT)
    site.track(data)
    c.send("STOR up.bin")
    assert c.readline() == b"150- hello up.bin\r\n"
    assert c.readline() == b"553- in /site/joe\r\n"
    if refusal:
        assert c.readline() == refusal
        assert not (home / "up.bin").exists()
    else:
        assert c.readline().startswith(b"150 ")
        data.sendall(b"content")
        data.close()
        assert c.reply().startswith(b"226")
        assert (home / "up.bin").read_bytes() == b"content"
    assert c.command("QUIT").startswith(b"221")


@pytest.mark.parametrize("options, host, ident, millis", [
    pytest.param(["-i", "-o"], "127.0.0.1", "*", False, id="seconds"),
    pytest.param(["-i", "-o", "-m"], "127.0.0.1", "*", True, id="milliseconds"),
    pytest.param(["-i", "-o", "-x"], "disabled", "disabled", False, id="hidden"),
])
def test_transfer_log_fields(joe, options, host, ident, millis):
    site, home = joe
    site.start("-n", "0", *options)
    ftp = login(site)
    ftp.storbinary("STOR with space.bin", io.BytesIO(payload(5000)))
    retr(ftp, "with space.bin")
    ftp.sendcmd("TYPE A")
    sent, _ = raw_transfer(ftp, "RETR with space.bin")
    ftp.quit()
    site.wait_exit()
    lines = [m.split() for m in site.log(("xferlog")).splitlines()]
    # After the time stamp: duration, host, bytes, path, type, "_",
    # direction, "r", account, group, ident flag, ident.
    fields = [line[-12:] for line in lines]
    assert [f[1:] for f in fields] == [
        [host, "5000", "/site/joe/with?space.bin", "b", "_", "i", "r", "joe", "testers", "0", ident],
        [host, "5000", "/site/joe/with?space.bin", "b", "_", "o", "r", "joe", "testers", "0", ident],
        # The count is of the file's bytes, not of the carriage returns added.
        [host, "5000", "/site/joe/with?space.bin", "a", "_", "o", "r", "joe", "testers", "0", ident],
    ]
    assert len(sent) > 5000
    assert all(int(f[0]) >= 0 for f in fields)


def test_transfers_are_not_logged_without_options(joe):
    site, home = joe
    site.start("-n", "0")
    ftp = login(site)
    ftp.storbinary("STOR f.bin", io.BytesIO(b"abc"))
    retr(ftp, "f.bin")
    ftp.quit()
    site.wait_exit()
    assert site.log("xferlog") == ""


def test_same_name_in_another_directory_is_a_dupe(joe):
    site, home = joe
    site.config += ["dupe_check 7 yes"]
    for d in ("a", "b"):
        (home / d).mkdir()
        os.chown(home / d, UPLOADER_UID, UPLOADER_GID)
    site.start("-n", "0")
    ftp = login(site)
    ftp.storbinary("STOR a/Song.mp3", io.BytesIO(b"one"))
    # Names compare without case here.
    with pytest.raises(ftplib.error_perm, match="^553") as refused:
        ftp.storbinary("STOR b/song.MP3", io.BytesIO(b"two"))
    assert not (home / "b" / "song.MP3").exists()
    ftp.quit()
    assert "553- song.MP3 already exists." in str(refused.value).split("\n")
    assert re.search(r"\n553 Uploaded by joe, .* ago\.$", str(refused.value))


@pytest.mark.parametrize("rights, refusal", [
    pytest.param([], "553-", id="no-overwrite-right"),
    pytest.param(["overwrite /site/* *"], None, id="overwrite-right"),
])
def test_existing_file_needs_the_overwrite_right(site, rights, refusal):
    home = make_home(site)
    site.config += ["stat_section DEFAULT *", "download /site/* *", "upload /site/* *", *rights]
    site.start("-n", "0")
    path = put_file(home, "old.bin", b"old")
    os.utime(path, (1000000000, 1000000000))
    c = raw_login(site)
    data = site.track(socket.create_connection(raw_pasv(c), timeout=TIMEOUT))
    c.send("STOR old.bin")
    reply = c.reply()
    if refusal:
        assert reply.startswith(b"553- old.bin already exists.\r\n"), reply
        assert re.search(rb"\r\n553 Uploaded by joe, +\d+d +\d+h ago\.\r\n$", reply), reply
        assert path.read_bytes() == b"old"
    else:
        assert reply.startswith(b"150")
        data.sendall(b"new")
        data.close()
        assert c.reply().startswith(b"226")
        assert path.read_bytes() == b"new"
    c.close()


def test_download_counter_in_the_group_id(joe):
    site, home = joe
    site.start("-n", "0")
    for name, gid in (("a.bin", 300), ("b.bin", 399), ("c.bin", 300)):
        put_file(home, name, b"data")
        os.chown(home / name, UPLOADER_UID, gid)
    ftp = login(site)
    retr(ftp, "a.bin")
    retr(ftp, "a.bin")
    retr(ftp, "b.bin")
    # A resumed download is not counted.
    retr(ftp, "c.bin", rest=1)
    ftp.quit()
    assert [(home / n).stat().st_gid for n in ("a.bin", "b.bin", "c.bin")] == [302, 399, 300]


@pytest.mark.parametrize("booked", [True, False], ids=["booked", "user-file-emptied"])
def test_download_counter_of_a_charged_download(joe, booked):
    """A download of more than 1 KiB, which is booked in the user file, is
    counted in its file's group id too; and still counted when the booking
    fails, joe's user file emptied while the data goes out (the final reply
    then tells of the failed booking)."""
    site, home = joe
    site.start("-n", "0")
    # More than the sockets between the two hold: the data is still going
    # out when the file is emptied.
    put_file(home, "big.bin", payload(32 * 1024 * 1024))
    os.chown(home / "big.bin", UPLOADER_UID, 300)
    ftp = login(site)
    ftp.voidcmd("TYPE I")
    conn = ftp.transfercmd("RETR big.bin")
    got = len(conn.recv(65536))
    if not booked:
        (site.data / "users" / "joe").write_text("")
    while chunk := conn.recv(1 << 20):
        got += len(chunk)
    conn.close()
    assert got == 32 * 1024 * 1024
    if booked:
        assert ftp.voidresp().startswith("226")
        assert user_values(site, "ALLDN")[:2] == [1, 32 * 1024]
    else:
        with pytest.raises(ftplib.error_perm, match="^550 .*joe"):
            ftp.voidresp()
    ftp.quit()
    assert (home / "big.bin").stat().st_gid == 301


@pytest.mark.parametrize("config, user_lines, name, reply", [
    pytest.param([], [], "missing.bin", "550 missing.bin: No such file or directory.", id="missing"),
    pytest.param([], [], "dir", "550 dir:", id="directory"),
    pytest.param(["noretrieve secret.bin"], [], "secret.bin", "553", id="noretrieve"),
    pytest.param(["tagline banned"], ["TAGLINE banned"], "f.bin", "550", id="tagline"),
    pytest.param(["privpath /site/joe/hidden =nobody"], [], "hidden/f.bin", "553", id="private-path"),
])
def test_download_refusals(joe, config, user_lines, name, reply):
    site, home = joe
    site.config += config
    with open(site.data / "users" / "joe", "a") as f:
        f.write("".join(line + "\n" for line in user_lines))
    site.start("-n", "0")
    put_file(home, "f.bin", b"data")
    put_file(home, "secret.bin", b"data")
    (home / "dir").mkdir()
    (home / "hidden").mkdir()
    put_file(home / "hidden", "f.bin", b"data")
    ftp = login(site)
    with pytest.raises(ftplib.error_perm) as refused:
        retr(ftp, name)
    assert str(refused.value).startswith(reply)
    assert ftp.sendcmd("NOOP").startswith("200")
    ftp.quit()


@pytest.mark.parametrize("direction", ["RETR", "STOR"])
def test_abor_leaves_the_session_usable(joe, direction):
    site, home = joe
    site.start("-n", "0")
    data = payload(32 * 1024 * 1024)
    put_file(home, "big.bin", data)
    ftp = login(site)
    ftp.voidcmd("TYPE I")
    conn = ftp.transfercmd(f"{direction} big.bin" if direction == "RETR" else "STOR part.bin")
    if direction == "RETR":
        assert conn.recv(65536)
    else:
        conn.sendall(data[:1024 * 1024])
    # The first reply ends the transfer, the second the ABOR itself.
    assert ftp.abort()[:3] in ("426", "226")
    assert ftp.getresp()[:3] in ("226", "225")
    conn.close()
    assert ftp.sendcmd("NOOP").startswith("200")
    got, final = retr(ftp, "big.bin")
    assert got == data and final.startswith("226")
    ftp.quit()


def test_logout_settles_a_cut_upload(site):
    home = make_home(site, user_lines=["RATIO 1", "CREDITS 0"])
    site.config += TRANSFER_RIGHTS
    # An accepting check: the part that arrived is kept and booked.
    check_script(site, "post_check", "exit 0")
    site.start("-n", "0")
    c = raw_login(site)
    data = site.track(socket.create_connection(raw_pasv(c), timeout=TIMEOUT))
    assert c.command("STOR cut.bin").startswith(b"150")
    data.sendall(payload(8192))
    # The pump reads the data before it notices the control connection's end.
    deadline = time.monotonic() + TIMEOUT
    while not (home / "cut.bin").exists() or (home / "cut.bin").stat().st_size < 8192:
        assert time.monotonic() < deadline, "the upload's data never reached the file"
        time.sleep(0.01)
    c.close()
    site.wait_exit()
    assert (home / "cut.bin").stat().st_size == 8192
    assert (home / "cut.bin").stat().st_mode & 0o777 == 0o644
    assert user_values(site, "ALLUP")[:2] == [1, 8]
    assert user_values(site, "CREDITS") == [8]


def test_download_cut_by_the_client_is_charged(site):
    home = make_home(site, user_lines=["RATIO 3", "CREDITS 100000"])
    site.config += TRANSFER_RIGHTS
    site.start("-n", "0")
    put_file(home, "big.bin", payload(32 * 1024 * 1024))
    c = raw_login(site)
    data = site.track(socket.create_connection(raw_pasv(c), timeout=TIMEOUT))
    assert c.command("RETR big.bin").startswith(b"150")
    got = 0
    while got < 2 * 1024 * 1024:
        got += len(data.recv(65536))
    # The daemon charges what the client acknowledged: the last bytes read
    # may still wait for their delayed acknowledgement, which a reset drops.
    held_in_socket(data)
    # Whether the pump notices the end of the control connection first or
    # the failed send, the bytes that went out are charged once.
    c.close()
    data.close()
    site.wait_exit()
    files, kib, _ = user_values(site, "ALLDN")
    assert files == 1 and kib >= 2048
    assert user_values(site, "CREDITS") == [100000 - kib]


@pytest.mark.parametrize("config, refusal", [
    # Below the configured free space (10 MB unless set) nothing starts.
    pytest.param([], "553 Not enough free disk space.", id="below-free-space"),
    # A write that fails on a full disk ends the upload uncredited.
    pytest.param(["free_space 0"], "452 Error writing file", id="disk-full"),
])
def test_full_disk_uploads_are_refused_or_not_credited(site, config, refusal):
    home = make_home(site, user_lines=["RATIO 3", "CREDITS 0"])
    site.config += TRANSFER_RIGHTS + config
    site.write_config()
    # A small file system of the daemon's own mount namespace is the full disk.
    mount = f"mount -t tmpfs -o size=64k,uid={UPLOADER_UID},gid={UPLOADER_GID},mode=755 qvfull {home}"
    site.start(argv=["unshare", "--mount", "--propagation", "private", "/bin/sh", "-c",
                     mount + ' && exec "$0" "$@"', site.bin, "-r", site.config_path, "-n", "0"],
               write_config=False)
    ftp = login(site)
    ftp.voidcmd("TYPE I")
    with pytest.raises(ftplib.Error, match="^" + refusal):
        conn = ftp.transfercmd("STOR big.bin")
        # The daemon drops the data connection once a write failed.
        try:
            conn.sendall(payload(1024 * 1024))
        except (BrokenPipeError, ConnectionResetError):
            pass
        conn.close()
        ftp.voidresp()
    assert ftp.sendcmd("NOOP").startswith("200")
    ftp.quit()
    site.wait_exit()
    assert user_values(site, "ALLUP") == [0, 0, 0]
    assert user_values(site, "CREDITS") == [0]


def open_data(ftp, mode):
    """Sets up a data connection by the data command `mode`; a callable that
    gives the connected socket once the transfer command was sent."""
    if mode in ("PASV", "EPSV"):
        reply = ftp.sendcmd(mode)
        if mode == "PASV":
            numbers = [int(n) for n in reply[reply.index("(") + 1:reply.index(")")].split(",")]
            port = numbers[4] * 256 + numbers[5]
        else:
            port = int(reply[reply.index("(|||") + 4:reply.index("|)")])
        sock = socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT)
        return lambda: sock
    listener = socket.create_server(("127.0.0.1", 0))
    port = listener.getsockname()[1]
    if mode == "PORT":
        ftp.sendcmd(f"PORT 127,0,0,1,{port >> 8},{port & 255}")
    else:
        ftp.sendcmd(f"EPRT |1|127.0.0.1|{port}|")

    def accept():
        listener.settimeout(TIMEOUT)
        with listener:
            return listener.accept()[0]
    return accept


@pytest.mark.parametrize("mode", ["PASV", "EPSV", "PORT", "EPRT"])
def test_every_data_mode_is_byte_exact(joe, mode):
    site, home = joe
    site.start("-n", "0")
    data = payload(1024 * 1024 + 3)
    ftp = login(site)
    ftp.voidcmd("TYPE I")
    connect = open_data(ftp, mode)
    assert ftp.sendcmd("STOR up.bin").startswith("150")
    with connect() as conn:
        conn.sendall(data)
    assert ftp.voidresp().startswith("226")
    assert (home / "up.bin").read_bytes() == data
    connect = open_data(ftp, mode)
    assert ftp.sendcmd("RETR up.bin").startswith("150")
    got = b""
    with connect() as conn:
        while chunk := conn.recv(65536):
            got += chunk
    assert ftp.voidresp().startswith("226")
    assert got == data
    ftp.quit()


@pytest.mark.parametrize("user_lines, config, message, shown, hidden", [
    # Without the "-stat" right the transfer ends plainly.
    pytest.param(["RATIO 0"], [], False, ["226 Transfer complete."], ["Speed:"], id="no-stat-right"),
    pytest.param(["RATIO 0"], ["-stat *"], False, ["Unlimited", "Speed:"], ["Credits:"], id="leech"),
    pytest.param(["RATIO 3"], ["-stat *"], False, ["Credits:", "Speed:"], ["Unlimited"], id="ratio"),
    pytest.param(["RATIO 0"], ["-stat *"], True,
                 ["226- You have new messages; read them with SITE MSG READ.", "Unlimited"], [], id="messages"),
])
def test_statistics_line_ends_a_transfer(site, user_lines, config, message, shown, hidden):
    make_home(site, user_lines=user_lines)
    site.config += TRANSFER_RIGHTS + config
    # A template whose first line is empty: the built-in line.
    (site.data / "text" / "statline.txt").write_text("\n")
    if message:
        (site.data / "msgs" / "joe").write_text("hello\n")
    site.start("-n", "0")
    ftp = login(site)
    final = ftp.storbinary("STOR f.bin", io.BytesIO(b"data"))
    for text in shown:
        assert text in final
    for text in hidden:
        assert text not in final
    ftp.quit()


def statline_reply(ftp, home, command):
    """The final reply of a command that ends with the statistics line."""
    put_file(home, "down.bin", b"data")
    if command == "STOR":
        return ftp.storbinary("STOR up.bin", io.BytesIO(b"data"))
    if command == "RETR":
        return retr(ftp, "down.bin")[1]
    if command in ("LIST", "NLST"):
        return ftp.retrlines(command, lambda line: None)
    return ftp.sendcmd(command)


@pytest.mark.parametrize("command", ["STOR", "RETR", "LIST", "NLST", "SITE STAT"])
def test_statistics_line_comes_from_its_template(joe, command):
    # Every line of the template but the last is continued, and nothing else
    # is in the reply: the line closes transfers both ways, listings and
    # SITE STAT alike.
    site, home = joe
    site.config += ["-stat *"]
    (site.data / "text" / "statline.txt").write_text("Stats of the session\nThat was all.\n")
    site.start("-n", "0")
    ftp = login(site)
    assert statline_reply(ftp, home, command).splitlines() == ["226- Stats of the session", "226 That was all."]
    ftp.quit()


@pytest.mark.parametrize("config, mode", [
    pytest.param([], 0o755, id="growing-file-readable"),
    pytest.param(["dl_incomplete 0"], 0o600, id="dl-incomplete-off"),
])
def test_mode_of_a_file_while_it_is_uploaded(joe, config, mode):
    site, home = joe
    site.config += config
    site.start("-n", "0")
    c = raw_login(site)
    data = site.track(socket.create_connection(raw_pasv(c), timeout=TIMEOUT))
    assert c.command("STOR up.bin").startswith(b"150")
    data.sendall(b"part")
    assert (home / "up.bin").stat().st_mode & 0o777 == mode
    data.close()
    assert c.reply().startswith(b"226")
    assert (home / "up.bin").stat().st_mode & 0o777 == 0o644
    c.close()


@pytest.mark.parametrize("rights, command, reply", [
    pytest.param(TRANSFER_RIGHTS, "STOR nodir/f.bin", "550 Cannot upload to that directory.", id="missing-directory"),
    pytest.param(TRANSFER_RIGHTS[:2], "STOR f.bin", "553 You may not upload here.", id="no-upload-right"),
])
def test_upload_refusals(site, rights, command, reply):
    home = make_home(site)
    site.config += rights
    site.start("-n", "0")
    ftp = login(site)
    with pytest.raises(ftplib.error_perm) as refused:
        ftp.storbinary(command, io.BytesIO(b"data"))
    assert str(refused.value) == reply
    assert ftp.sendcmd("NOOP").startswith("200")
    ftp.quit()
    assert list(home.iterdir()) == []


def live_dupe_names(site):
    """The names of the dupe file's records not marked deleted."""
    path = site.data / "logs" / "dupefile"
    records = path.read_bytes() if path.exists() else b""
    return [records[i:i + 256].split(b"\0")[0].decode() for i in range(0, len(records), 288)
            if int.from_bytes(records[i + 256:i + 260], "little") != 0]


def xferlog_fields(site):
    """The fields of each transfer log line after its time stamp."""
    return [line.split()[5:] for line in site.log("xferlog").splitlines()]


@pytest.mark.parametrize("command, rest", [
    pytest.param("RETR f.bin", 1001, id="download-one-past-the-end"),
    pytest.param("RETR f.bin", 9223372036854775000, id="download-far-past-the-end"),
    pytest.param("STOR f.bin", 1001, id="resume-one-past-the-end"),
    pytest.param("STOR f.bin", 9223372036854775000, id="resume-far-past-the-end"),
    pytest.param("APPE f.bin", 5000, id="append-with-offset-past-the-end"),
    pytest.param("STOR new.bin", 10, id="resume-of-a-missing-file"),
])
def test_rest_past_the_end_of_the_file_is_refused(joe, command, rest):
    site, home = joe
    site.start("-n", "0")
    data = payload(1000)
    put_file(home, "f.bin", data)
    ftp = login(site)
    ftp.voidcmd("TYPE I")
    with pytest.raises(ftplib.error_perm) as refused:
        ftp.transfercmd(command, rest=rest)
    size = 0 if "new.bin" in command else 1000
    assert str(refused.value) == f"554 Restart point {rest} is past the end of the file ({size} bytes)."
    # Nothing was written: no hole, no new file.
    assert (home / "f.bin").read_bytes() == data
    assert not (home / "new.bin").exists()
    assert ftp.sendcmd("NOOP").startswith("200")
    ftp.quit()


def test_rest_at_the_end_of_the_file_is_an_empty_transfer(joe):
    site, home = joe
    site.start("-n", "0")
    put_file(home, "f.bin", payload(1000))
    ftp = login(site)
    got, final = retr(ftp, "f.bin", rest=1000)
    assert got == b"" and final.startswith("226")
    ftp.quit()


def close_when_the_file_has(home, name, size, client):
    """Closes the control connection once the upload's data reached the file."""
    deadline = time.monotonic() + TIMEOUT
    while not (home / name).exists() or (home / name).stat().st_size < size:
        assert time.monotonic() < deadline, "the upload's data never reached the file"
        time.sleep(0.01)
    client.close()


@pytest.mark.parametrize("direction", ["upload", "download"])
def test_transfer_cut_at_logout_is_logged_as_booked(site, direction):
    home = make_home(site, user_lines=["RATIO 1", "CREDITS 100000"])
    site.config += TRANSFER_RIGHTS
    site.start("-n", "0", "-i", "-o")
    put_file(home, "big.bin", payload(32 * 1024 * 1024))
    c = raw_login(site)
    data = site.track(socket.create_connection(raw_pasv(c), timeout=TIMEOUT))
    if direction == "upload":
        assert c.command("STOR cut.bin").startswith(b"150")
        data.sendall(payload(8192))
        close_when_the_file_has(home, "cut.bin", 8192, c)
    else:
        assert c.command("RETR big.bin").startswith(b"150")
        got = 0
        while got < 1024 * 1024:
            got += len(data.recv(65536))
        # The client goes away but takes what still comes: the daemon sees
        # the end of the control connection after its next chunk.
        c.close()
        try:
            while chunk := data.recv(65536):
                got += len(chunk)
        except ConnectionResetError:
            pass
    site.wait_exit()
    # One line, marked as cut short, with the bytes that were booked.
    lines = xferlog_fields(site)
    assert len(lines) == 1, lines
    fields = lines[0]
    assert fields[-1] == "i" and len(fields) == 13
    assert fields[6] == ("i" if direction == "upload" else "o")
    logged = int(fields[2])
    counter = "ALLUP" if direction == "upload" else "ALLDN"
    files, kib, _ = user_values(site, counter)
    assert files == 1 and kib == logged // 1024
    if direction == "upload":
        assert logged == 8192
        assert user_values(site, "CREDITS") == [100000 + 8]
    else:
        # Charged for no more than the client took.
        assert 1024 * 1024 <= logged <= got
        assert user_values(site, "CREDITS") == [100000 - kib]


def test_download_cut_by_a_reset_is_charged_for_what_the_client_took(site):
    home = make_home(site, user_lines=["RATIO 1", "CREDITS 100000"])
    site.config += TRANSFER_RIGHTS
    site.start("-n", "0", "-o")
    put_file(home, "big.bin", payload(32 * 1024 * 1024))
    c = raw_login(site)
    data = site.track(socket.create_connection(raw_pasv(c), timeout=TIMEOUT))
    assert c.command("RETR big.bin").startswith(b"150")
    got = 0
    while got < 1024 * 1024:
        got += len(data.recv(65536))
    # The client stops reading: what it took is what it read and what its
    # socket holds. The daemon's socket still holds megabytes the client
    # never acknowledged.
    taken = got + held_in_socket(data)
    # Closed with unread data, the socket resets the connection.
    data.close()
    assert c.reply().startswith(b"426")
    c.close()
    site.wait_exit()
    [fields] = xferlog_fields(site)
    assert int(fields[2]) == taken and fields[-1] == "i"
    files, kib, _ = user_values(site, "ALLDN")
    assert (files, kib) == (1, taken // 1024)
    assert user_values(site, "CREDITS") == [100000 - taken // 1024]


def start_on_a_small_disk(site, *options):
    """Starts the daemon with the home on a 64 KiB file system of its own
    mount namespace: what the home holds is seen only through the daemon."""
    site.write_config()
    mount = f"mount -t tmpfs -o size=64k,uid={UPLOADER_UID},gid={UPLOADER_GID},mode=755 qvfull /site/joe"
    mount = mount.replace("/site/joe", str(site.root / "site" / "joe"))
    site.start(argv=["unshare", "--mount", "--propagation", "private", "/bin/sh", "-c",
                     mount + ' && exec "$0" "$@"', site.bin, "-r", site.config_path, "-n", "0", *options],
               write_config=False)


@pytest.mark.parametrize("command, rest, size_after", [
    # A file the upload made goes, and its dupe record with it.
    pytest.param("STOR big.bin", None, None, id="new-file-removed"),
    # A file it resumed or appended to gets back the size it had.
    pytest.param("STOR part.bin", 10000, 10000, id="resumed-file-restored"),
    # Resumed inside the file: the bytes past the offset were there before.
    pytest.param("STOR part.bin", 4000, 10000, id="resumed-inside-keeps-its-size"),
    pytest.param("APPE part.bin", None, 10000, id="appended-file-restored"),
])
def test_upload_that_fills_the_disk_leaves_nothing_to_charge(site, command, rest, size_after):
    make_home(site, user_lines=["RATIO 3", "CREDITS 0"])
    site.config += TRANSFER_RIGHTS + ["free_space 0", "dupe_check 7", "delete /site/* *"]
    start_on_a_small_disk(site, "-i")
    ftp = login(site)
    ftp.voidcmd("TYPE I")
    first = payload(10000)
    assert ftp.storbinary("STOR part.bin", io.BytesIO(first)).startswith("226")
    with pytest.raises(ftplib.error_temp, match="^452 Error writing file"):
        conn = ftp.transfercmd(command, rest=rest)
        try:
            conn.sendall(payload(1024 * 1024, seed=b"more"))
        except (BrokenPipeError, ConnectionResetError):
            pass
        conn.close()
        ftp.voidresp()
    name = command.split()[1]
    if size_after is None:
        with pytest.raises(ftplib.error_perm, match="^550"):
            ftp.size(name)
    else:
        assert ftp.size(name) == size_after
    # Only the first upload was credited, logged and recorded; a DELE takes
    # back exactly its credits.
    assert live_dupe_names(site) == ["part.bin"]
    assert [f[3] for f in xferlog_fields(site)] == ["/site/joe/part.bin"]
    assert ftp.delete("part.bin") == "250 Deleted; 30,000 bytes of credit taken back from joe."
    ftp.quit()
    site.wait_exit()
    assert user_values(site, "CREDITS") == [0]
    assert user_values(site, "ALLUP")[:2] == [0, 0]


MIB = 1024 * 1024


@pytest.mark.parametrize("uploads, size, kib", [
    # REST 1 over a file of 1 MiB, five times: one byte more, earned once.
    pytest.param([("STOR", None, MIB)] + [("STOR", 1, MIB)] * 5, MIB + 1, 1024, id="resumed-over-its-bytes"),
    # Pieces whose credits round down alone add up to the whole file's.
    pytest.param([("STOR", None, 500)] + [("APPE", None, 500)] * 5, 3000, 2, id="appended-in-pieces"),
    # A file replaced by one of its own size earns nothing more.
    pytest.param([("STOR", None, MIB)] * 5, MIB, 1024, id="replaced-by-the-same-size"),
    # A smaller replacement gives back what the lost bytes had earned.
    pytest.param([("STOR", None, MIB), ("STOR", None, 1000)], 1000, 0, id="replaced-by-a-smaller-one"),
    # In ASCII each CR LF that comes is stored as LF: 1 MiB sent, 768 KiB kept.
    pytest.param([("STOR", "ascii", MIB // 4)], 3 * MIB // 4, 768, id="ascii-stores-less-than-came"),
    pytest.param([("STOR", "ascii", MIB // 4), ("APPE", "ascii", 1024)], 3 * MIB // 4 + 3 * 1024, 771,
                 id="ascii-appended"),
])
def test_an_upload_earns_what_it_adds_to_the_file(site, uploads, size, kib):
    """An upload is credited and counted for the bytes by which it grows the
    file, never for bytes it writes over nor for the CRs an ASCII upload
    drops; so a DELE of the file takes back exactly what its uploads
    earned."""
    home = make_home(site, user_lines=["RATIO 3", "CREDITS 0"])
    site.config += TRANSFER_RIGHTS + ["delete /site/* *", "makedir /site/* *", "dirlog /site/* *",
                                      "allow_ascii_uploads *"]
    site.start("-n", "0")
    ftp = login(site)
    ftp.mkd("rel")
    for command, rest, length in uploads:
        if rest == "ascii":
            # Lines of "ab": three bytes kept of the four that come each.
            ftp.voidcmd("TYPE A")
            conn = ftp.transfercmd(f"{command} rel/f.bin")
            conn.sendall(b"ab\r\n" * length)
            conn.close()
            assert ftp.voidresp().startswith("226")
            continue
        assert ftp.storbinary(f"{command} rel/f.bin", io.BytesIO(payload(length)), rest=rest).startswith("226")
    assert (home / "rel" / "f.bin").stat().st_size == size
    earned = 3 * size // 1024
    assert user_values(site, "CREDITS") == [earned]
    assert user_values(site, "ALLUP")[:2] == [1, kib]
    assert ("/site/joe/rel", 0, 1, size) in dirlog_records(site)
    ftp.delete("rel/f.bin")
    ftp.quit()
    site.wait_exit()
    assert user_values(site, "CREDITS") == [0]
    assert user_values(site, "ALLUP")[:2] == [0, 0]
    assert ("/site/joe/rel", 0, 0, 0) in dirlog_records(site)


@pytest.mark.parametrize("meanwhile, final, booked", [
    # Every byte arrived and the file is still on the site: credited.
    pytest.param(["RNFR up.bin", "RNTO moved.bin"], b"226", True, id="renamed"),
    # Nothing of it is left on the site: nothing earned.
    pytest.param(["DELE up.bin"], b"451 up.bin was deleted during the upload.", False, id="deleted"),
])
def test_upload_whose_file_another_session_moved(site, meanwhile, final, booked):
    home = make_home(site, user_lines=["RATIO 3", "CREDITS 0", "LOGINS 2"])
    site.config += TRANSFER_RIGHTS + ["rename /site/* *", "delete /site/* *"]
    site.start("-n", "0")
    data = payload(8192)
    c = raw_login(site)
    conn = site.track(socket.create_connection(raw_pasv(c), timeout=TIMEOUT))
    assert c.command("STOR up.bin").startswith(b"150")
    conn.sendall(data[:4096])
    deadline = time.monotonic() + TIMEOUT
    while not (home / "up.bin").exists() or (home / "up.bin").stat().st_size < 4096:
        assert time.monotonic() < deadline, "the upload's data never reached the file"
        time.sleep(0.01)
    other = login(site)
    for command in meanwhile:
        answer = other.sendcmd(command)
        assert answer[0] in "23" and "credit" not in answer
    other.quit()
    conn.sendall(data[4096:])
    conn.close()
    assert c.reply().startswith(final)
    assert c.command("QUIT").startswith(b"221")
    if booked:
        assert (home / "moved.bin").read_bytes() == data
    site.wait_exit()
    site.wait_exit()
    files, kib, _ = user_values(site, "ALLUP")
    assert (files, kib) == ((1, 8) if booked else (0, 0))
    # A DELE during the upload takes back nothing: nothing was credited yet.
    assert user_values(site, "CREDITS") == [24 if booked else 0]


@pytest.mark.parametrize("new_name, records", [
    pytest.param("b.zip", ["b.zip"], id="record-follows-the-file"),
    pytest.param("sub/a.zip", ["a.zip"], id="moved-keeps-its-name"),
    # A name that is never recorded keeps no record.
    pytest.param("a.nfo", [], id="renamed-to-an-ignored-type"),
])
def test_rename_carries_the_dupe_record(joe, new_name, records):
    site, home = joe
    site.config += ["dupe_check 7", "ignore_type *.nfo", "rename /site/* *", "filemove /site/* *"]
    (home / "sub").mkdir()
    os.chown(home / "sub", UPLOADER_UID, UPLOADER_GID)
    site.start("-n", "0")
    ftp = login(site)
    ftp.storbinary("STOR a.zip", io.BytesIO(b"zip"))
    ftp.rename("a.zip", new_name)
    assert live_dupe_names(site) == records
    # The old name is free again; the new one is the dupe.
    if new_name != "sub/a.zip":
        assert ftp.storbinary("STOR sub/a.zip", io.BytesIO(b"again")).startswith("226")
    if records == ["b.zip"]:
        with pytest.raises(ftplib.error_perm, match="^553"):
            ftp.storbinary("STOR sub/b.zip", io.BytesIO(b"dupe"))
    ftp.quit()


@pytest.mark.parametrize("name", ["*.zip", "?.zip", "[ab].zip"])
def test_deleting_a_file_drops_only_its_own_dupe_record(joe, name):
    site, home = joe
    site.config += ["dupe_check 7", "delete /site/* *"]
    (home / "sub").mkdir()
    os.chown(home / "sub", UPLOADER_UID, UPLOADER_GID)
    site.start("-n", "0")
    ftp = login(site)
    for upload in ("a.zip", "b.zip", name):
        ftp.storbinary(f"STOR {upload}", io.BytesIO(b"zip"))
    ftp.delete(name)
    # The name is not a pattern: the other names stay dupes.
    assert live_dupe_names(site) == ["a.zip", "b.zip"]
    with pytest.raises(ftplib.error_perm, match="^553"):
        ftp.storbinary("STOR sub/a.zip", io.BytesIO(b"dupe"))
    assert ftp.storbinary(f"STOR sub/{name}", io.BytesIO(b"again")).startswith("226")
    ftp.quit()


@pytest.mark.parametrize("tls", [False, True], ids=["sendfile", "buffered"])
def test_download_follows_a_file_still_being_uploaded(joe, tls):
    site, home = joe
    site.start("-n", "0")
    first, more = payload(100000), payload(50000, seed=b"more")
    path = put_file(home, "growing.bin", first, mode=0o755)
    ftp = login(site, tls=tls)
    ftp.voidcmd("TYPE I")
    conn = ftp.transfercmd("RETR growing.bin")
    got = b""

    def read_until(size):
        nonlocal got
        while len(got) < size:
            chunk = conn.recv(65536)
            assert chunk, f"the download ended after {len(got)} bytes"
            got += chunk
    read_until(len(first))
    # At the end of what is there the download waits for more: a daemon
    # that took the file as complete would have ended it instead.
    pid = site.launcher.wait_spawn(1)
    deadline = time.monotonic() + TIMEOUT
    while open(f"/proc/{pid}/wchan").read() != "hrtimer_nanosleep":
        assert time.monotonic() < deadline, "the download never waited for the file to grow"
        time.sleep(0.01)
    # The upload goes on: the download sends what comes.
    with open(path, "ab") as f:
        f.write(more)
    read_until(len(first) + len(more))
    # The upload is done (its file gets its final mode): so is the download.
    path.chmod(0o644)
    while chunk := conn.recv(65536):
        got += chunk
    conn.close()
    assert ftp.voidresp().startswith("226")
    assert got == first + more
    ftp.quit()


@pytest.mark.slow
@pytest.mark.parametrize("mode", ["binary", "ascii"])
def test_stalled_upload_fails_alone_after_the_data_limit(site, mode):
    """A client that stops sending in the middle of an upload: the upload
    fails at the data time-out, as a stalled download does, and the session
    goes on."""
    home = make_home(site, user_lines=["RATIO 1", "CREDITS 0"])
    # The file's writes are gathered in a buffer larger than what arrives,
    # and the check refuses an empty file: it must judge the upload with
    # every byte that arrived before the stall.
    site.config += TRANSFER_RIGHTS + ["ul_buffered_force 1", "allow_ascii_uploads *.txt"]
    check_script(site, "post_check", '[ -s "$2/$1" ] || exit 12')
    # An idle limit that cannot be mistaken for the transfer's.
    site.start("-n", "0", "-l", "-t", "30")
    c = raw_login(site)
    c.sock.settimeout(200)
    if mode == "ascii":
        assert c.command("TYPE A").startswith(b"200")
        name, sent = "stalled.txt", b"a line of text\r\n" * 20000
        stored = sent.replace(b"\r\n", b"\n")
    else:
        name, sent = "stalled.bin", payload(300000)
        stored = sent
    data = site.track(socket.create_connection(raw_pasv(c), timeout=TIMEOUT))
    assert c.command(f"STOR {name}").startswith(b"150")
    data.sendall(sent)
    started = time.monotonic()
    assert c.reply() == b"426 Data Connection: Connection timed out.\r\n"
    assert time.monotonic() - started > 100
    # Settled as any upload cut short: kept, booked (an ASCII upload for the
    # bytes it stored, after their conversion, as a DELE takes back), and
    # there to resume.
    assert c.command("TYPE I").startswith(b"200")
    assert c.command(f"SIZE {name}") == f"213 {len(stored)}\r\n".encode()
    assert user_values(site, "CREDITS") == [len(stored) // 1024]
    assert (home / name).read_bytes() == stored
    assert c.command("QUIT").startswith(b"221")
    assert site.wait_exit() == 0
    assert "TIMEOUT" not in site.log("login.log")


def test_passive_ports_are_taken_again_at_once(joe):
    """A narrow "pasv_ports" range, each port of it used by a download a
    moment before: the daemon closed those data connections first, so each
    port still has one in TIME_WAIT for a minute. Bound without address
    reuse, the third PASV found every port taken and failed after its 300
    tries."""
    site, home = joe
    low = 20000 + site.ipc_key % 6000 * 2       # two ports of the site's own
    site.config += [f"pasv_ports {low}-{low + 1}"]
    data = payload(64 * 1024)
    put_file(home, "f.bin", data)
    site.start("-n", "0")
    ftp = login(site)
    for _ in range(6):
        conn = site.track(ftp.transfercmd("RETR f.bin"))
        assert low <= conn.getpeername()[1] <= low + 1
        got = bytearray()
        while chunk := conn.recv(65536):
            got += chunk
        conn.close()
        assert ftp.voidresp().startswith("226")
        assert got == data
    ftp.quit()
    assert site.wait_exit() == 0
    assert "passive bind retries" not in site.log("error.log")


@pytest.mark.parametrize("replace", [
    pytest.param(lambda path: (path.unlink(), path.mkdir()), id="directory"),
    pytest.param(lambda path: path.unlink(), id="removed"),
])
def test_download_for_an_account_that_cannot_be_reloaded(site, replace):
    """The charge needs the account as it is on disk now: without it the
    download is refused with one final reply, before the data connection is
    used. A continued 550 followed by the transfer's replies left the client
    waiting for the 550's end, and the file went out uncharged."""
    home = make_home(site, user_lines=["RATIO 3", "CREDITS 100000"])
    site.config += TRANSFER_RIGHTS
    put_file(home, "f.bin", payload(64 * 1024))
    site.start("-n", "0", "-o")
    ftp = login(site)
    replace(site.data / "users" / "joe")
    data = site.track(socket.create_connection(ftp.makepasv(), timeout=TIMEOUT))
    with pytest.raises(ftplib.error_perm, match="^550 Cannot reload your account.$"):
        ftp.sendcmd("RETR f.bin")
    # Nothing came, and the next reply is the next command's.
    data.settimeout(0.5)
    with pytest.raises(socket.timeout):
        data.recv(1)
    data.close()
    assert ftp.voidcmd("NOOP").startswith("200")
    ftp.quit()
    assert site.wait_exit() == 0
    assert site.log("xferlog") == ""

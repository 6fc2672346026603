"""SITE NUKE and UNNUKE through a real client: the tree of two uploaders
afterwards, the nuke log decoded record by record, both uploaders' user
files and the bot script's arguments."""

import os
import struct

import pytest

from conftest import (ACCOUNT_PASSWORD, exchange_as_other_account, exchange_while_stopped, open_to_other_accounts,
                      user_values)

# status, padding, time, nuker, unnuker, nukee, multiplier, padding, amount,
# reason, directory, padding: 376 bytes in host byte order.
NUKELOG = struct.Struct("=HHi12s12s12sHHf60s255s9s")
assert NUKELOG.size == 376


def nukelog(site):
    data = (site.data / "logs" / "nukelog").read_bytes()
    assert len(data) % NUKELOG.size == 0
    out = []
    for fields in NUKELOG.iter_unpack(data):
        (status, pad0, when, nuker, unnuker, nukee, multiplier, pad1, amount, reason, dirname,
         pad2) = fields
        assert pad0 == pad1 == 0 and pad2 == bytes(9)
        text = lambda b: b.rstrip(b"\0").decode()
        out.append((status, text(nuker), text(unnuker), text(nukee), multiplier, amount,
                    text(reason), text(dirname)))
    return out


def install_botscript(site):
    out = site.data / "logs" / "bot.out"
    out.write_text("")
    out.chmod(0o666)
    site.install_script("bot.sh", "for a; do echo \"[$a]\"; done >> /ftp-data/logs/bot.out\n"
                                  "echo -- >> /ftp-data/logs/bot.out")
    return out


def upload(site, rel, size, uid):
    path = site.root / "site" / rel
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_bytes(b"x" * size)
    os.chown(path, uid, 300)


def test_nuke_and_unnuke_of_two_uploaders(site):
    site.add_account("alice", uid=101, home="/site")
    site.add_account("bob", uid=102, user_lines=["RATIO 3", "CREDITS 100000", "ALLUP 5 10240 50"])
    site.add_account("carol", uid=103, user_lines=["RATIO 0", "CREDITS 500", "ALLUP 1 1024 8"])
    bot = install_botscript(site)
    site.config += ["-nuke *", "-unnuke *", "-dirs *", "stat_section DEFAULT /* no", "nuke /site/* *", "unnuke /site/* *",
                    "nukedir_style NUKED-%N 2 1000", "botscript_path /bin/bot.sh"]
    upload(site, "rel/a.bin", 2 << 20, 102)
    upload(site, "rel/sub/b.bin", 1 << 20, 103)
    (site.data / "text" / "nukes.body").write_text("%[%s]Kn|%[%s]Ks|%[%s]KD|%[%s]KN\n")
    (site.data / "text" / "unnukes.body").write_text("un %[%s]Kn|%[%s]Kr\n")
    site.start("-n", "0")
    ftp = site.ftp()
    ftp.login("alice", ACCOUNT_PASSWORD)

    reply = ftp.sendcmd("SITE NUKE rel 2 bad; rip")
    assert reply.endswith("200 Done.")
    assert "Nukees: 2   Files: 2   Bytes: 3,145,728" in reply
    nuked = site.root / "site" / "NUKED-rel"
    assert not (site.root / "site" / "rel").exists()
    assert (nuked / "NUKED 2x by alice - bad_ rip").is_dir()
    assert (nuked / "a.bin").is_file() and (nuked / "sub" / "b.bin").is_file()
    assert os.stat(nuked).st_mode & 0o7777 == 0o555
    assert os.stat(site.data / "logs" / "nukelog").st_mode & 0o7777 == 0o644
    assert sorted(nukelog(site)) == [
        (0, "alice", "", "bob", 2, 2.0, "bad_ rip", "/site/rel"),
        (0, "alice", "", "carol", 2, 1.0, "bad_ rip", "/site/rel"),
    ]
    # bob pays 2048 KiB x (2 + 3 - 1) and loses the upload; carol, a leech,
    # pays nothing; both have the nuke counted (time, count, MiB).
    assert user_values(site, "CREDITS", "bob")[0] == 100000 - 2048 * 4
    assert user_values(site, "ALLUP", "bob")[:3] == [4, 8192, 40]
    assert user_values(site, "NUKE", "bob")[1:3] == [1, 2]
    assert user_values(site, "CREDITS", "carol")[0] == 500
    assert user_values(site, "NUKE", "carol")[1:3] == [1, 1]
    assert bot.read_text() == "[NUKE]\n[/site/rel]\n--\n"
    listed = ftp.sendcmd("SITE NUKES").splitlines()
    assert sorted(listed[:-1]) == ["200- bob| 2x  2.0M|/site/rel|alice", "200- carol| 2x  1.0M|/site/rel|alice"]
    assert listed[-1] == "200 Done."

    reply = ftp.sendcmd("SITE UNNUKE rel fixed")
    assert reply.endswith("200 Done.")
    rel = site.root / "site" / "rel"
    assert (rel / "a.bin").is_file() and not nuked.exists()
    assert not any(p.name.startswith("NUKED ") for p in rel.iterdir())
    assert os.stat(rel).st_mode & 0o7777 == 0o755
    assert sorted(nukelog(site)) == [
        (1, "alice", "alice", "bob", 2, 2.0, "fixed", "/site/rel"),
        (1, "alice", "alice", "carol", 2, 1.0, "fixed", "/site/rel"),
    ]
    assert user_values(site, "CREDITS", "bob")[0] == 100000
    assert user_values(site, "ALLUP", "bob")[:3] == [5, 10240, 50]
    assert user_values(site, "NUKE", "bob")[1:3] == [0, 0]
    assert user_values(site, "NUKE", "carol")[1:3] == [0, 0]
    assert bot.read_text() == "[NUKE]\n[/site/rel]\n--\n[UNNUKE]\n[/site/rel]\n--\n"
    assert ftp.sendcmd("SITE NUKES") == "200 Done."
    assert sorted(ftp.sendcmd("SITE UNNUKES").splitlines()[:-1]) == ["200- un bob|fixed", "200- un carol|fixed"]
    ftp.quit()


def one_uploader_site(site):
    """alice nukes; bob (ratio 3) uploaded /site/rel/a.bin, 2 MiB."""
    site.add_account("alice", uid=101, home="/site")
    site.add_account("bob", uid=102, user_lines=["RATIO 3", "CREDITS 100000", "ALLUP 5 10240 50"])
    site.config += ["-nuke *", "-unnuke *", "-dirs *", "stat_section DEFAULT /* no", "nuke /site/* *",
                    "unnuke /site/* *", "nukedir_style NUKED-%N 2 1000"]
    upload(site, "rel/a.bin", 2 << 20, 102)
    site.start()
    ftp = site.ftp()
    ftp.login("alice", ACCOUNT_PASSWORD)
    return ftp


def nuked_without_records(site, ftp):
    # The nuke ended after the rename and the marker, before any charge.
    rel, nuked = site.root / "site" / "rel", site.root / "site" / "NUKED-rel"
    rel.rename(nuked)
    (nuked / "NUKED 2x by alice - bad").mkdir()
    return 100000, []


def back_with_marker(site, ftp):
    # The unnuke ended right after its rename.
    assert ftp.sendcmd("SITE NUKE rel 2 bad").endswith("200 Done.")
    (site.root / "site" / "NUKED-rel").rename(site.root / "site" / "rel")
    return 100000, [(1, "alice", "alice", "bob", 2, 2.0, "fixed", "/site/rel")]


def back_without_marker(site, ftp):
    # The unnuke ended after it had also taken the marker away.
    back_with_marker(site, ftp)
    (site.root / "site" / "rel" / "NUKED 2x by alice - bad").rmdir()
    return 100000, [(1, "alice", "alice", "bob", 2, 2.0, "fixed", "/site/rel")]


@pytest.mark.parametrize("half_done", [nuked_without_records, back_with_marker, back_without_marker])
def test_unnuke_finishes_what_an_ended_connection_left(site, half_done):
    """The states a nuke or an unnuke cut short leaves behind: the next
    UNNUKE brings the directory back, marks the records and refunds exactly
    what was charged (nothing when no record was written)."""
    ftp = one_uploader_site(site)
    credits, records = half_done(site, ftp)

    assert ftp.sendcmd("SITE UNNUKE rel fixed").endswith("200 Done.")
    rel = site.root / "site" / "rel"
    assert (rel / "a.bin").is_file()
    assert not (site.root / "site" / "NUKED-rel").exists()
    assert not any(p.name.startswith("NUKED ") for p in rel.iterdir())
    log = site.data / "logs" / "nukelog"
    assert (nukelog(site) if log.exists() else []) == records
    assert user_values(site, "CREDITS", "bob")[0] == credits
    assert (user_values(site, "NUKE", "bob") or [0, 0, 0])[1:3] == [0, 0]
    assert user_values(site, "ALLUP", "bob")[:3] == [5, 10240, 50]
    # Nothing is left for a second UNNUKE to give back.
    assert ftp.sendcmd("SITE UNNUKE rel again").startswith("200")
    assert user_values(site, "CREDITS", "bob")[0] == credits
    ftp.quit()


def test_unnuke_never_takes_the_nuke_count_below_zero(site):
    ftp = one_uploader_site(site)
    assert ftp.sendcmd("SITE NUKE rel 2 bad").endswith("200 Done.")
    bob = site.data / "users" / "bob"
    lines = bob.read_text().splitlines()
    at = next(i for i, line in enumerate(lines) if line.startswith("NUKE "))
    # Counters reset by hand (or booked elsewhere) since the nuke.
    lines[at] = "NUKE 0 0 0 "
    bob.write_text("\n".join(lines) + "\n")

    assert ftp.sendcmd("SITE UNNUKE rel fixed").endswith("200 Done.")
    assert user_values(site, "NUKE", "bob")[1:3] == [0, 0]
    ftp.quit()


def test_an_uploader_who_cannot_be_charged_leaves_the_others_records_standing(site):
    """carol's user file is gone, so her share of the nuke is not booked and
    gets no record; bob's record stays a nuke's, and UNNUKE refunds him.
    Two releases hold the same names with the owners swapped, so that bob is
    met first in one of them whatever order the folder lists its names."""
    site.add_account("alice", uid=101, home="/site")
    site.add_account("bob", uid=102, user_lines=["RATIO 3", "CREDITS 100000"])
    site.add_account("carol", uid=103, user_lines=["RATIO 3", "CREDITS 100000"])
    site.config += ["-nuke *", "-unnuke *", "stat_section DEFAULT /* no", "nuke /site/* *", "unnuke /site/* *",
                    "nukedir_style NUKED-%N 2 1000"]
    for release, owners in (("rel1", (102, 103)), ("rel2", (103, 102))):
        for name, uid in zip(("a.bin", "b.bin"), owners):
            upload(site, f"{release}/{name}", 1 << 20, uid)
    (site.data / "users" / "carol").unlink()
    site.start()
    ftp = site.ftp()
    ftp.login("alice", ACCOUNT_PASSWORD)
    for release in ("rel1", "rel2"):
        assert ftp.sendcmd(f"SITE NUKE {release} 1 bad").endswith("200 Done.")
    assert user_values(site, "CREDITS", "bob")[0] == 100000 - 2 * 3 * 1024
    assert sorted((r[0], r[3], r[7]) for r in nukelog(site)) == [(0, "bob", "/site/rel1"), (0, "bob", "/site/rel2")]
    for release in ("rel1", "rel2"):
        assert ftp.sendcmd(f"SITE UNNUKE {release} fixed").endswith("200 Done.")
    assert user_values(site, "CREDITS", "bob")[0] == 100000
    ftp.quit()


# --- Another local account swapping entries while root works on them ---

def raced_site(site, threshold):
    """alice nukes in /site/incoming, which another local account may write
    (as one with write access to the upload area can); bob uploaded
    incoming/X. Outside the site, root's own folder /outside holds secret.pem
    (0600) and the folder private (0700) with files f0 to f7 and a folder
    named like a marker. Returns the client, alice logged in, and the
    daemon's pid."""
    site.add_account("alice", uid=101, home="/site")
    site.add_account("bob", uid=102, user_lines=["RATIO 3", "CREDITS 100000"])
    site.config += ["-nuke *", "-unnuke *", "stat_section DEFAULT /* no", "nuke /site/* *", "unnuke /site/* *",
                    f"nukedir_style NUKED-%N 2 {threshold}", "empty_nuke 1024"]
    incoming = site.root / "site" / "incoming"
    open_to_other_accounts(site, incoming)
    outside = site.root / "outside"
    (outside / "private").mkdir(parents=True)
    (outside / "secret.pem").write_text("key\n")
    (outside / "secret.pem").chmod(0o600)
    for i in range(8):
        (outside / "private" / f"f{i}").write_text("keep\n")
    (outside / "private" / "NUKED 9x keep").mkdir()
    (outside / "private").chmod(0o700)
    site.start()
    ftp = site.ftp()
    ftp.login("alice", ACCOUNT_PASSWORD)
    return ftp, site.launcher.wait_spawn(1)


def outside_untouched(site):
    outside = site.root / "outside"
    assert os.stat(outside / "secret.pem").st_mode & 0o7777 == 0o600
    assert os.stat(outside / "private").st_mode & 0o7777 == 0o700
    assert sorted(p.name for p in (outside / "private").iterdir()) == ["NUKED 9x keep"] + [f"f{i}" for i in range(8)]


def release(site, files, size, sub=None):
    """incoming/X with `files` files of `size` bytes, in X/sub when given."""
    where = site.root / "site" / "incoming" / "X"
    if sub:
        where = where / sub
    for i in range(files):
        upload(site, where.relative_to(site.root / "site") / f"f{i}", size, 102)
    return where


RENAMES = ["rename", "renameat", "renameat2"]


def test_nuke_marks_the_directory_it_renamed_not_what_took_its_name(site):
    """Another local account puts a link to a file outside the site in the
    place of the nuked name the moment the nuke has renamed the release
    (the daemon stopped right after its rename): the marker and the
    read-only mode go to the release itself, wherever it now is; the file
    outside keeps its mode."""
    ftp, pid = raced_site(site, 1000)
    release(site, 1, 4096)
    incoming = site.root / "site" / "incoming"
    os.symlink("/outside/secret.pem", incoming / "evil")
    exchange_while_stopped(pid, RENAMES, ["/site/incoming/X", incoming],
                           lambda: ftp.putcmd("SITE NUKE incoming/X 1 bad"), incoming / "NUKED-X", incoming / "evil")
    assert ftp.getmultiline().endswith("200 Done.")
    outside_untouched(site)
    moved = incoming / "evil"
    assert (moved / "NUKED 1x by alice - bad").is_dir() and os.stat(moved).st_mode & 0o7777 == 0o555
    ftp.quit()


def test_small_nuke_empties_the_release_not_what_took_a_folders_name(site):
    """A release under the size threshold is emptied and removed. Another
    local account swaps its folder X/sub for a link to a folder outside the
    site once the removal has begun there (the daemon stopped after its
    first removal): the rest of X/sub goes, the folder outside keeps every
    file."""
    ftp, pid = raced_site(site, 50000)
    sub = release(site, 8, 10, "sub")
    incoming = site.root / "site" / "incoming"
    (incoming / "X").chmod(0o777)   # as MKD leaves it: the creation mask is 0 after login
    os.symlink("/outside/private", incoming / "X" / "evil")
    named = [f"/site/incoming/X/sub/f{i}" for i in range(8)]
    exchange_while_stopped(pid, ["unlink", "unlinkat"], named + [sub],
                           lambda: ftp.putcmd("SITE NUKE incoming/X 1 bad"), sub, incoming / "X" / "evil")
    ftp.getmultiline()
    outside_untouched(site)
    assert not any((incoming / "X" / "evil").iterdir())
    ftp.quit()


def test_unnuke_gives_back_the_directory_it_renamed_not_what_took_its_name(site):
    """The same swap the moment UNNUKE has renamed the nuked directory back:
    the mode it gives back, the marker it takes and the size it refunds are
    the release's own; the folder outside keeps its mode and its
    marker-like entry."""
    ftp, pid = raced_site(site, 1000)
    release(site, 1, 4096)
    incoming = site.root / "site" / "incoming"
    assert ftp.sendcmd("SITE NUKE incoming/X 2 bad").endswith("200 Done.")
    assert user_values(site, "CREDITS", "bob")[0] == 100000 - 4 * 4
    os.symlink("/outside/private", incoming / "evil")
    exchange_while_stopped(pid, RENAMES, ["/site/incoming/NUKED-X", incoming],
                           lambda: ftp.putcmd("SITE UNNUKE incoming/X fixed"), incoming / "X", incoming / "evil")
    assert ftp.getmultiline().endswith("200 Done.")
    outside_untouched(site)
    back = incoming / "evil"
    assert os.stat(back).st_mode & 0o7777 == 0o755 and sorted(p.name for p in back.iterdir()) == ["f0"]
    assert user_values(site, "CREDITS", "bob")[0] == 100000
    ftp.quit()


def test_unnuke_never_follows_a_link_put_in_the_nuked_directorys_place(site):
    """Another local account moves a nuked directory away and leaves a link
    to a folder outside the site under its nuked name: UNNUKE refuses, and
    neither gives the folder outside a mode, takes its marker-like entry
    nor refunds what it holds."""
    ftp, pid = raced_site(site, 0)
    release(site, 1, 4096)
    incoming = site.root / "site" / "incoming"
    assert ftp.sendcmd("SITE NUKE incoming/X 2 bad").endswith("200 Done.")
    charged = user_values(site, "CREDITS", "bob")[0]
    assert charged == 100000 - 4 * 4
    os.symlink("/outside/private", incoming / "kept")
    exchange_as_other_account(incoming / "NUKED-X", incoming / "kept")

    assert ftp.sendcmd("SITE UNNUKE incoming/X fixed") == "200 Cannot unnuke incoming/X."
    outside_untouched(site)
    assert (incoming / "NUKED-X").is_symlink() and not (incoming / "X").exists()
    assert user_values(site, "CREDITS", "bob")[0] == charged
    ftp.quit()


def test_site_help_names_the_multiplier_of_a_nuke(site):
    """SITE HELP NUKE calls the number a multiplier, as SITE NUKE uses it:
    the uploader's ratio is another number of the same charge."""
    site.add_account("joe")
    site.config += ["-help *"]
    site.start("-I", "0", "-n", "0")
    ftp = site.login()
    assert "directory <sp> multiplier <sp> message" in ftp.sendcmd("SITE HELP NUKE")
    ftp.quit()

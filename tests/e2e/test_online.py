"""The shared online table as other programs on the machine see it: read
from outside through shmat, field by field at the offsets the table is
documented with, while real clients connect, stay, leave and are killed;
the site lock's semaphore, and the replacement of shared objects that
someone other than root could have planted."""

import ctypes
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import threading
import time

import pytest

from conftest import (ACCOUNT_PASSWORD, EXT_SIZE, REPO, SLOT_SIZE, TIMEOUT, RawClient, client_context, occupied,
                      raw_login, read_table, traced_listener, wait_blocked, wait_settled)

libc = ctypes.CDLL(None, use_errno=True)
libc.shmget.argtypes = [ctypes.c_int, ctypes.c_size_t, ctypes.c_int]
libc.shmctl.argtypes = [ctypes.c_int, ctypes.c_int, ctypes.c_void_p]
libc.semget.argtypes = [ctypes.c_int, ctypes.c_int, ctypes.c_int]
libc.semctl.argtypes = [ctypes.c_int, ctypes.c_int, ctypes.c_int, ctypes.c_int]

IPC_CREAT, IPC_EXCL, IPC_RMID = 0o1000, 0o2000, 0
GETVAL, SETVAL = 12, 16

DIRLOG_CACHE_SIZE = 2101252


def semaphore_value(key):
    semid = libc.semget(key, 0, 0)
    return None if semid < 0 else libc.semctl(semid, 0, GETVAL, 0)


def exists(key, kind="shm"):
    return (libc.shmget(key, 0, 0) if kind == "shm" else libc.semget(key, 0, 0)) >= 0


def greeted(site, n):
    """n clients connected at once, each with its greeting read."""
    clients = [None] * n
    errors = []

    def connect(i):
        try:
            c = site.raw()
            assert c.reply().startswith(b"220 ")
            clients[i] = c
        except Exception as e:                      # reported below
            errors.append(e)

    threads = [threading.Thread(target=connect, args=(i,)) for i in range(n)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(TIMEOUT)
    assert not errors, errors
    return clients


def quit_and_wait(site, client):
    """(pid, exit status) of the daemon that ended after the client's QUIT."""
    assert client.command("QUIT").startswith(b"221 ")
    assert client.read_to_eof() == b""
    client.close()
    return site.launcher.wait_exit_pid(TIMEOUT)


# --- the slots ---

def test_slots_claimed_at_connect_freed_at_logout(site):
    site.options += ["-n", "0", "-I", "0"]          # host "127.0.0.1", ident "*"
    site.start()
    before = int(time.time())
    clients = greeted(site, 6)
    wait_settled(site, clients)
    after = int(time.time()) + 1
    pids = set(site.launcher.pids)

    table = occupied(site)
    assert set(table) == pids
    assert len({i for i, *_ in table.values()}) == 6
    for pid, (_, raw, slot, ext) in table.items():
        assert slot == {
            **slot,
            "tagline": "", "username": "-NEW-", "status": "Connecting...", "ssl_flag": 0,
            "host": "*@127.0.0.1", "currentdir": "", "padding": b"\0\0", "groupid": 0,
            "bytes_xfer": 0, "bytes_txfer": 0, "procid": pid,
        }
        assert before <= slot["login_time"] <= after        # timezone 0
        assert before <= slot["tstart_sec"] <= after
        assert 0 <= slot["tstart_usec"] < 1000000
        # The idle time starts again when the command reader waits for a line.
        assert (slot["txfer_sec"], slot["txfer_usec"]) <= (slot["tstart_sec"], slot["tstart_usec"])
        assert ext == {"kind": 0, "addr": ""}

    # One leaves: its slot is all zero, the others stay as they were.
    leaving, status = quit_and_wait(site, clients[2])
    assert status == 0
    raw, slot, ext = read_table(site)[table[leaving][0]]
    assert raw == bytes(SLOT_SIZE)
    assert set(occupied(site)) == pids - {leaving}

    # The last one out removes the tables and the lock; the directory cache stays.
    for c in clients[:2] + clients[3:]:
        assert quit_and_wait(site, c)[1] == 0
    assert not exists(site.ipc_key)
    assert not exists(site.ipc_key + 2)
    assert not exists(site.ipc_key, "sem")
    assert exists(site.ipc_key + 1)


def test_implicit_tls_marks_the_slot(site):
    site.config += ["TLS_FTPS 1"]
    site.start()
    with socket.create_connection(("127.0.0.1", site.launcher.port), timeout=TIMEOUT) as raw:
        with client_context().wrap_socket(raw) as tls:
            data = b""
            while not data.endswith(b"\r\n"):
                data += tls.recv(4096)
            assert data.startswith(b"220 ")
            wait_blocked(site.launcher.wait_spawn(1))
            [(_, _, slot, _)] = occupied(site).values()
            assert slot["ssl_flag"] == 2


# --- "max_users" ---

def test_full_site_refuses_with_sitefull_text(site):
    site.config = [line for line in site.config if not line.startswith("max_users")]
    site.config += ["max_users 2"]
    (site.data / "text" / "sitefull").write_text("The site is full.\n")
    site.start()
    holders = greeted(site, 2)
    with site.raw() as c:
        assert c.read_to_eof() == b"550- The site is full.\r\n550 \r\n"
    assert site.wait_exit() == 0
    assert len(occupied(site, 2)) == 2
    for h in holders:
        h.close()


MAX_USERS = [
    pytest.param("max_users 5 2", 7, id="extra-slots"),
    pytest.param("max_users 3", 3, id="plain"),
    pytest.param("max_users", 1, id="no-argument"),
]


@pytest.mark.parametrize("line, slots", MAX_USERS)
def test_table_size_follows_max_users(site, line, slots):
    site.config = [l for l in site.config if not l.startswith("max_users")] + [line]
    site.start()
    [c] = greeted(site, 1)
    assert libc.shmget(site.ipc_key, slots * SLOT_SIZE, 0) >= 0
    assert libc.shmget(site.ipc_key, slots * SLOT_SIZE + 1, 0) < 0
    assert libc.shmget(site.ipc_key + 2, slots * EXT_SIZE, 0) >= 0
    assert libc.shmget(site.ipc_key + 2, slots * EXT_SIZE + 1, 0) < 0
    assert quit_and_wait(site, c)[1] == 0


MAX_USERS_REFUSED = [
    pytest.param("max_users 0", "max_users 0: not a number of 1 or more", id="zero"),
    pytest.param("max_users -3", "max_users -3: not a number of 1 or more", id="negative"),
    pytest.param("max_users many", "max_users many: not a number of 1 or more", id="not-a-number"),
    pytest.param("max_users 5 -5", "max_users 5 -5: no slot left", id="extra-takes-every-slot"),
]


@pytest.mark.parametrize("line, message", MAX_USERS_REFUSED)
def test_max_users_without_slots_closes_without_reply(site, line, message):
    site.config = [l for l in site.config if not l.startswith("max_users")] + [line]
    site.start()
    with site.raw() as c:
        assert c.read_to_eof() == b""
    assert site.wait_exit() == 0
    assert not exists(site.ipc_key)
    assert site.log_lines("error.log") == [(site.launcher.pids[0], message)]


def test_changed_max_users_is_refused_while_the_table_lives(site):
    site.start()
    [holder] = greeted(site, 1)
    site.config = [l for l in site.config if not l.startswith("max_users")] + ["max_users 20"]
    site.write_config()
    site.expect_assertion_report("0")
    with site.raw() as c:
        lines = c.read_to_eof().split(b"\r\n")
    assert lines[0] == b"550 Shared memory segment not available."
    assert lines[1].startswith(b"550 ASSERT: (0) in file ") and lines[1].endswith(b"inside function init_shm")
    assert site.wait_exit() == 0
    holder.close()


# --- dead processes and the lock ---

def test_slot_of_a_killed_daemon_is_reused(site):
    site.config = [l for l in site.config if not l.startswith("max_users")] + ["max_users 1"]
    site.start()
    [first] = greeted(site, 1)
    victim = site.launcher.wait_spawn(1)
    wait_blocked(victim)
    os.kill(victim, signal.SIGKILL)
    assert site.wait_exit() == -signal.SIGKILL
    assert set(occupied(site, 1)) == {victim}     # left behind
    first.close()

    [second] = greeted(site, 1)
    newcomer = site.launcher.wait_spawn(2)
    wait_blocked(newcomer)
    assert set(occupied(site, 1)) == {newcomer}
    assert quit_and_wait(site, second)[1] == 0
    assert not exists(site.ipc_key)


def joe_on_the_second_slot(site, kill):
    """joe logged in on the table's second slot and an idle connection on
    the third, the first slot freed again so that the next connection lands
    there; with kill, joe's session is killed outright and leaves its slot
    behind. (joe's client, the idle client, the pid of joe's daemon)."""
    [before] = greeted(site, 1)
    session = site.raw()
    assert session.reply().startswith(b"220 ")
    assert session.command("USER joe").startswith(b"331")
    assert session.command("PASS " + ACCOUNT_PASSWORD).split(b"\r\n")[-2].startswith(b"230 ")
    [keeper] = greeted(site, 1)                    # keeps the table attached
    victim = site.launcher.wait_spawn(2)
    if kill:
        os.kill(victim, signal.SIGKILL)
        assert site.launcher.wait_exit_pid() == (victim, -signal.SIGKILL)
    assert quit_and_wait(site, before)[1] == 0
    return session, keeper, victim


def test_slot_of_a_killed_daemon_counts_for_nothing(site):
    """A session killed outright leaves its slot with the account's name
    behind. While no start-up has claimed it again, it neither counts
    against the account's login limit nor shows in SITE WHO."""
    site.add_account("joe", user_lines=["LOGINS 1 0 -1 -1"])
    site.config += ["-who *"]
    (site.data / "text" / "who.body").write_text("%[%s]Wu %[%s]Wp\n")
    site.start()
    killed, keeper, victim = joe_on_the_second_slot(site, kill=True)

    c = site.raw()
    assert c.reply().startswith(b"220 ")
    newcomer = site.launcher.wait_spawn(4)
    assert c.command("USER joe").startswith(b"331")
    assert c.command("PASS " + ACCOUNT_PASSWORD).split(b"\r\n")[-2].startswith(b"230 ")
    table = occupied(site)
    assert table[victim][2]["username"] == "joe"   # still there
    who = c.command("SITE WHO").decode()
    assert f"joe {newcomer}" in who
    assert str(victim) not in who
    keeper.close()


# Each login limit with one slot fewer than would refuse, and a session
# of joe's on top: (the limit's setting, the refusal when that session is
# alive). Killed outright, it leaves its slot behind and counts for nothing.
LIMITS_OVER_A_KILLED_SESSION = [
    pytest.param("site", b"530 \r\n", id="site"),
    pytest.param("account", b"530 Too many logins of this account (limit 1).\r\n", id="account"),
    pytest.param("address", b"530 Too many logins from your address (limit 1).\r\n", id="address"),
    pytest.param("group", b"530 Too many logins from your group (limit 1).\r\n", id="group"),
]


def older_site_lock(site):
    """The site lock as daemons made it that had a semaphore for the lock
    alone, and none a slot: free, made by root."""
    semid = libc.semget(site.ipc_key, 1, IPC_CREAT | IPC_EXCL | 0o644)
    assert semid >= 0
    assert libc.semctl(semid, 0, SETVAL, 1) == 0


@pytest.mark.parametrize("lock", ["own", "older"], ids=["own-lock", "older-lock"])
@pytest.mark.parametrize("killed", [True, False], ids=["killed", "alive"])
@pytest.mark.parametrize("limit, refusal", LIMITS_OVER_A_KILLED_SESSION)
def test_login_limits_count_a_killed_session_for_nothing(site, limit, refusal, killed, lock):
    # Only the limit under test applies (an account's own one is 1 by default).
    logins = {"account": "LOGINS 1 0 -1 -1", "address": "LOGINS 0 1 -1 -1"}.get(limit, "LOGINS 0 0 -1 -1")
    site.add_account("joe", user_lines=[logins])
    if limit == "site":
        # Two slots for non-exempt users, one more: the keeper and the
        # newcomer fill them once the session is gone.
        site.config = [l for l in site.config if not l.startswith("max_users")] + ["max_users 2 1"]
    if limit == "group":
        (site.data / "groups" / "testers").write_text("GROUP testers\nSLOTS -1 0 0 0\nSIMULT 1\n")
    if lock == "older":
        older_site_lock(site)
    site.expect_exit(0)
    site.start()
    session, keeper, victim = joe_on_the_second_slot(site, kill=killed)

    c = site.raw()
    assert c.reply().startswith(b"220 ")
    assert c.command("USER joe").startswith(b"331")
    answer = c.command("PASS " + ACCOUNT_PASSWORD)
    if killed:
        assert answer.split(b"\r\n")[-2].startswith(b"230 "), answer
        assert occupied(site, 3)[victim][2]["username"] == "joe"  # still there
    else:
        assert answer.endswith(refusal), answer
        assert c.read_to_eof() == b""
    c.close()
    keeper.close()
    session.close()


def test_idle_connections_leave_the_reserve_to_exempt_users(site):
    """With 'max_users 5 3', connections that never log in hold at most 5
    slots, whatever their number: each one past that ends the one that has
    waited longest. An exempt user still gets in and logs in."""
    site.config = [l for l in site.config if not l.startswith("max_users")] + ["max_users 5 3"]
    site.add_account("op", user_lines=["FLAGS 14"])
    site.expect_exit(33)                # a connection ended before login
    site.start()
    idle = []
    for _ in range(8):
        c = site.raw()
        assert c.reply().startswith(b"220 ")
        idle.append(c)
    waiting = [s for _, _, s, _ in occupied(site, 8).values() if s["username"] == "-NEW-"]
    assert len(waiting) == 5
    # The oldest three were ended to make room: their connections are closed.
    for c in idle[:3]:
        assert c.read_to_eof() == b""
    with site.raw() as c:
        assert c.reply().startswith(b"220 ")
        assert c.command("USER op").startswith(b"331")
        assert c.command("PASS " + ACCOUNT_PASSWORD).split(b"\r\n")[-2].startswith(b"230 ")
    for c in idle[3:]:
        c.close()


def test_semaphore_left_above_one_is_reset(site):
    semid = libc.semget(site.ipc_key, 1, IPC_CREAT | IPC_EXCL | 0o644)
    assert semid >= 0
    assert libc.semctl(semid, 0, SETVAL, 3) == 0
    site.start()
    [c] = greeted(site, 1)
    wait_blocked(site.launcher.wait_spawn(1))
    assert semaphore_value(site.ipc_key) == 1
    assert "site lock semaphore had value 3, reset to 1" in site.log_messages("error.log")
    assert quit_and_wait(site, c)[1] == 0
    assert not exists(site.ipc_key, "sem")


# --- objects someone else could have planted ---

def _create_as(uid, kind, key, size, mode):
    """Creates the object as the given user (in a child for another uid)."""
    def make():
        if kind == "sem":
            return libc.semget(key, 1, IPC_CREAT | IPC_EXCL | mode)
        return libc.shmget(key, size, IPC_CREAT | IPC_EXCL | mode)

    if uid == 0:
        assert make() >= 0
        if kind == "sem":
            assert libc.semctl(libc.semget(key, 0, 0), 0, SETVAL, 1) == 0
        return
    pid = os.fork()
    if pid == 0:
        try:
            os.setgid(uid)
            os.setuid(uid)
            ok = make() >= 0
            if ok and kind == "sem":
                ok = libc.semctl(libc.semget(key, 0, 0), 0, SETVAL, 1) == 0
            os._exit(0 if ok else 1)
        finally:
            os._exit(2)
    _, status = os.waitpid(pid, 0)
    assert os.waitstatus_to_exitcode(status) == 0


PLANTED = [
    # object, key offset, size
    ("sem", 0, 0),
    ("shm", 0, 10 * SLOT_SIZE),
    ("shm", 1, DIRLOG_CACHE_SIZE),
    ("shm", 2, 10 * EXT_SIZE),
]
FAULTS = [
    pytest.param(0, 0o666, id="writable-by-others"),
    pytest.param(0, 0o664, id="writable-by-group"),
    pytest.param(65534, 0o644, id="made-by-another-user"),
]


def ipc_owner(kind, key):
    """(uid, creator uid, mode) of the object at the key, from the table the
    kernel shows every local account; None when there is none."""
    for line in open(f"/proc/sysvipc/{kind}").read().splitlines()[1:]:
        words = line.split()
        if int(words[0]) == key:
            uid, cuid = (int(words[7]), int(words[9])) if kind == "shm" else (int(words[4]), int(words[6]))
            return uid, cuid, int(words[2], 8) & 0o777
    return None


@pytest.mark.parametrize("uid, mode", FAULTS)
@pytest.mark.parametrize("kind, offset, size", PLANTED,
                         ids=["semaphore", "online-table", "directory-cache", "extension-table"])
def test_planted_shared_objects_are_replaced(site, uid, mode, kind, offset, size):
    """An object that another account made first under one of the site's
    keys (which the configuration, readable by all, gives away), or that
    others may write, does not shut the site: the first connection removes
    it, makes the site's own and logs what it found."""
    key = site.ipc_key + offset
    _create_as(uid, kind, key, size, mode)
    site.start()
    with site.raw() as c:
        assert c.reply().startswith(b"220 ")
        assert ipc_owner(kind, key) == (0, 0, 0o644)
        assert c.command("QUIT").startswith(b"221")
    assert site.wait_exit() == 0
    replaced = [m for _, m in site.log_lines("error.log")
                if m.endswith("not owned by root or writable by others, removed and made anew")]
    assert len(replaced) == 1, site.log("error.log")
    what = "semaphore set" if kind == "sem" else "shared memory segment"
    assert f"{what} of key 0x{key:x} belongs to uid {uid} (creator {uid}) with mode {mode:03o}" in replaced[0]


def test_a_semaphore_planted_by_another_account_is_replaced_for_every_session(site):
    """Another local account makes the site lock first while no session is
    open: each new session still gets in, while the site is idle and while
    others are online, and tools that attach to the site's table by key
    find it."""
    site.add_account("joe", user_lines=("LOGINS 10 10",))
    _create_as(65534, "sem", site.ipc_key, 0, 0o600)
    site.start()
    first = raw_login(site, "joe")
    second = raw_login(site, "joe")
    assert len(occupied(site)) == 2
    first.close()
    second.close()
    assert site.launcher.wait_all()
    _create_as(65534, "sem", site.ipc_key, 0, 0o600)
    third = raw_login(site, "joe")
    assert len(occupied(site)) == 1
    third.close()


def test_who_names_each_sessions_group_with_many_groups_online(site):
    """SITE WHO names the group of every session, with more groups online
    than a listing keeps names of, each group met more than once and a
    group id the group file lacks shown as its number."""
    groups = 18
    site.config = [l for l in site.config if not l.startswith("max_users")] + ["max_users 40", "-who *"]
    for name in ("who.head", "who.body", "who.foot"):
        shutil.copyfile(REPO / "site" / "text" / name, site.data / "text" / name)
    with open(site.root / "etc" / "group", "a") as f:
        for k in range(groups):
            f.write(f"crew{k:02d}:a crew:{400 + k}:0\n")
    # Two accounts a group, logged in in two passes, so a name is looked for
    # again after the others have come between.
    gids = {}
    for rank in "ab":
        for k in range(groups + 1):
            name = f"{rank}{k:02d}"
            gids[name] = 400 + k if k < groups else 999
            site.add_account(name, uid=200 + len(gids), gid=gids[name])
    site.start()
    sessions = [raw_login(site, name) for name in gids]
    who = sessions[0].command("SITE WHO").decode()
    rows = [line for line in who.split("\r\n") if re.match(r"200- \| [ab]\d\d ", line)]
    assert len(rows) == len(gids)
    for row in rows:
        user, group = [cell.strip() for cell in row.split("|")[1:3]]
        gid = gids[user]
        assert group == (f"crew{gid - 400:02d}" if gid != 999 else "999"), row
    for c in sessions:
        c.close()


# --- a session that has ended but whose process has not finished ---

# A tracer that holds the process at its exit, before the kernel has undone
# what the process asked it to undo at exit (PTRACE_EVENT_EXIT), until its
# standard input closes. Signals meanwhile go on to the process.
_HOLD_AT_EXIT = """
import ctypes, os, signal, sys
libc = ctypes.CDLL(None, use_errno=True)
libc.ptrace.argtypes = [ctypes.c_long, ctypes.c_long, ctypes.c_void_p, ctypes.c_void_p]
PTRACE_CONT, PTRACE_DETACH, PTRACE_SEIZE = 7, 17, 0x4206
PTRACE_O_TRACEEXIT, PTRACE_EVENT_EXIT, WALL = 0x40, 6, 0x40000000
pid = int(sys.argv[1])
if libc.ptrace(PTRACE_SEIZE, pid, None, PTRACE_O_TRACEEXIT) != 0:
    sys.exit("PTRACE_SEIZE: " + os.strerror(ctypes.get_errno()))
print("seized", flush=True)
while True:
    _, status = os.waitpid(pid, WALL)
    if not os.WIFSTOPPED(status):
        sys.exit("ended without the exit stop")
    if status >> 16 == PTRACE_EVENT_EXIT:
        break
    sig = os.WSTOPSIG(status)
    libc.ptrace(PTRACE_CONT, pid, None, 0 if sig == signal.SIGTRAP or status >> 16 else sig)
print("held", flush=True)
sys.stdin.read()
libc.ptrace(PTRACE_DETACH, pid, None, None)
"""


class held_at_exit:
    """The process `pid`, held by a tracer once it comes to its exit.
    `wait()` returns when it is held; leaving the block lets it end."""

    def __init__(self, pid):
        self.tracer = subprocess.Popen([sys.executable, "-c", _HOLD_AT_EXIT, str(pid)], stdin=subprocess.PIPE,
                                       stdout=subprocess.PIPE, text=True)

    def _line(self):
        return self.tracer.stdout.readline().strip()

    def __enter__(self):
        assert self._line() == "seized"
        return self

    def wait(self):
        assert self._line() == "held"

    def __exit__(self, *exc):
        self.tracer.stdin.close()
        self.tracer.wait(TIMEOUT)


def joe_login(site):
    """The last line of the answer to joe's PASS on a new connection, and the
    connection."""
    c = site.raw()
    assert c.reply().startswith(b"220 ")
    assert c.command("USER joe").startswith(b"331")
    return c.command("PASS " + ACCOUNT_PASSWORD).split(b"\r\n")[-2], c


# How joe's session A ends while its process stays held at its exit: by its
# own QUIT, or ended by op; (op's command, A's exit status).
SESSION_ENDS = [
    pytest.param(None, 0, id="QUIT"),
    pytest.param("SITE KILL {pid}", 255, id="SITE-KILL"),
    pytest.param("SITE KICK joe", 255, id="SITE-KICK"),
]


@pytest.mark.parametrize("command, status", SESSION_ENDS)
def test_a_session_still_ending_does_not_keep_the_next_one_on_its_slot_alive(site, command, status):
    """joe (one login at a time) has session A, which ends while its process
    is held at its exit. Session C takes A's slot, logs in as joe and is
    killed outright: its slot then counts for nothing, though A's process
    has not finished, and joe logs in again."""
    site.add_account("joe", user_lines=["LOGINS 1 0 -1 -1"])
    site.add_account("op", uid=102, user_lines=["LOGINS 5 0 -1 -1"])
    site.config += ["-kill *", "-kick *", "-who *"]
    (site.data / "text" / "who.body").write_text("%[%s]Wu %[%s]Wp\n")
    # The leak checker of a sanitized build cannot work under a tracer.
    site.start(env={"ASAN_OPTIONS": ":".join(filter(None, [os.environ.get("ASAN_OPTIONS"), "detect_leaks=0"]))})
    answer, a = joe_login(site)
    assert answer.startswith(b"230 ")
    a_pid = site.launcher.wait_spawn(1)
    op = raw_login(site, "op")
    with held_at_exit(a_pid) as a_held:
        if command is None:
            assert a.command("QUIT").startswith(b"221 ")
        else:
            assert b"ended" in op.command(command.format(pid=a_pid))
        a_held.wait()
        # A's slot is free, its process not gone.
        assert a_pid not in occupied(site) and os.path.exists(f"/proc/{a_pid}")

        answer, c = joe_login(site)
        assert answer.startswith(b"230 ")
        c_pid = site.launcher.wait_spawn(3)
        assert occupied(site)[c_pid][0] == 0              # A's slot
        os.kill(c_pid, signal.SIGKILL)
        assert site.launcher.wait_exit_pid() == (c_pid, -signal.SIGKILL)

        answer, d = joe_login(site)
        assert answer.startswith(b"230 "), answer
        shown = [int(p) for p in re.findall(r"joe (\d+)", d.command("SITE WHO").decode())]
        assert shown == [site.launcher.wait_spawn(4)]
        assert quit_and_wait(site, d)[1] == 0
    assert site.launcher.wait_exit_pid() == (a_pid, status)
    a.close()
    op.close()
    c.close()


@pytest.mark.parametrize("lock", ["own", "older"], ids=["own-lock", "older-lock"])
def test_a_login_asks_only_after_the_sessions_no_semaphore_vouches_for(site, lock):
    """Three sessions of joe's online and a fourth killed outright: a new
    login's signal-0 probes (traced) ask about the killed one alone, whose
    slot it then takes; the others' semaphores say they run. Under a lock of
    the older layout, with no semaphore a slot, it asks about every one."""
    site.add_account("joe", user_lines=["LOGINS 10 0 -1 -1"])
    if lock == "older":
        older_site_lock(site)
    site.start()
    alive = [raw_login(site, "joe") for _ in range(3)]
    victim = raw_login(site, "joe")
    victim_pid = site.launcher.wait_spawn(4)
    os.kill(victim_pid, signal.SIGKILL)
    assert site.launcher.wait_exit_pid() == (victim_pid, -signal.SIGKILL)

    log = site.base / "kill.trace"
    listener = traced_listener(site, "kill", log)
    with site.track(RawClient(listener.port)) as c:
        assert c.reply().startswith(b"220 ")
        assert c.command("USER joe").startswith(b"331")
        assert c.command("PASS " + ACCOUNT_PASSWORD).split(b"\r\n")[-2].startswith(b"230 ")
        slots = occupied(site)                    # the killed one's slot is the newcomer's
        assert victim_pid not in slots and sorted(i for i, *_ in slots.values()) == [0, 1, 2, 3]
        assert c.command("QUIT").startswith(b"221 ")
    assert listener.wait_exit() == 0
    probed = [int(m) for m in re.findall(r"kill\((\d+), 0\)", log.read_text())]
    pids = site.launcher.pids
    assert probed == ([victim_pid] if lock == "own" else pids[:3] + [victim_pid])
    for c in alive:
        c.close()


def test_more_slots_than_a_semaphore_set_may_hold_still_count_right(site):
    """With more slots than the kernel lets one semaphore set hold, the site
    still serves, and its owners are asked one by one: joe's killed session
    counts for nothing, his live one still does."""
    most = int(open("/proc/sys/kernel/sem").read().split()[0])     # SEMMSL
    site.config = [l for l in site.config if not l.startswith("max_users")] + [f"max_users {most}"]
    site.add_account("joe", user_lines=["LOGINS 1 0 -1 -1"])
    site.start()
    killed = raw_login(site, "joe")
    pid = site.launcher.wait_spawn(1)
    os.kill(pid, signal.SIGKILL)
    assert site.launcher.wait_exit_pid() == (pid, -signal.SIGKILL)
    answer, alive = joe_login(site)
    assert answer.startswith(b"230 "), answer
    answer, refused = joe_login(site)
    assert answer == b"530 Too many logins of this account (limit 1).", answer
    for c in (killed, alive, refused):
        c.close()

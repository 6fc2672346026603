"""Clients that a daemon must survive or cut off, against qorvex started per
connection by a socket activator.

Usage: hostile_client.py storm PORT ACTIVATOR_PID SECONDS
       hostile_client.py storm-in PORT ACTIVATOR_PID SECONDS USER PASSWORD FILE SIZE
       hostile_client.py stall PORT ACTIVATOR_PID LIMIT STALLED NOOPERS NOOP_EVERY

storm: one connection sends FEAT and a SITE line without pause while its
daemon gets a SIGHUP every half millisecond (its configuration names itself
as "reload_config"); every reply must be whole and QUIT answered.

storm-in: the same storm against a logged-in session, which sends PWD, a
SITE line, a LIST and a RETR of FILE (SIZE bytes) over passive data
connections without pause; every reply must be whole, every listing end
with 226 and every download bring all its bytes.

stall: STALLED connections send FEAT after FEAT and read none of the
replies, so their daemons wait in writes, and NOOPERS send NOOP every
NOOP_EVERY seconds without logging in. LIMIT seconds (the login limit) after the last greeting, plus a
grace of 5, no daemon may be left below the activator.

Prints what it saw; exits 1 when a check fails. Bounded: every socket call
has a time limit, and the waits end at LIMIT plus the grace."""

import os
import select
import signal
import socket
import sys
import threading
import time

from common import TIMEOUT, Control, connect, expect

GRACE = 5


def daemons(activator):
    """The live processes started by the activator (zombies are ended ones)."""
    out = []
    for d in os.listdir("/proc"):
        if not d.isdigit():
            continue
        try:
            with open(f"/proc/{d}/stat") as f:
                fields = f.read().rpartition(")")[2].split()
        except OSError:
            continue
        if int(fields[1]) == activator and fields[0] != "Z":
            out.append(int(d))
    return out


def new_daemon(activator, known):
    deadline = time.monotonic() + TIMEOUT
    while time.monotonic() < deadline:
        fresh = set(daemons(activator)) - known
        if fresh:
            return fresh.pop()
        time.sleep(0.01)
    raise RuntimeError("no daemon for the connection")


class Hup:
    """A SIGHUP to PID every half millisecond, from a thread, until stopped."""

    def __init__(self, pid):
        self.pid = pid
        self.sent = 0
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self.run)
        self.thread.start()

    def run(self):
        while not self.stop.is_set():
            try:
                os.kill(self.pid, signal.SIGHUP)
            except ProcessLookupError:
                return
            self.sent += 1
            time.sleep(0.0005)

    def end(self):
        self.stop.set()
        self.thread.join(TIMEOUT)


def storm(port, activator, seconds):
    known = set(daemons(activator))
    sock = connect(port)
    buf = expect(sock, b"", 220, "greeting")
    hup = Hup(new_daemon(activator, known))
    commands = 0
    try:
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            sock.sendall(b"FEAT\r\n")
            buf = expect(sock, buf, 211, "FEAT")
            sock.sendall(b"SITE W7 x\r\n")
            buf = expect(sock, buf, 530, "SITE before login")
            commands += 2
    finally:
        hup.end()
    sock.sendall(b"QUIT\r\n")
    expect(sock, buf, 221, "QUIT")
    sock.close()
    print(f"storm: {commands} commands answered while {hup.sent} SIGHUPs arrived in {seconds}s")
    return True


def transfer(ctl, command):
    """COMMAND over a passive data connection: the bytes it brought."""
    data = ctl.data()
    ctl.send(command)
    reply = b""
    while True:                         # the whole reply, for the message of a refusal
        end = ctl.buf.find(b"\n")
        if end < 0:
            chunk = ctl.sock.recv(4096)
            if not chunk:
                raise ConnectionError(f"{command}: closed before its reply")
            ctl.buf += chunk
            continue
        line, ctl.buf = ctl.buf[:end + 1], ctl.buf[end + 1:]
        reply += line
        if line[3:4] == b" ":
            break
    if not reply.startswith(b"150"):
        raise RuntimeError(f"{command}: {reply.decode(errors='replace').strip()}")
    got = 0
    with data:
        while True:
            chunk = data.recv(65536)
            if not chunk:
                break
            got += len(chunk)
    ctl.reply(226)
    return got


def storm_logged_in(port, activator, seconds, user, password, path, size):
    known = set(daemons(activator))
    ctl = Control(port, user, password)
    hup = Hup(new_daemon(activator, known))
    commands = files = 0
    try:
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            ctl.cmd("PWD", 257)
            ctl.cmd("SITE W7", 200)
            if transfer(ctl, "LIST") == 0:
                raise RuntimeError("LIST: an empty listing")
            got = transfer(ctl, "RETR " + path)
            if got != size:
                raise RuntimeError(f"RETR: {got} of {size} bytes")
            commands += 4
            files += 1
    finally:
        hup.end()
    ctl.cmd("QUIT", 221)
    ctl.sock.close()
    print(f"storm-in: {commands} commands answered, {files} whole downloads, while {hup.sent} "
          f"SIGHUPs arrived in {seconds}s")
    return True


def stalled_client(port, stop):
    """Reads none of its replies (a small receive window) and sends FEAT
    after FEAT until `stop` is set or the connection ends: the daemon's
    writes wait on a full connection, and whatever room opens is filled
    again. The socket, the time of the greeting and the sending thread."""
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    sock.settimeout(TIMEOUT)
    sock.connect(("127.0.0.1", port))
    expect(sock, b"", 220, "greeting")
    greeted = time.monotonic()

    def flood():
        sock.setblocking(False)
        chunk = b"FEAT\r\n" * 1000
        while not stop.is_set():
            try:
                sock.send(chunk)
            except BlockingIOError:
                select.select([], [sock], [], 0.2)
            except OSError:
                return

    thread = threading.Thread(target=flood)
    thread.start()
    return sock, greeted, thread


def nooper(port, every, limit, ended):
    """NOOP every `every` seconds from the greeting on; what the daemon sends
    is read and dropped until it closes the connection."""
    sock = connect(port)
    expect(sock, b"", 220, "greeting")
    greeted = time.monotonic()
    next_noop = greeted + every
    deadline = greeted + limit + GRACE + every
    try:
        while time.monotonic() < deadline:
            readable, _, _ = select.select([sock], [], [], max(0, next_noop - time.monotonic()))
            if readable:
                if not sock.recv(4096):
                    break
                continue
            sock.sendall(b"NOOP\r\n")
            next_noop += every
    except OSError:
        pass
    ended.append(time.monotonic() - greeted)
    sock.close()


def stall(port, activator, limit, stalled, noopers, every):
    ended = []
    threads = [threading.Thread(target=nooper, args=(port, every, limit, ended)) for _ in range(noopers)]
    for t in threads:
        t.start()
    stop = threading.Event()
    held = [stalled_client(port, stop) for _ in range(stalled)]
    last_greeting = max(greeted for _, greeted, _ in held)
    print(f"stall: {stalled} clients send commands without reading a reply, {noopers} send NOOP "
          f"every {every}s; login limit {limit}s")
    time.sleep(max(0, last_greeting + limit + GRACE - time.monotonic()))
    left = daemons(activator)
    stop.set()
    for t in threads:
        t.join(TIMEOUT)
    for sock, _, flood in held:
        flood.join(TIMEOUT)
        sock.close()
    print(f"stall: {len(left)} daemons left {limit + GRACE}s after the last greeting; "
          f"NOOP clients cut off after {min(ended, default=0):.1f} to {max(ended, default=0):.1f}s")
    return not left and len(ended) == noopers and max(ended) <= limit + GRACE


def main():
    mode, port, activator = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    if mode == "storm":
        ok = storm(port, activator, float(sys.argv[4]))
    elif mode == "storm-in":
        ok = storm_logged_in(port, activator, float(sys.argv[4]), sys.argv[5], sys.argv[6], sys.argv[7],
                             int(sys.argv[8]))
    else:
        ok = stall(port, activator, *(int(a) for a in sys.argv[4:8]))
    sys.exit(0 if ok else 1)


if __name__ == "__main__":
    main()

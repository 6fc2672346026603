"""Holds N control connections to one server, opened one after the other and
each left idle after its greeting, then measures the processes serving them.

Usage: online_client.py PORT COUNT ACTIVATOR_PID [IPC_KEY SLOTS]

Per connection: the time from connect to the greeting and, for qorvex (given
its ipc_key and slot count), the time from connect until the connection's
slot shows in the online table, and the time from the slot's own start stamp
(taken just before the daemon asks for the site lock) until it shows: the
lock, the segments' attachment and the claim, plus this poller's delay of a
few microseconds. With all N open: VmRSS and RssAnon of every process below
the socket activator, summed per connection. Prints one JSON object.
Bounded: COUNT connections to a loopback port, 10 s per call."""

import ctypes
import json
import os
import sys
import time

from common import TIMEOUT, connect, expect

SLOT_SIZE = 904
PROCID_OFFSET = 900
TSTART_OFFSET = 868


class Table:
    """The online table mapped read-only: process ids and start stamps."""

    def __init__(self, key, slots):
        libc = ctypes.CDLL(None, use_errno=True)
        libc.shmget.argtypes = [ctypes.c_int, ctypes.c_size_t, ctypes.c_int]
        libc.shmat.argtypes = [ctypes.c_int, ctypes.c_void_p, ctypes.c_int]
        libc.shmat.restype = ctypes.c_void_p
        self.libc, self.key, self.slots, self.addr = libc, key, slots, None

    def attach(self):
        if self.addr is None:
            shmid = self.libc.shmget(self.key, 0, 0)
            if shmid < 0:
                return False
            addr = self.libc.shmat(shmid, None, 0o10000)   # SHM_RDONLY
            if addr in (None, ctypes.c_void_p(-1).value):
                raise OSError(ctypes.get_errno(), "shmat")
            self.addr = addr
            self.ints = (ctypes.c_int32 * (self.slots * SLOT_SIZE // 4)).from_address(addr)
        return True

    def pids(self):
        if not self.attach():
            return {}
        per = SLOT_SIZE // 4
        out = {}
        for i in range(self.slots):
            pid = self.ints[i * per + PROCID_OFFSET // 4]
            if pid:
                out[pid] = i
        return out

    def start_usec(self, index):
        per = SLOT_SIZE // 4
        sec = self.ints[index * per + TSTART_OFFSET // 4]
        usec = self.ints[index * per + TSTART_OFFSET // 4 + 1]
        return sec * 1000000 + usec


def tree(root):
    """Every process below root, grouped by root's direct children."""
    parent = {}
    for d in os.listdir("/proc"):
        if d.isdigit():
            try:
                with open(f"/proc/{d}/stat") as f:
                    parent[int(d)] = int(f.read().rpartition(")")[2].split()[1])
            except OSError:
                pass
    kids = {}
    for pid, ppid in parent.items():
        kids.setdefault(ppid, []).append(pid)
    groups = []
    for child in kids.get(root, []):
        group, todo = [], [child]
        while todo:
            p = todo.pop()
            group.append(p)
            todo.extend(kids.get(p, []))
        groups.append(group)
    return groups


def status_kib(pid, field):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


def main():
    port, count, activator = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
    table = Table(int(sys.argv[4], 0), int(sys.argv[5])) if len(sys.argv) > 5 else None
    socks, greet_ms, slot_ms, claim_us = [], [], [], []
    seen = {}
    for _ in range(count):
        t0 = time.perf_counter()
        sock = connect(port)
        if table is not None:
            deadline = t0 + TIMEOUT
            while True:
                now = table.pids()
                fresh = set(now) - set(seen)
                if fresh:
                    visible_us = time.time_ns() // 1000
                    slot_ms.append((time.perf_counter() - t0) * 1000)
                    pid = fresh.pop()
                    claim_us.append(visible_us - table.start_usec(now[pid]))
                    seen[pid] = now[pid]
                    break
                if time.perf_counter() > deadline:
                    raise TimeoutError("no new slot within %ss" % TIMEOUT)
        expect(sock, b"", 220, "greeting")
        greet_ms.append((time.perf_counter() - t0) * 1000)
        socks.append(sock)

    time.sleep(0.5)                      # every server idle in its read
    groups = tree(activator)
    if len(groups) != count:
        raise RuntimeError("%d connections but %d process groups" % (count, len(groups)))
    rss = [sum(status_kib(p, "VmRSS") for p in g) for g in groups]
    anon = [sum(status_kib(p, "RssAnon") for p in g) for g in groups]
    procs = sum(len(g) for g in groups)
    for sock in socks:
        sock.close()
    print(json.dumps({
        "connections": count,
        "processes": procs,
        "rss_kib": rss,
        "anon_kib": anon,
        "greeting_ms": greet_ms,
        "slot_ms": slot_ms,
        "claim_us": claim_us,
    }))


if __name__ == "__main__":
    main()

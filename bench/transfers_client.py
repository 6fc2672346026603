"""The transfer benchmark's client for what curl does not measure well: many
small uploads on one control connection, and the databases they consult.

`dupes PATH N` writes a dupe file of N records, all within the last six
days (oldest first, as the daemon appends them), so that no record is old
enough to end a scan early; `dirlog PATH N` writes a directory database of N
records (the directory-database bench's records); `stor PORT COUNT PREFIX
[FOLDER]` logs in as "bench" and, in directories of BATCH files each made
with MKD under FOLDER (default /up/qorvex), uploads COUNT files of 1 KiB
named after PREFIX, each over a passive data connection of its own; it
prints the seconds the uploads took (the MKDs not counted).

`parallel USER:PASSWORD@PORT FILE SIZE N` fetches FILE (SIZE bytes) over N
sessions at once (a "%d" in USER:PASSWORD is replaced by the session's
number, 0 to N-1, so that each session can log in to an account of its own): worker processes, one a core, log their share of the
sessions in and open their data connections; once all are ready each sends
its RETRs and reads every data connection as it becomes readable. Prints the
seconds from the first RETR sent to the last 226 read, so that neither the
logins nor the super-server's spawning of servers count."""

import multiprocessing
import os
import selectors
import struct
import subprocess
import sys
import time

from common import TIMEOUT, Control

DUPE = struct.Struct("=256si25s3x")
BATCH = 50
SIZE = 1024


def write_dupes(path, count):
    now = int(time.time())
    span = 6 * 86400
    with open(path, "wb") as f:
        for i in range(count):
            name = "Some.Release.Name.%07d-GRP.r%02d" % (i // 50, i % 50)
            f.write(DUPE.pack(name.encode(), now - span + span * i // count, b"uploader"))


def write_dirlog(path, count):
    here = os.path.dirname(os.path.abspath(__file__))
    subprocess.run([sys.executable, os.path.join(here, "dirlog_search_client.py"), "write", path,
                    str(count)], check=True)


def stor(c, name, payload):
    raw = c.data()
    c.send("STOR " + name)
    c.reply(150)
    with c.secure(raw) as d:
        d.sendall(payload)
    c.reply(226)


def upload(port, count, prefix, root="/up/qorvex"):
    payload = os.urandom(SIZE)
    c = Control(port, "bench", "bench")
    total = 0.0
    done = 0
    while done < count:
        folder = "%s/%s.%03d" % (root, prefix, done // BATCH)
        c.cmd("MKD " + folder, 257)
        batch = min(BATCH, count - done)
        start = time.perf_counter()
        for i in range(batch):
            stor(c, "%s/%s.%04d.bin" % (folder, prefix, done + i), payload)
        total += time.perf_counter() - start
        done += batch
    c.quit()
    print("%.3f" % total)


def parallel_worker(port, login, first, name, size, count, ready, go, out):
    try:
        sessions = []
        for i in range(first, first + count):
            user, password = login.replace("%d", str(i)).split(":", 1)
            sessions.append(Control(port, user, password))
    except RuntimeError as e:
        raise RuntimeError("port %d: %s" % (port, e)) from None
    raws = [c.data() for c in sessions]
    ready.wait(timeout=60)
    go.wait(timeout=60)
    start = time.time()
    sel = selectors.DefaultSelector()
    for c, raw in zip(sessions, raws):
        c.send("RETR " + name)
        sel.register(raw, selectors.EVENT_READ, [c, 0])
    buf = bytearray(1 << 20)
    left = count
    while left:
        ready = sel.select(timeout=TIMEOUT)
        if not ready:
            raise RuntimeError("port %d: no data for %d s" % (port, TIMEOUT))
        for key, _ in ready:
            n = key.fileobj.recv_into(buf)
            if n:
                key.data[1] += n
                continue
            sel.unregister(key.fileobj)
            key.fileobj.close()
            c, got = key.data
            c.reply(150)
            c.reply(226)
            if got != size:
                raise RuntimeError("RETR %s: %d bytes, not %d" % (name, got, size))
            left -= 1
    end = time.time()
    for c in sessions:
        c.quit()
    out.put((start, end))


def parallel(spec, name, size, count):
    login, port = spec.rsplit("@", 1)
    workers = min(count, os.cpu_count() or 1)
    ready = multiprocessing.Barrier(workers + 1)
    go = multiprocessing.Barrier(workers + 1)
    out = multiprocessing.Queue()
    procs = []
    first = 0
    for i in range(workers):
        share = count // workers + (i < count % workers)
        procs.append(multiprocessing.Process(
            target=parallel_worker, args=(int(port), login, first, name, size, share, ready, go, out)))
        first += share
    for p in procs:
        p.start()
    ready.wait(timeout=60)
    go.wait(timeout=60)
    for p in procs:
        p.join(timeout=600)
    if any(p.exitcode != 0 for p in procs):
        raise RuntimeError("a worker failed")
    times = [out.get(timeout=TIMEOUT) for _ in procs]
    print("%.4f" % (max(t[1] for t in times) - min(t[0] for t in times)))


def main():
    what = sys.argv[1]
    if what == "dupes":
        write_dupes(sys.argv[2], int(sys.argv[3]))
    elif what == "dirlog":
        write_dirlog(sys.argv[2], int(sys.argv[3]))
    elif what == "parallel":
        parallel(sys.argv[2], sys.argv[3], int(sys.argv[4]), int(sys.argv[5]))
    else:
        upload(int(sys.argv[2]), int(sys.argv[3]), sys.argv[4], *sys.argv[5:6])


if __name__ == "__main__":
    main()

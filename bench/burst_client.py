"""Opens COUNT control connections at once to one server and times each
from its connect to its first reply line. Without IPC_KEY every client must
be greeted (220) within LIMIT seconds; then it sends QUIT. With IPC_KEY the
site lock of that key is held for the whole run, as a stuck daemon would
hold it, and every client must instead be answered and closed within LIMIT
seconds. Prints the times and a verdict; exits 1 when a client fails.
Bounded: every client gives up LIMIT + 10 seconds after its connect.

Usage: burst_client.py PORT COUNT LIMIT [IPC_KEY]"""

import ctypes
import socket
import statistics
import sys
import threading
import time

libc = ctypes.CDLL(None, use_errno=True)
libc.semget.argtypes = [ctypes.c_int, ctypes.c_int, ctypes.c_int]
libc.semctl.argtypes = [ctypes.c_int, ctypes.c_int, ctypes.c_int]
libc.semop.argtypes = [ctypes.c_int, ctypes.c_void_p, ctypes.c_size_t]
IPC_CREAT, IPC_EXCL, IPC_RMID, SEM_UNDO = 0o1000, 0o2000, 0, 0x1000


class sembuf(ctypes.Structure):
    _fields_ = [("sem_num", ctypes.c_ushort), ("sem_op", ctypes.c_short), ("sem_flg", ctypes.c_short)]


def hold_site_lock(key):
    """Takes the site lock as a daemon does and keeps it until the script
    ends. A set made here starts taken (a new set's value is 0) and is
    removed again by release(); a daemon's set is waited for."""
    semid = libc.semget(key, 1, IPC_CREAT | IPC_EXCL | 0o644)
    if semid >= 0:
        return lambda: libc.semctl(semid, 0, IPC_RMID)
    semid = libc.semget(key, 1, 0)
    op = sembuf(0, -1, SEM_UNDO)
    if semid < 0 or libc.semop(semid, ctypes.byref(op), 1) < 0:
        raise OSError(ctypes.get_errno(), "cannot take the site lock")
    release = sembuf(0, 1, SEM_UNDO)
    return lambda: libc.semop(semid, ctypes.byref(release), 1)


def one(port, limit, start, out, i, holding):
    begun = time.monotonic()
    first = ""
    try:
        start.wait()
        begun = time.monotonic()
        with socket.create_connection(("127.0.0.1", port), timeout=limit + 10) as sock:
            buf = b""
            while b"\n" not in buf:
                chunk = sock.recv(4096)
                if not chunk:
                    break
                buf += chunk
            took = time.monotonic() - begun
            first = buf.split(b"\r\n", 1)[0].decode(errors="replace")
            if holding:
                while sock.recv(4096):
                    pass
                took = time.monotonic() - begun
            elif first:
                sock.sendall(b"QUIT\r\n")
            out[i] = (took, first)
    except OSError as e:
        out[i] = (time.monotonic() - begun, "%s: %s" % (first or "no line", e))


def main():
    port, count, limit = int(sys.argv[1]), int(sys.argv[2]), float(sys.argv[3])
    key = int(sys.argv[4], 0) if len(sys.argv) > 4 else None
    release = hold_site_lock(key) if key is not None else None
    out = [None] * count
    start = threading.Event()
    threads = [threading.Thread(target=one, args=(port, limit, start, out, i, key is not None))
               for i in range(count)]
    try:
        for t in threads:
            t.start()
        start.set()
        for t in threads:
            t.join()
    finally:
        if release:
            release()

    want = "421 " if key is not None else "220 "
    times = sorted(t for t, _ in out)
    failed = [(t, line) for t, line in out if t > limit or not line.startswith(want)]
    what = "answered and closed" if key is not None else "greeted"
    print("  %d clients %s: median %.2f s, p95 %.2f s, max %.2f s (limit %.0f s)"
          % (count, what, statistics.median(times), times[int(0.95 * (count - 1))], times[-1], limit))
    for t, line in failed[:5]:
        print("  FAILED after %.2f s: %r" % (t, line))
    if failed:
        print("  %d of %d clients failed" % (len(failed), count))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())

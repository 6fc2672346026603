"""The directory-database benchmark's client. `write PATH N` writes N records
(every hundredth nuked, the first ten under /site/old); `measure PORT PATH`
logs in, times one SITE SEARCH (every record read forwards) and one SITE NEW
under /site/old (every record read backwards), then `cat` of the same file,
and prints the three times in seconds."""

import struct
import subprocess
import sys
import time

from common import expect, logged_in

RECORD = struct.Struct("=HHiHHHHQ255s9x")


def write(path, count):
    now = int(time.time())
    with open(path, "wb") as f:
        for i in range(count):
            where = "old" if i < 10 else "section%d" % (i % 7)
            name = "/site/%s/Some.Release.Name.%06d-GRP" % (where, i)
            status = 1 if i % 100 == 0 else 0
            f.write(RECORD.pack(status, 0, now - count + i, 100, 300, i % 50, 0, i * 1000, name.encode()))


def timed(sock, buf, line):
    start = time.perf_counter()
    sock.sendall(line.encode() + b"\r\n")
    buf = expect(sock, buf, 200, line)
    return time.perf_counter() - start, buf


def measure(port, path):
    sock, buf = logged_in(port, "bench", "any")
    sock.sendall(b"CWD /old\r\n")
    buf = expect(sock, buf, 250, "CWD")
    search, buf = timed(sock, buf, "SITE SEARCH release 099999")
    new, buf = timed(sock, buf, "SITE NEW . 100")
    sock.sendall(b"QUIT\r\n")
    sock.close()
    start = time.perf_counter()
    subprocess.run(["cat", path], stdout=subprocess.DEVNULL, check=True)
    cat = time.perf_counter() - start
    print("%.4f %.4f %.4f" % (search, new, cat))


if __name__ == "__main__":
    if sys.argv[1] == "write":
        write(sys.argv[2], int(sys.argv[3]))
    else:
        measure(int(sys.argv[2]), sys.argv[3])

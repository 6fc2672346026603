"""Times one top list against reading the same user files: logs in once,
then for each round sends SITE WKUP and reads the whole reply, and runs
cat over every user file; prints the two times of a round on a line.
Bounded: one loopback connection, 10 s per socket call, a set number of
rounds."""

import subprocess
import sys
import time
from pathlib import Path

from common import logged_in, read_reply


def main():
    port, user, password, users_dir, rounds = sys.argv[1:6]
    files = sorted(str(p) for p in Path(users_dir).iterdir())
    sock, buf = logged_in(int(port), user, password)
    for _ in range(int(rounds)):
        start = time.perf_counter()
        sock.sendall(b"SITE WKUP 10\r\n")
        code, buf = read_reply(sock, buf)
        ours = time.perf_counter() - start
        if code != 200:
            raise RuntimeError("SITE WKUP answered %d" % code)
        start = time.perf_counter()
        subprocess.run(["cat", *files], stdout=subprocess.DEVNULL, check=True)
        ref = time.perf_counter() - start
        print("%.4f %.4f" % (ours, ref), flush=True)
    sock.sendall(b"QUIT\r\n")
    read_reply(sock, buf)
    sock.close()


if __name__ == "__main__":
    main()

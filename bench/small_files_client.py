"""The small-file benchmark's client: on one logged-in control connection
per server, N downloads of a 1 KiB file, each over a passive data connection
of its own (EPSV, connect, RETR, 150, the bytes, 226). The servers alternate
every BATCH downloads so that both see the same machine. Prints each server's
total seconds, in the order of the ports given.

usage: small_files_client.py N plain|tls FILE USER:PASSWORD@PORT..."""

import sys
import time

from common import Control, tls_context

BATCH = 50


def fetch(c, name, size):
    raw = c.data()
    c.send("RETR " + name)
    with c.secure(raw) as d:
        got = 0
        while True:
            chunk = d.recv(65536)
            if not chunk:
                break
            got += len(chunk)
    c.reply(150)
    c.reply(226)
    if got != size:
        raise RuntimeError("RETR %s: %d bytes, not %d" % (name, got, size))


def main():
    count, mode, name = int(sys.argv[1]), sys.argv[2], sys.argv[3]
    tls = tls_context() if mode == "tls" else None
    servers = []
    for spec in sys.argv[4:]:
        login, port = spec.rsplit("@", 1)
        user, password = login.split(":", 1)
        servers.append(Control(int(port), user, password, tls))
    for c in servers:                   # warm the page cache and the servers
        for _ in range(5):
            fetch(c, name, 1024)
    totals = [0.0] * len(servers)
    done = 0
    while done < count:
        batch = min(BATCH, count - done)
        for i, c in enumerate(servers):
            start = time.perf_counter()
            for _ in range(batch):
                fetch(c, name, 1024)
            totals[i] += time.perf_counter() - start
        done += batch
    for c in servers:
        c.quit()
    print(" ".join("%.3f" % t for t in totals))


if __name__ == "__main__":
    main()

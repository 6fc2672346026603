"""The listing benchmark's client: on one logged-in control connection per
server, N listings of one directory (EPSV, connect, LIST or NLST, 150, the
listing, 226), the servers taking turns listing by listing, the first of each
turn rotating, so that all see the same machine. Every listing is counted:
it must name exactly EXPECTED entries ("total" lines and the "." and ".."
entries not counted). Prints each server's total seconds, in the order of the
ports given.

usage: listing_client.py N plain|tls LIST|NLST DIR EXPECTED USER:PASSWORD@PORT..."""

import sys
import time

from common import Control, tls_context


def listing(c, command, name):
    raw = c.data()
    c.send("%s %s" % (command, name))
    chunks = []
    with c.secure(raw) as d:
        while True:
            chunk = d.recv(262144)
            if not chunk:
                break
            chunks.append(chunk)
    c.reply(150)
    c.reply(226)
    return b"".join(chunks)


def entries(text, command):
    count = 0
    for line in text.split(b"\n"):
        line = line.rstrip(b"\r")
        if not line or (command == "LIST" and line.startswith(b"total ")):
            continue
        last = line.rsplit(b"/", 1)[-1] if command == "NLST" else line.rsplit(b" ", 1)[-1]
        if last in (b".", b".."):
            continue
        count += 1
    return count


def main():
    count, mode, command, name, expected = (int(sys.argv[1]), sys.argv[2], sys.argv[3],
                                            sys.argv[4], int(sys.argv[5]))
    tls = tls_context() if mode == "tls" else None
    servers = []
    for spec in sys.argv[6:]:
        login, port = spec.rsplit("@", 1)
        user, password = login.split(":", 1)
        servers.append((port, Control(int(port), user, password, tls)))
    for port, c in servers:             # warm the caches; check the count once more
        got = entries(listing(c, command, name), command)
        if got != expected:
            raise RuntimeError("%s %s on port %s: %d entries, not %d"
                               % (command, name, port, got, expected))
    totals = [0.0] * len(servers)
    for n in range(count):
        for k in range(len(servers)):
            i = (n + k) % len(servers)
            port, c = servers[i]
            start = time.perf_counter()
            text = listing(c, command, name)
            totals[i] += time.perf_counter() - start
            got = entries(text, command)
            if got != expected:
                raise RuntimeError("%s %s on port %s: %d entries, not %d"
                                   % (command, name, port, got, expected))
    for _, c in servers:
        c.quit()
    print(" ".join("%.3f" % t for t in totals))


if __name__ == "__main__":
    main()

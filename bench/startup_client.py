"""Times N control connections: connect, read the 220 greeting, send QUIT,
read the reply and wait for the close. Prints the total in seconds. Given a
more ports, the sessions go to the servers in turn, one at a time, and a
total for each is printed: a machine that slows down part-way weighs on all
alike. Bounded: N connections to each loopback port, 10 s per call."""

import sys
import time

from common import connect, expect


def one_session(port):
    with connect(port) as sock:
        buf = expect(sock, b"", 220, "greeting")
        sock.sendall(b"QUIT\r\n")
        expect(sock, buf, 221, "QUIT")
        while sock.recv(4096):
            pass


def main():
    count = int(sys.argv[2])
    ports = [int(sys.argv[1])] + [int(p) for p in sys.argv[3:]]
    for port in ports:
        for _ in range(5):              # warm the page cache and the resolver
            one_session(port)
    totals = [0.0] * len(ports)
    for _ in range(count):
        for i, port in enumerate(ports):
            start = time.perf_counter()
            one_session(port)
            totals[i] += time.perf_counter() - start
    print(" ".join("%.3f" % t for t in totals))


if __name__ == "__main__":
    main()

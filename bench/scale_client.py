"""Times the same operation on several servers, one after the other in turn,
so that every server meets the same load. Modes:
  login N     connect, 220, USER, 331, PASS, 230, QUIT, 221, close
  connect N   connect, 220, QUIT, 221, close
  refused N   connect from 127.0.0.2, which no user file admits: the
              server closes without a greeting
  who N       SITE WHO on one logged-in connection per server
  stor N      PASV and STOR of a new name (64 bytes) on one logged-in
              connection per server
  dele N      the same, then DELE of the file; on standard error, per
              server, the median and slowest STOR and DELE (from the
              command to its final reply) and how many took over 50 ms
  mkd N       MKD of a new folder on one logged-in connection per server
Arguments: the mode, N, the user and password, then the ports. Prints the
total seconds of each server on one line, in the order of the ports.
Bounded: N operations per server, 10 s per call."""

import socket
import sys
import time

from common import connect, expect, logged_in, read_reply


def login(port, user, password):
    with connect(port) as sock:
        buf = expect(sock, b"", 220, "greeting")
        sock.sendall(b"USER %s\r\n" % user.encode())
        buf = expect(sock, buf, 331, "USER")
        sock.sendall(b"PASS %s\r\n" % password.encode())
        buf = expect(sock, buf, 230, "PASS")
        sock.sendall(b"QUIT\r\n")
        expect(sock, buf, 221, "QUIT")


def greeting(port, _user, _password):
    with connect(port) as sock:
        buf = expect(sock, b"", 220, "greeting")
        sock.sendall(b"QUIT\r\n")
        expect(sock, buf, 221, "QUIT")


def refused(port, _user, _password):
    with socket.create_connection(("127.0.0.1", port), timeout=10, source_address=("127.0.0.2", 0)) as sock:
        got = sock.recv(4096)
        if got:
            raise RuntimeError("refused client answered %r" % got)


class Session:
    def __init__(self, port, user, password):
        self.sock, self.buf = logged_in(port, user, password)
        self.count = 0
        self.times = {}                 # command word: seconds of each

    def timed(self, word, start):
        self.times.setdefault(word, []).append(time.perf_counter() - start)

    def cmd(self, line, code):
        start = time.perf_counter()
        self.sock.sendall(line.encode() + b"\r\n")
        self.buf = expect(self.sock, self.buf, code, line.split()[0])
        self.timed(line.split()[0], start)

    def who(self):
        self.cmd("SITE WHO", 200)

    def mkd(self):
        self.count += 1
        self.cmd("MKD scale-%d-%d" % (time.monotonic_ns(), self.count), 257)

    def dele(self):
        self.stor()
        self.cmd("DELE " + self.last.decode(), 250)

    def stor(self):
        self.sock.sendall(b"PASV\r\n")
        while True:
            end = self.buf.find(b"\n")
            if end >= 0:
                line, self.buf = self.buf[:end], self.buf[end + 1:]
                if line[:4] == b"227 ":
                    break
                if line[3:4] == b" ":
                    raise RuntimeError("PASV answered %r" % line)
                continue
            self.buf += self.sock.recv(4096)
        nums = line[line.index(b"(") + 1:line.index(b")")].split(b",")
        port = int(nums[4]) * 256 + int(nums[5])
        self.count += 1
        self.last = b"scale-%d-%d.bin" % (time.monotonic_ns(), self.count)
        with connect(port) as data:
            start = time.perf_counter()
            self.sock.sendall(b"STOR %s\r\n" % self.last)
            code, self.buf = read_reply(self.sock, self.buf)
            if code != 150:
                raise RuntimeError("STOR answered %d" % code)
            data.sendall(b"x" * 64)
        self.buf = expect(self.sock, self.buf, 226, "STOR end")
        self.timed("STOR", start)


def main():
    mode, count, user, password = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]
    ports = [int(p) for p in sys.argv[5:]]
    if mode in ("login", "connect", "refused"):
        session = {"login": login, "connect": greeting, "refused": refused}[mode]
        ops = [lambda p=p: session(p, user, password) for p in ports]
    else:
        sessions = [Session(p, user, password) for p in ports]
        ops = [getattr(s, mode) for s in sessions]
    for op in ops:                      # warm the page cache
        for _ in range(3):
            op()
    for s in sessions if mode == "dele" else []:
        s.times = {}
    totals = [0.0] * len(ops)
    for _ in range(count):
        for i, op in enumerate(ops):
            start = time.perf_counter()
            op()
            totals[i] += time.perf_counter() - start
    print(" ".join("%.4f" % t for t in totals))
    for port, s in zip(ports, sessions if mode == "dele" else []):
        for word in ("STOR", "DELE"):
            t = sorted(s.times[word])
            print("port %d %s: median %.2f ms, slowest %.2f ms, %d of %d over 50 ms"
                  % (port, word, 1000 * t[len(t) // 2], 1000 * t[-1], sum(x > 0.05 for x in t), len(t)),
                  file=sys.stderr)


if __name__ == "__main__":
    main()

"""What the benchmark clients share: the control connection to a server on
the loopback address and the reading of its replies."""

import re
import socket

TIMEOUT = 10                            # seconds, for every socket call
# Compiled once: the NOOP client reads ten thousand replies in its timed loop.
FINAL = re.compile(rb"(\d{3}) ")


def connect(port):
    return socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT)


def read_reply(sock, buf):
    """Reads up to the final line of one reply; returns (code, rest of buf)."""
    while True:
        end = buf.find(b"\n")
        if end < 0:
            chunk = sock.recv(4096)
            if not chunk:
                raise ConnectionError("closed before the reply ended: %r" % buf)
            buf += chunk
            continue
        line, buf = buf[:end], buf[end + 1:]
        m = FINAL.match(line)
        if m:
            return int(m.group(1)), buf


def expect(sock, buf, code, what):
    """read_reply, failing unless the reply carries code; returns the rest."""
    got, buf = read_reply(sock, buf)
    if got != code:
        raise RuntimeError("%s answered %d" % (what, got))
    return buf

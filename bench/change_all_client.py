"""Logs in and times one SITE CHANGE * line: from sending it until the final
line of its reply. Prints the seconds and that final line.

Usage: change_all_client.py PORT USER PASSWORD FIELD VALUE
Bounded: one connection to a loopback port; the reply may take 600 s."""

import sys
import time

from common import TIMEOUT, logged_in

port, user, password, field, value = int(sys.argv[1]), *sys.argv[2:6]
sock, buf = logged_in(port, user, password)

sock.settimeout(600)
start = time.perf_counter()
sock.sendall(b"SITE CHANGE * %s %s\r\n" % (field.encode(), value.encode()))
while b"\n200 " not in b"\n" + buf:
    chunk = sock.recv(65536)
    if not chunk:
        raise ConnectionError("closed before the reply ended: %r" % buf)
    buf += chunk
elapsed = time.perf_counter() - start
final = (b"\n" + buf).split(b"\n200 ", 1)[1].split(b"\r\n", 1)[0].decode()
sock.settimeout(TIMEOUT)
sock.sendall(b"QUIT\r\n")
sock.close()
print("%.3f %s" % (elapsed, final))

#!/usr/bin/env bash
# Connections held open against a reference server: BENCH_CONNECTIONS
# (default 200) control connections opened one after the other and left idle
# after the greeting, to qorvex and to vsftpd, each started per connection by
# systemd's socket activator in inetd mode. Prints, for each server, the
# resident memory per connection (VmRSS of every process serving it, summed:
# vsftpd serves each connection with two; RssAnon beside it) and the time to
# the greeting, each as minimum, median, 95th percentile and maximum over the
# connections; for qorvex also the time
# until the connection's slot shows in the online table and the time from the
# slot's start stamp (just before the site lock is asked for) until then.
# Ends with the per-connection VmRSS ratio qorvex/vsftpd of the same run.
# The build measured:
# BENCH_STATIC and BENCH_BUILD as in common.sh.
set -euo pipefail
# shellcheck source-path=SCRIPTDIR
. "$(dirname "$0")/common.sh"
count=${BENCH_CONNECTIONS:-200}
build=$bench_build
port_ours=${BENCH_PORT_QORVEX:-2135}
port_ref=${BENCH_PORT_VSFTPD:-2136}
ipc_key=0x51be0e00
slots=$((count + 10))

bench_prepare "$build" qorvex qvstrings
bench_site "$build" "$ipc_key"
# Room for every held connection; the first "max_users" line counts.
sed -i "s/^max_users .*/max_users $slots/" "$work/qorvex/qorvex.conf"
bench_start "$port_ours" "$work/qorvex.log" "$repo/$build/qorvex" -n 0 -I 0 -r "$work/qorvex/qorvex.conf"
ours_pid=${pids[-1]}
bench_start "$port_ref" "$work/vsftpd.log" /usr/sbin/vsftpd "$work/vsftpd.conf"
ref_pid=${pids[-1]}

echo "$count connections held open (greeting, then idle), opened one after the other"
bench_load
python3 bench/online_client.py "$port_ours" "$count" "$ours_pid" "$ipc_key" "$slots" > "$work/ours.json"
python3 bench/online_client.py "$port_ref" "$count" "$ref_pid" > "$work/ref.json"

python3 - "$work/ours.json" "$work/ref.json" <<'PY'
import json, statistics, sys

ours, ref = (json.load(open(p)) for p in sys.argv[1:3])

def q(values, p):
    v = sorted(values)
    return v[min(len(v) - 1, int(round(p * (len(v) - 1))))]

def line(label, values, unit, fmt="%.2f"):
    print(("  %-36s min " + fmt + ", median " + fmt + ", p95 " + fmt + ", max " + fmt + " %s")
          % (label, min(values), q(values, 0.5), q(values, 0.95), max(values), unit))

for name, r in (("qorvex", ours), ("vsftpd", ref)):
    print("%s: %d connections, %d processes" % (name, r["connections"], r["processes"]))
    line("VmRSS per connection", r["rss_kib"], "KiB", "%d")
    line("RssAnon per connection", r["anon_kib"], "KiB", "%d")
    line("connect to greeting", r["greeting_ms"], "ms")
    if r["slot_ms"]:
        line("connect to slot in the table", r["slot_ms"], "ms")
        line("start stamp to slot (lock + claim)", r["claim_us"], "us", "%d")
rss = statistics.mean(ours["rss_kib"]) / statistics.mean(ref["rss_kib"])
anon = statistics.mean(ours["anon_kib"]) / statistics.mean(ref["anon_kib"])
print("per-connection VmRSS ratio qorvex/vsftpd (means; all of each server's processes): %.2f" % rss)
print("per-connection RssAnon ratio qorvex/vsftpd (means): %.2f" % anon)
PY

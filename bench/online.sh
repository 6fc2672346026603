#!/usr/bin/env bash
# Connections held open against a reference server: BENCH_CONNECTIONS
# (default 200) control connections opened one after the other and left idle
# after the greeting, to qorvex and to vsftpd, each started per connection by
# systemd's socket activator in inetd mode. Prints, for each server, the
# resident memory per connection (VmRSS of every process serving it, summed;
# RssAnon beside it) and the time to the greeting; for qorvex also the time
# until the connection's slot shows in the online table and the time from the
# slot's start stamp (just before the site lock is asked for) until then.
# Ends with the per-connection VmRSS ratio qorvex/vsftpd of the same run.
# BENCH_BUILD names the build directory (default build).
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$(pwd)
count=${BENCH_CONNECTIONS:-200}
build=${BENCH_BUILD:-build}
port_ours=${BENCH_PORT_QORVEX:-2135}
port_ref=${BENCH_PORT_VSFTPD:-2136}
ipc_key=0x51be0e00
slots=$((count + 10))

if [ "$(id -u)" -ne 0 ]; then
    echo "bench: run as root: both servers change root per connection" >&2
    exit 1
fi

if ! dpkg-query -W -f='${Status}\n' vsftpd 2>/dev/null | grep -q '^install ok installed$'; then
    # The package starts a standalone server on port 21 unless told not to.
    made_policy=
    if [ ! -e /usr/sbin/policy-rc.d ]; then
        printf '#!/bin/sh\nexit 101\n' > /usr/sbin/policy-rc.d
        chmod +x /usr/sbin/policy-rc.d
        made_policy=1
    fi
    bash scripts/install-deps.sh vsftpd || { [ -n "$made_policy" ] && rm -f /usr/sbin/policy-rc.d; exit 1; }
    [ -n "$made_policy" ] && rm -f /usr/sbin/policy-rc.d
fi
bash scripts/install-deps.sh
command -v systemd-socket-activate >/dev/null || bash scripts/install-deps.sh systemd
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j"$(nproc)" --target qorvex qvstrings >/dev/null

work=$(mktemp -d /tmp/qorvex-bench.XXXXXX)
pids=()
cleanup() {
    local pid
    for pid in "${pids[@]}"; do
        kill "$pid" 2>/dev/null || true
    done
    wait 2>/dev/null || true
    ipcrm -S "$ipc_key" 2>/dev/null || true
    for k in 0 1 2; do
        ipcrm -M "$(printf 0x%x $((ipc_key + k)))" 2>/dev/null || true
    done
    rm -rf "$work"
}
trap cleanup EXIT

# shellcheck source=../scripts/site-layout.sh
. scripts/site-layout.sh
qorvex_site_layout "$work/qorvex" "$ipc_key" "qorvex[:space:]bench" "$build/qvstrings.bin"
# Room for every held connection; the first "max_users" line counts.
sed -i "s/^max_users .*/max_users $slots/" "$work/qorvex/qorvex.conf"

mkdir -p "$work/vsftpd-empty"
cat > "$work/vsftpd.conf" <<CONF
listen=NO
listen_ipv6=NO
anonymous_enable=NO
local_enable=YES
secure_chroot_dir=$work/vsftpd-empty
seccomp_sandbox=NO
CONF

start() {   # start PORT LOG COMMAND...
    local port=$1 log=$2
    shift 2
    systemd-socket-activate --inetd -a -l "127.0.0.1:$port" "$@" >"$log" 2>&1 </dev/null &
    pids+=($!)
    for _ in $(seq 100); do
        grep -q "Listening on" "$log" && return 0
        kill -0 "${pids[-1]}" 2>/dev/null || break
        sleep 0.05
    done
    echo "bench: no listener on port $port:" >&2
    cat "$log" >&2
    exit 1
}
start "$port_ours" "$work/qorvex.log" "$repo/$build/qorvex" -n 0 -I 0 -r "$work/qorvex/qorvex.conf"
ours_pid=${pids[-1]}
start "$port_ref" "$work/vsftpd.log" /usr/sbin/vsftpd "$work/vsftpd.conf"
ref_pid=${pids[-1]}

echo "$count connections held open (greeting, then idle), opened one after the other"
python3 bench/online_client.py "$port_ours" "$count" "$ours_pid" "$ipc_key" "$slots" > "$work/ours.json"
python3 bench/online_client.py "$port_ref" "$count" "$ref_pid" > "$work/ref.json"

python3 - "$work/ours.json" "$work/ref.json" <<'PY'
import json, statistics, sys

ours, ref = (json.load(open(p)) for p in sys.argv[1:3])

def q(values, p):
    v = sorted(values)
    return v[min(len(v) - 1, int(round(p * (len(v) - 1))))]

def line(label, values, unit, fmt="%.2f"):
    print(("  %-36s median " + fmt + " %s, p95 " + fmt + " %s, max " + fmt + " %s")
          % (label, q(values, 0.5), unit, q(values, 0.95), unit, max(values), unit))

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
print("per-connection VmRSS ratio qorvex/vsftpd (means): %.2f" % rss)
print("per-connection RssAnon ratio qorvex/vsftpd (means): %.2f" % anon)
PY

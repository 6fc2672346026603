#!/usr/bin/env bash
# Command round trips against a reference server: BENCH_COUNT (default 10000)
# NOOPs on one control connection before login, each answered before the next
# is sent, for qorvex and for vsftpd, each started per connection by systemd's
# socket activator in inetd mode. qorvex answers 200; vsftpd refuses every
# command but a few with 530 before login, after reading it all the same. Prints both times and the ratio
# qorvex/vsftpd for each of BENCH_ROUNDS rounds (default 3), then the median.
# BENCH_BUILD names the build directory (default build).
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$(pwd)
count=${BENCH_COUNT:-10000}
rounds=${BENCH_ROUNDS:-3}
build=${BENCH_BUILD:-build}
port_ours=${BENCH_PORT_QORVEX:-2133}
port_ref=${BENCH_PORT_VSFTPD:-2134}
ipc_key=0x51be0d00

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
# No ident query and no reverse lookup: the connection's start is not measured.
start "$port_ours" "$work/qorvex.log" "$repo/$build/qorvex" -r "$work/qorvex/qorvex.conf" -I 0 -n 0
start "$port_ref" "$work/vsftpd.log" /usr/sbin/vsftpd "$work/vsftpd.conf"

# Rounds alternate the two servers, so a machine that slows down part-way
# weighs on both; the median round's ratio is the result.
echo "NOOP round trips before login, $count on one connection"
ratios=()
for round in $(seq "$rounds"); do
    ours=$(python3 bench/noop_client.py "$port_ours" "$count" 200)
    ref=$(python3 bench/noop_client.py "$port_ref" "$count" 530)
    ratio=$(python3 -c "print('%.2f' % ($ours / $ref))")
    ratios+=("$ratio")
    echo "round $round: qorvex ${ours}s  vsftpd ${ref}s  ratio $ratio"
done
median=$(printf '%s\n' "${ratios[@]}" | sort -n | sed -n "$(( (rounds + 1) / 2 ))p")
echo "ratio qorvex/vsftpd (median of $rounds rounds): $median"

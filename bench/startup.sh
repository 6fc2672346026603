#!/usr/bin/env bash
# Connection start-up cost against a reference server: N times (BENCH_COUNT,
# default 500) connect, read the greeting, QUIT, wait for the close, one
# session at a time, alternating between qorvex and vsftpd, each started per connection by
# systemd's socket activator in inetd mode. Prints both totals and the ratio
# qorvex/vsftpd for each of BENCH_ROUNDS rounds (default 5), then the
# ratios' minimum, median and maximum. qorvex runs with its defaults, ident
# query and reverse lookup included. BENCH_BUILD names the build directory
# (default build-static, the fast build; see common.sh).
set -euo pipefail
# shellcheck source-path=SCRIPTDIR
. "$(dirname "$0")/common.sh"
count=${BENCH_COUNT:-500}
rounds=${BENCH_ROUNDS:-5}
build=${BENCH_BUILD:-build-static}
port_ours=${BENCH_PORT_QORVEX:-2131}
port_ref=${BENCH_PORT_VSFTPD:-2132}
ipc_key=0x51be0c00

bench_prepare "$build" qorvex qvstrings
bench_site "$build" "$ipc_key"
bench_start "$port_ours" "$work/qorvex.log" "$repo/$build/qorvex" -r "$work/qorvex/qorvex.conf"
bench_start "$port_ref" "$work/vsftpd.log" /usr/sbin/vsftpd "$work/vsftpd.conf"

measure() {   # sessions alternate between the two servers
    python3 bench/startup_client.py "$port_ours" "$count" "$port_ref"
}
echo "connect + greeting + QUIT, $count sessions a round, one client"
bench_rounds "$rounds" measure

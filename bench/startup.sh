#!/usr/bin/env bash
# Connection start-up cost against a reference server: N times (BENCH_COUNT,
# default 500) connect, read the greeting, QUIT, wait for the close, one
# session at a time, in turn on qorvex, vsftpd and Pure-FTPd, each started
# per connection by systemd's socket activator in inetd mode. Prints the
# three totals and the ratios qorvex/vsftpd and qorvex/pure-ftpd for each of
# BENCH_ROUNDS rounds (default 5), then the ratios' minimum, median and
# maximum. qorvex runs with its defaults, ident query and reverse lookup
# included; Pure-FTPd without name lookups (-H), as vsftpd. The build
# measured: BENCH_STATIC and BENCH_BUILD as in common.sh; BENCH_PORT_QORVEX,
# BENCH_PORT_VSFTPD, BENCH_PORT_PURE and BENCH_IPC_KEY move the servers.
set -euo pipefail
# shellcheck source-path=SCRIPTDIR
. "$(dirname "$0")/common.sh"
count=${BENCH_COUNT:-500}
rounds=${BENCH_ROUNDS:-5}
build=$bench_build
port_ours=${BENCH_PORT_QORVEX:-2131}
port_ref=${BENCH_PORT_VSFTPD:-2132}
port_pure=${BENCH_PORT_PURE:-2139}
ipc_key=${BENCH_IPC_KEY:-0x51be0c00}

bench_prepare "$build" qorvex qvstrings
bench_site "$build" "$ipc_key"
bench_start "$port_ours" "$work/qorvex.log" "$repo/$build/qorvex" -r "$work/qorvex/qorvex.conf"
bench_start "$port_ref" "$work/vsftpd.log" /usr/sbin/vsftpd "$work/vsftpd.conf"
# -E no anonymous login, -A chroot everyone, -H no name lookups.
bench_start "$port_pure" "$work/pure.log" "$pure_dir/usr/sbin/pure-ftpd" -E -A -H

measure() {   # sessions in turn on the three servers
    python3 bench/startup_client.py "$port_ours" "$count" "$port_ref" "$port_pure"
}
echo "connect + greeting + QUIT, $count sessions a round, one client"
bench_rounds "$rounds" measure qorvex vsftpd pure-ftpd

#!/usr/bin/env bash
# Command round trips against a reference server: BENCH_COUNT (default 10000)
# NOOPs on one control connection before login, each answered before the next
# is sent, for qorvex and for vsftpd, each started per connection by systemd's
# socket activator in inetd mode. qorvex answers 200; vsftpd refuses every
# command but a few with 530 before login, after reading it all the same. Prints both times and the ratio
# qorvex/vsftpd for each of BENCH_ROUNDS rounds (default 5), then the ratios'
# minimum, median and maximum. The build measured:
# BENCH_STATIC and BENCH_BUILD as in common.sh.
set -euo pipefail
# shellcheck source-path=SCRIPTDIR
. "$(dirname "$0")/common.sh"
count=${BENCH_COUNT:-10000}
rounds=${BENCH_ROUNDS:-5}
build=$bench_build
port_ours=${BENCH_PORT_QORVEX:-2133}
port_ref=${BENCH_PORT_VSFTPD:-2134}
ipc_key=0x51be0d00

bench_prepare "$build" qorvex qvstrings
bench_site "$build" "$ipc_key"
# No ident query and no reverse lookup: the connection's start is not measured.
bench_start "$port_ours" "$work/qorvex.log" "$repo/$build/qorvex" -r "$work/qorvex/qorvex.conf" -I 0 -n 0
bench_start "$port_ref" "$work/vsftpd.log" /usr/sbin/vsftpd "$work/vsftpd.conf"

measure() {   # one connection to each server, one after the other
    echo "$(python3 bench/noop_client.py "$port_ours" "$count" 200)" \
         "$(python3 bench/noop_client.py "$port_ref" "$count" 530)"
}
echo "NOOP round trips before login, $count on one connection"
bench_rounds "$rounds" measure

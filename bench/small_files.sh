#!/usr/bin/env bash
# Many small downloads against a reference server: BENCH_COUNT (default 1000)
# passive data connections of 1 KiB each on one control connection per
# server, qorvex against vsftpd, each started per connection by systemd's
# socket activator in inetd mode; the servers alternate every 50 downloads.
# Measured in clear and with AUTH TLS and PROT P (each data connection then
# has its own handshake, resuming the control connection's session). Prints
# both totals and the ratio qorvex/vsftpd for each of BENCH_ROUNDS rounds
# (default 5), then the ratios' minimum, median and maximum. The build measured:
# BENCH_STATIC and BENCH_BUILD as in common.sh. BENCH_MODES="plain" measures in clear only; BENCH_PORT_QORVEX,
# BENCH_PORT_VSFTPD and BENCH_IPC_KEY move the site away from another run
# of this bench on the same machine.
set -euo pipefail
# shellcheck source-path=SCRIPTDIR
. "$(dirname "$0")/common.sh"
count=${BENCH_COUNT:-1000}
rounds=${BENCH_ROUNDS:-5}
build=$bench_build
port_ours=${BENCH_PORT_QORVEX:-2143}
port_ref=${BENCH_PORT_VSFTPD:-2144}
ipc_key=${BENCH_IPC_KEY:-0x51be1100}

bench_prepare "$build" qorvex qvstrings
bench_site "$build" "$ipc_key"
bench_data_servers
head -c 1024 /dev/urandom > "$data/small"
bench_start "$port_ours" "$work/qorvex.log" "$repo/$build/qorvex" -n 0 -I 0 -r "$work/qorvex/qorvex.conf"
bench_start "$port_ref" "$work/vsftpd.log" /usr/sbin/vsftpd "$work/vsftpd.conf"

for mode in ${BENCH_MODES:-plain tls}; do
    measure() {
        python3 bench/small_files_client.py "$count" "$mode" small \
            "bench:bench@$port_ours" "anonymous:bench@$port_ref"
    }
    echo "== $count downloads of 1 KiB, one data connection each ($mode)"
    bench_rounds "$rounds" measure
done

#!/usr/bin/env bash
# TLS costs against a reference server.
# 1. Handshake cost per connection: BENCH_COUNT (default 200) times connect,
#    220, AUTH TLS, 234, client handshake, QUIT over TLS, 221, close, one
#    client at a time, for qorvex and for vsftpd (ssl_enable=YES, the same
#    certificate), each started per connection by systemd's socket activator
#    in inetd mode. Per connection: the whole session, and the stretch from
#    AUTH TLS to the end of the handshake (the server's reply, session set-up
#    and handshake). BENCH_ROUNDS rounds (default 3), median ratios.
# 2. What building the three TLS contexts costs each connection: qorvex builds
#    them at every start-up. A small program linked with the daemon's code
#    times tls_init() as the daemon runs it, once in a fresh process
#    (BENCH_PROCESSES of them, default 50), and again warm in one process.
# BENCH_TLS_MAX=1.2 holds both servers to TLS 1.2. BENCH_BUILD names the build
# directory (default build).
set -euo pipefail
# shellcheck source-path=SCRIPTDIR
. "$(dirname "$0")/common.sh"
count=${BENCH_COUNT:-200}
rounds=${BENCH_ROUNDS:-3}
processes=${BENCH_PROCESSES:-50}
build=${BENCH_BUILD:-build}
tls_max=${BENCH_TLS_MAX:-}
port_ours=${BENCH_PORT_QORVEX:-2135}
port_ref=${BENCH_PORT_VSFTPD:-2136}
ipc_key=0x51be0e00

bench_prepare "$build" qorvex qvstrings
bench_site "$build" "$ipc_key"
cert=$work/qorvex/root/ftpd.pem
cat >> "$work/vsftpd.conf" <<CONF
ssl_enable=YES
rsa_cert_file=$cert
rsa_private_key_file=$cert
ssl_request_cert=NO
# Its built-in TLS 1.2 cipher list is one suite modern clients no longer offer.
ssl_ciphers=HIGH
CONF
bench_start "$port_ours" "$work/qorvex.log" "$repo/$build/qorvex" -r "$work/qorvex/qorvex.conf"
bench_start "$port_ref" "$work/vsftpd.log" /usr/sbin/vsftpd "$work/vsftpd.conf"

run_client() {   # run_client PORT: prints the two totals, or nothing after a failure
    python3 bench/tls_client.py "$1" "$count" $tls_max 2>>"$work/agreed" && return 0
    echo "bench: client failed against port $1:" >&2
    cat "$work/agreed" >&2
    exit 1
}

per_ms() {   # per_ms TOTAL_SECONDS
    python3 -c "print('%.2f' % ($1 * 1000 / $count))"
}

# Rounds alternate the two servers, so a machine that slows down part-way
# weighs on both; the median round's ratio is the result.
echo "== 1. AUTH TLS sessions, $count a round, one client"
: > "$work/agreed"
ratios=()
hs_ratios=()
for round in $(seq "$rounds"); do
    read -r ours ours_hs <<<"$(run_client "$port_ours")"
    read -r ref ref_hs <<<"$(run_client "$port_ref")"
    [ -n "$ours_hs" ] && [ -n "$ref_hs" ] || exit 1
    ratio=$(bench_ratio "$ours" "$ref")
    hs_ratio=$(bench_ratio "$ours_hs" "$ref_hs")
    ratios+=("$ratio")
    hs_ratios+=("$hs_ratio")
    echo "round $round: whole session qorvex $(per_ms "$ours") ms" \
         "vsftpd $(per_ms "$ref") ms  ratio $ratio;" \
         "AUTH TLS to handshake done qorvex $(per_ms "$ours_hs") ms" \
         "vsftpd $(per_ms "$ref_hs") ms  ratio $hs_ratio"
done
sort -u "$work/agreed" | sed 's/^/agreed: /'
echo "ratio qorvex/vsftpd, medians of $rounds rounds: whole session $(bench_median "${ratios[@]}")," \
     "AUTH TLS to handshake done $(bench_median "${hs_ratios[@]}")"

echo "== 2. building the three TLS contexts (tls_init), as each connection's start-up does"
cat > "$work/tls_init_cost.cpp" <<'CPP'
// Times tls_init() the way start-up runs it: library set up, settings read,
// then the three contexts. The first call in a process is the one every
// connection pays; the warm calls show what is left once the library has
// loaded its algorithms.
#include "base/config.h"
#include "base/tls.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>

static double since(std::chrono::steady_clock::time_point t)
{
    return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t).count();
}

int main(int argc, char** argv)
{
    if (argc < 3)
        return 2;
    auto t = std::chrono::steady_clock::now();
    tls_preinit();
    double preinit = since(t);
    if (!readacl(argv[1]) || tls_set_config() != 0 || seed_PRNG() != 0)
        return 1;
    t = std::chrono::steady_clock::now();
    if (tls_init() != 0)
        return 1;
    double first = since(t);
    int warm_runs = atoi(argv[2]);
    double warm = 0;
    for (int i = 0; i < warm_runs; ++i) {
        tls_cleanup();
        if (tls_set_config() != 0)
            return 1;
        t = std::chrono::steady_clock::now();
        if (tls_init() != 0)
            return 1;
        warm += since(t);
    }
    printf("%.1f %.1f %.1f\n", preinit, first, warm_runs ? warm / warm_runs : 0.0);
    return 0;
}
CPP
g++ -std=c++20 -O2 -I src -I "$build/generated" -o "$work/tls_init_cost" "$work/tls_init_cost.cpp" \
    "$build/src/libqorvex_base.a" -lssl -lcrypto -lcrypt
for _ in $(seq "$processes"); do
    "$work/tls_init_cost" "$work/qorvex/qorvex.conf" 0
done > "$work/cold"
warm=$("$work/tls_init_cost" "$work/qorvex/qorvex.conf" 200 | awk '{print $3}')
read -r preinit first <<<"$(awk '{p += $1; f += $2} END {printf "%.1f %.1f", p / NR, f / NR}' "$work/cold")"
plain=$(python3 bench/startup_client.py "$port_ours" "$count")
plain_us=$(python3 -c "print('%.1f' % ($plain * 1e6 / $count))")
echo "tls_preinit: ${preinit} us; tls_init first call in a process: ${first} us" \
     "(mean of $processes processes); warm: ${warm} us"
echo "qorvex plain session (connect, 220, QUIT; $count sessions): ${plain_us} us;" \
     "tls_init is $(python3 -c "print('%.0f' % (100 * $first / $plain_us))")% of it," \
     "with tls_preinit $(python3 -c "print('%.0f' % (100 * ($first + $preinit) / $plain_us))")%"

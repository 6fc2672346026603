#!/usr/bin/env bash
# TLS costs against the reference servers.
# 1. Handshake cost per connection: BENCH_COUNT (default 200) times connect,
#    220, AUTH TLS, 234, client handshake, QUIT over TLS, 221, close, one
#    session at a time, in turn on qorvex, vsftpd (ssl_enable=YES) and
#    Pure-FTPd (-Y 1), all with the same certificate, each started per
#    connection by systemd's socket activator in inetd mode. Per connection:
#    the whole session, and the stretch from AUTH TLS to the end of the
#    handshake (the server's reply, session set-up and handshake).
#    BENCH_ROUNDS rounds (default 5); each ratio's minimum, median and
#    maximum over the rounds.
# 2. What start-up's TLS steps cost each connection: a small program linked
#    with the daemon's code runs them as start-up does (tls_preinit, then
#    tls_set_config, seed_PRNG and tls_init) in a fresh process, BENCH_PROCESSES
#    times (default 50), for a set-up never checked (the three contexts are
#    built) and for one checked before (none is).
# BENCH_TLS_MAX=1.2 holds the servers to TLS 1.2. The build measured:
# BENCH_STATIC and BENCH_BUILD as in common.sh; BENCH_PORT_QORVEX,
# BENCH_PORT_VSFTPD, BENCH_PORT_PURE and BENCH_IPC_KEY move the servers.
set -euo pipefail
# shellcheck source-path=SCRIPTDIR
. "$(dirname "$0")/common.sh"
count=${BENCH_COUNT:-200}
rounds=${BENCH_ROUNDS:-5}
processes=${BENCH_PROCESSES:-50}
build=$bench_build
tls_max=${BENCH_TLS_MAX:-}
port_ours=${BENCH_PORT_QORVEX:-2135}
port_ref=${BENCH_PORT_VSFTPD:-2136}
port_pure=${BENCH_PORT_PURE:-2140}
ipc_key=${BENCH_IPC_KEY:-0x51be0e00}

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
# -E no anonymous login, -A chroot everyone, -H no name lookups, -Y 1 TLS allowed.
bench_start "$port_pure" "$work/pure.log" "$pure_dir/usr/sbin/pure-ftpd" -E -A -H -Y 1 -2 "$cert"

run_client() {   # sessions in turn on the servers: six totals, or nothing after a failure
    python3 bench/tls_client.py "$port_ours" "$count" "${tls_max:-any}" "$port_ref" "$port_pure" \
        2>>"$work/agreed" && return 0
    echo "bench: client failed:" >&2
    cat "$work/agreed" >&2
    exit 1
}

per_ms() {   # per_ms TOTAL_SECONDS
    python3 -c "print('%.2f' % ($1 * 1000 / $count))"
}

echo "== 1. AUTH TLS sessions, $count a round, one client"
bench_load
: > "$work/agreed"
peers=(vsftpd pure-ftpd)
declare -A ratios=()   # "PEER whole" and "PEER handshake": the rounds' ratios
for round in $(seq "$rounds"); do
    read -r -a t <<<"$(run_client)"
    [ ${#t[@]} -eq 6 ] || exit 1
    line="round $round: qorvex $(per_ms "${t[0]}") ms (AUTH TLS to done $(per_ms "${t[1]}") ms)"
    for i in 0 1; do
        whole=$(bench_ratio "${t[0]}" "${t[2 * i + 2]}")
        hs=$(bench_ratio "${t[1]}" "${t[2 * i + 3]}")
        ratios["${peers[i]} whole"]+=" $whole"
        ratios["${peers[i]} handshake"]+=" $hs"
        line+=";  ${peers[i]} $(per_ms "${t[2 * i + 2]}") ms ($(per_ms "${t[2 * i + 3]}") ms) ratios $whole ($hs)"
    done
    echo "$line"
done
sort -u "$work/agreed" | sed 's/^/agreed: /'
for peer in "${peers[@]}"; do
    # shellcheck disable=SC2086  # one word a ratio
    echo "ratio qorvex/$peer over $rounds rounds, whole session: $(bench_spread ${ratios["$peer whole"]})"
    # shellcheck disable=SC2086
    echo "ratio qorvex/$peer over $rounds rounds, AUTH TLS to handshake done: $(bench_spread ${ratios["$peer handshake"]})"
done
bench_load

echo "== 2. start-up's TLS steps, in a fresh process each"
cat > "$work/tls_start_cost.cpp" <<'CPP'
// Runs start-up's TLS steps as main() does, before the change of root, and
// prints their times in microseconds: the library's set-up, and the rest
// (settings and files, generator, contexts). A second argument names the
// folder of checked set-ups; without it the set-up is never taken as checked.
#include "base/config.h"
#include "base/tls.h"

#include <chrono>
#include <cstdio>

static double since(std::chrono::steady_clock::time_point t)
{
    return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t).count();
}

int main(int argc, char** argv)
{
    if (argc < 2)
        return 2;
    auto t = std::chrono::steady_clock::now();
    tls_preinit();
    double preinit = since(t);
    if (!readacl(argv[1]))
        return 1;
    t = std::chrono::steady_clock::now();
    if (tls_set_config(argc > 2 ? argv[2] : nullptr) != 0 || seed_PRNG() != 0 || tls_init() != 0)
        return 1;
    printf("%.1f %.1f\n", preinit, since(t));
    return 0;
}
CPP
# Linked as the daemon is.
case $bench_static in
    OFF) libs=(-lssl -lcrypto -lcrypt) ;;
    LIBS) libs=(-Wl,-Bstatic -lssl -lcrypto -lcrypt -Wl,-Bdynamic -static-libstdc++ -static-libgcc -pthread -ldl) ;;
    *) libs=(-static-pie -lssl -lcrypto -lcrypt -pthread) ;;
esac
g++ -std=c++20 -O2 -fPIE -I src -I "$build/generated" -o "$work/tls_start_cost" "$work/tls_start_cost.cpp" \
    "$build/src/libqorvex_base.a" "$build/src/libqorvex_conversions.a" "${libs[@]}"
checked=$work/checked
"$work/tls_start_cost" "$work/qorvex/qorvex.conf" "$checked" >/dev/null   # checks and remembers the set-up
for _ in $(seq "$processes"); do
    "$work/tls_start_cost" "$work/qorvex/qorvex.conf"
done > "$work/unchecked"
for _ in $(seq "$processes"); do
    "$work/tls_start_cost" "$work/qorvex/qorvex.conf" "$checked"
done > "$work/checked.txt"
mean() {   # mean FILE COLUMN
    awk -v c="$2" '{ s += $c } END { printf "%.1f", s / NR }' "$1"
}
plain=$(python3 bench/startup_client.py "$port_ours" "$count")
plain_us=$(python3 -c "print('%.1f' % ($plain * 1e6 / $count))")
echo "means of $processes processes: library set-up (tls_preinit) $(mean "$work/unchecked" 1) us;" \
     "the other steps $(mean "$work/unchecked" 2) us for a set-up never checked," \
     "$(mean "$work/checked.txt" 2) us for one checked before"
echo "qorvex plain session (connect, 220, QUIT; $count sessions): ${plain_us} us"

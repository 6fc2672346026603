# shellcheck shell=bash
# Sourced by the benchmarks in this folder: what every comparison with the
# reference server needs before and after it measures. Leaves the shell in the
# repository's top folder, with its path in $repo.

cd "$(dirname "${BASH_SOURCE[0]}")/.." || exit 1
# shellcheck disable=SC2034  # read by the scripts that source this file
repo=$(pwd)

# The build measured: the one the README installs and the demo runs (./build,
# every library shared), unless BENCH_STATIC names another link mode
# (QORVEX_STATIC: LIBS in ./build-libs, ALL in ./build-all) or BENCH_BUILD
# another folder.
bench_static=${BENCH_STATIC:-OFF}
case $bench_static in
    OFF) bench_build=build ;;
    LIBS) bench_build="build-libs" ;;
    ALL) bench_build="build-all" ;;
    *) echo "bench: BENCH_STATIC is OFF, LIBS or ALL, not $bench_static" >&2; exit 1 ;;
esac
# shellcheck disable=SC2034  # read by the scripts that source this file
bench_build=${BENCH_BUILD:-$bench_build}

# Where Pure-FTPd's package is unpacked.
pure_dir=/var/cache/qorvex-bench/pure-ftpd

# bench_require_root: ends the benchmark unless it runs as root, as the
# servers change root per connection.
bench_require_root() {
    if [ "$(id -u)" -ne 0 ]; then
        echo "bench: run as root: the servers change root per connection" >&2
        exit 1
    fi
}

# bench_build_ours BUILD [CMAKE OPTION...]: for a benchmark of qorvex alone,
# the socket activator installed and qorvex and qvstrings built in BUILD
# with the options given.
bench_build_ours() {
    local build=$1
    shift
    command -v systemd-socket-activate >/dev/null || bash scripts/install-deps.sh systemd
    cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
    cmake --build "$build" -j"$(nproc)" --target qorvex qvstrings >/dev/null
}

# bench_prepare BUILD [TARGET...]: the reference servers installed, qorvex built in
# BUILD (the named targets, or all of them) in the link mode $bench_static.
bench_prepare() {
    local build=$1
    shift
    bench_require_root

    if ! dpkg-query -W -f='${Status}\n' vsftpd 2>/dev/null | grep -q '^install ok installed$'; then
        # The package starts a standalone server on port 21 unless told not to.
        local made_policy=
        if [ ! -e /usr/sbin/policy-rc.d ]; then
            printf '#!/bin/sh\nexit 101\n' > /usr/sbin/policy-rc.d
            chmod +x /usr/sbin/policy-rc.d
            made_policy=1
        fi
        bash scripts/install-deps.sh vsftpd || { [ -n "$made_policy" ] && rm -f /usr/sbin/policy-rc.d; exit 1; }
        [ -n "$made_policy" ] && rm -f /usr/sbin/policy-rc.d
    fi
    # vsftpd's anonymous login needs a system account with a home, and
    # the bench gives both reference servers' logins one of its own.
    if ! getent passwd qvbench >/dev/null; then
        mkdir -p "${pure_dir%/*}/home"
        useradd --system --home-dir "${pure_dir%/*}/home" --shell /usr/sbin/nologin \
            --user-group qvbench
    fi
    # The two servers' packages conflict (one FTP server a system), so
    # Pure-FTPd's package is unpacked beside, not installed; its libraries are.
    if [ ! -x "$pure_dir/usr/sbin/pure-ftpd" ]; then
        bash scripts/install-deps.sh libcap2 libcrypt1 libpam0g libsodium23 libssl3
        local tmp
        tmp=$(mktemp -d)
        (cd "$tmp" && apt-get download -q pure-ftpd >/dev/null 2>&1) ||
            { apt-get update -q >/dev/null && (cd "$tmp" && apt-get download -q pure-ftpd >/dev/null); } ||
            { echo "bench: cannot fetch the pure-ftpd package" >&2; rm -rf "$tmp"; exit 1; }
        rm -rf "$pure_dir"
        mkdir -p "$pure_dir"
        dpkg-deb -x "$tmp"/pure-ftpd_*.deb "$pure_dir"
        rm -rf "$tmp"
    fi
    bash scripts/install-deps.sh
    command -v systemd-socket-activate >/dev/null || bash scripts/install-deps.sh systemd

    local targets=()
    [ $# -eq 0 ] || targets=(--target "$@")
    cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DQORVEX_STATIC="$bench_static" >/dev/null
    cmake --build "$build" -j"$(nproc)" "${targets[@]}" >/dev/null
}

bench_cleanup() {
    local pid
    for pid in "${pids[@]}"; do
        kill "$pid" 2>/dev/null || true
    done
    wait 2>/dev/null || true
    qorvex_remove_ipc "$bench_ipc_key"
    rm -rf "$work"
}

# bench_site BUILD IPC_KEY: a scratch folder in $work; in it our site
# (qorvex/qorvex.conf, qorvex/root) with the site strings from BUILD and its
# shared memory at IPC_KEY, and vsftpd.conf for a server run per connection,
# which callers may add lines to. At exit the servers that bench_start ran
# (pids in $pids) are ended, the site's IPC objects removed and $work too.
bench_site() {
    local build=$1
    bench_ipc_key=$2
    # shellcheck source=scripts/site-layout.sh
    . scripts/site-layout.sh
    work=$(mktemp -d /tmp/qorvex-bench.XXXXXX)
    pids=()
    trap bench_cleanup EXIT

    qorvex_site_layout "$work/qorvex" "$bench_ipc_key" "qorvex[:space:]bench" "$build/qvstrings.bin"

    mkdir -p "$work/vsftpd-empty"
    cat > "$work/vsftpd.conf" <<CONF
listen=NO
listen_ipv6=NO
anonymous_enable=NO
local_enable=YES
secure_chroot_dir=$work/vsftpd-empty
seccomp_sandbox=NO
CONF
}

# bench_start PORT LOG COMMAND...: COMMAND run for each connection to
# 127.0.0.1:PORT, returning once the activator listens; its pid is ${pids[-1]}.
bench_start() {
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

# bench_ratio A B: A/B to two decimals.
bench_ratio() {
    python3 -c "print('%.2f' % ($1 / $2))"
}

bench_median() {
    printf '%s\n' "$@" | sort -n | sed -n "$(( ($# + 1) / 2 ))p"
}

# bench_spread VALUE...: "min A, median B, max C".
bench_spread() {
    local sorted
    sorted=$(printf '%s\n' "$@" | sort -n)
    echo "min $(head -1 <<<"$sorted"), median $(bench_median "$@"), max $(tail -1 <<<"$sorted")"
}

# bench_load: what else the machine was doing, for the record of a run.
bench_load() {
    echo "load average: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) processors"
}

# bench_rounds ROUNDS MEASURE [FIRST PEER...]: ROUNDS times MEASURE, which
# prints the seconds of FIRST (default qorvex) and of each PEER (default
# vsftpd) in one round, interleaved as finely as the measurement allows; a
# line a round, then for each peer the spread of the rounds' ratios
# FIRST/PEER, the median being the result.
bench_rounds() {
    local rounds=$1 measure=$2 first=${3:-qorvex} round i line
    local peers=("${@:4}")
    [ ${#peers[@]} -gt 0 ] || peers=(vsftpd)
    local secs=() ratios=()   # ratios: "PEER-INDEX RATIO" a round and peer
    bench_load
    for round in $(seq "$rounds"); do
        read -r -a secs <<<"$("$measure")"
        [ ${#secs[@]} -eq $(( ${#peers[@]} + 1 )) ] || exit 1
        line="round $round: $first ${secs[0]}s"
        for i in "${!peers[@]}"; do
            ratios+=("$i $(bench_ratio "${secs[0]}" "${secs[i + 1]}")")
            line+="  ${peers[i]} ${secs[i + 1]}s ratio ${ratios[-1]#* }"
        done
        echo "$line"
    done
    for i in "${!peers[@]}"; do
        # shellcheck disable=SC2046  # one word a ratio
        echo "ratio $first/${peers[i]} over $rounds rounds:" \
             "$(bench_spread $(printf '%s\n' "${ratios[@]}" | awk -v i="$i" '$1 == i { print $2 }'))"
    done
    bench_load
}

# vsftpd's anonymous login (so that no system account is needed) over ROOT,
# accepting AUTH TLS with the certificate $cert.
bench_vsftpd_anonymous() {
    sed -i 's/^anonymous_enable=NO$/anonymous_enable=YES/; s/^local_enable=YES$/local_enable=NO/' \
        "$work/vsftpd.conf"
    cat >> "$work/vsftpd.conf" <<CONF
anon_root=$1
ftp_username=qvbench
ssl_enable=YES
allow_anon_ssl=YES
force_anon_logins_ssl=NO
force_anon_data_ssl=NO
rsa_cert_file=$cert
rsa_private_key_file=$cert
ssl_request_cert=NO
ssl_ciphers=HIGH
CONF
}

# bench_data_servers: after bench_site, logins that move data on all three
# servers over one folder, $data (qorvex's /site): qorvex's user "bench" (any
# password, no credit limit), vsftpd's anonymous login and Pure-FTPd's user
# "bench" (password "bench"), each chrooted there. Uploads go to
# $data/up/<server>, one folder each, writable by that server's login.
# $pure_cmd is the Pure-FTPd command for bench_start (plain and explicit TLS
# with the bench certificate); $cert is that certificate.
bench_data_servers() {
    local root=$work/qorvex/root
    data=$root/site
    cert=$root/ftpd.pem
    mkdir -p "$data/up/qorvex" "$data/up/vsftpd" "$data/up/pure"
    echo "bench:*:100:300:0:/site:/bin/false" >> "$root/etc/passwd"
    printf 'GROUP local 0\nIP *@127.0.0.1\nRATIO 0\n' > "$root/ftp-data/users/bench"
    printf '%s\n' "download /site/* *" "upload /site/* *" "overwrite /site/* *" \
        >> "$work/qorvex/qorvex.conf"
    chown 100:300 "$data/up/qorvex"
    chown qvbench:qvbench "$data/up/vsftpd" "$data/up/pure"

    # vsftpd refuses a root its login can write, hence the separate upload folder.
    bench_vsftpd_anonymous "$data"
    cat >> "$work/vsftpd.conf" <<CONF
no_anon_password=YES
write_enable=YES
anon_upload_enable=YES
anon_umask=022
require_ssl_reuse=NO
CONF

    printf 'bench\nbench\n' | "$pure_dir/usr/bin/pure-pw" useradd bench -u qvbench -g qvbench -d "$data" \
        -f "$work/pure.passwd" -F "$work/pure.pdb" -m >/dev/null
    # -E no anonymous, -A chroot everyone, -H no name lookups, -Y 1 TLS allowed.
    pure_cmd=("$pure_dir/usr/sbin/pure-ftpd" -l "puredb:$work/pure.pdb" -E -A -H -Y 1 -2 "$cert")
}

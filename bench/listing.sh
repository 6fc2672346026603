#!/usr/bin/env bash
# Listings of a big directory against two reference servers: LIST (the long
# format) and NLST of a folder of BENCH_ENTRIES (default 10,000) entries, one
# in twenty a directory, owned by a few distinct users and groups, on one
# control connection per server: qorvex against vsftpd and Pure-FTPd, each
# started per connection by systemd's socket activator in inetd mode, taking
# turns listing by listing. Measured in clear and with AUTH TLS and PROT P.
# qorvex's site names the owners in its passwd and group files, so its long
# format shows names (one lookup per distinct id, checked below); the peers
# list as they do by default, which here is numeric ids. Pure-FTPd stops a listing at 10,000 entries unless told
# otherwise, so it runs with -L 20000:5 (files:depth); every listing of
# every server is counted and must name all the entries. A round is
# BENCH_COUNT (default 20) listings per server of each of the four kinds
# (LIST plain, LIST tls, NLST plain, NLST tls); each prints the three
# totals and the ratio of qorvex to the faster peer, and after
# BENCH_ROUNDS rounds (default 5) the ratios' minimum, median and maximum
# per kind. The build measured:
# BENCH_STATIC and BENCH_BUILD as in common.sh.
set -euo pipefail
# shellcheck source-path=SCRIPTDIR
. "$(dirname "$0")/common.sh"
entries=${BENCH_ENTRIES:-10000}
count=${BENCH_COUNT:-20}
rounds=${BENCH_ROUNDS:-5}
build=$bench_build
port_ours=${BENCH_PORT_QORVEX:-2150}
port_vsftpd=${BENCH_PORT_VSFTPD:-2151}
port_pure=${BENCH_PORT_PURE:-2152}
ipc_key=0x51be1200

bench_prepare "$build" qorvex qvstrings
bench_site "$build" "$ipc_key"
bench_data_servers

# Owners 1001-1005 and groups 2100, 2200 and 2300, named as a site would
# name them. The site counts downloads in the last two digits of a file's
# group id (file_dl_count, on by default), so the files' group ids carry a
# count and the long format names the hundred.
root=$work/qorvex/root
for u in 1 2 3 4 5; do
    echo "owner$u:!:100$u:2$(( (u - 1) % 3 + 1 ))00:0:/site:/bin/false" >> "$root/etc/passwd"
done
for g in 1 2 3; do
    echo "crew$g:Crew $g:2${g}00:0" >> "$root/etc/group"
done
python3 - "$data/list" "$entries" <<'PY'
import os, sys, time
top, n = sys.argv[1], int(sys.argv[2])
os.mkdir(top)
now = time.time()
suffixes = [".rar", ".r00", ".nfo", ".sfv", ".mp3", ".flac", ".jpg", ".mkv"]
for i in range(n):
    path = os.path.join(top, "entry-%05d%s" % (i, "" if i % 20 == 0 else suffixes[i % 8]))
    if i % 20 == 0:
        os.mkdir(path)
    else:
        with open(path, "wb") as f:
            f.truncate(i * 7919 % 50000000)      # sparse: sizes up to 48 MiB
    # Two years back, so both the time and the year column are printed.
    when = now - (i * 6311 % (2 * 365 * 86400))
    os.utime(path, (when, when))
    os.chown(path, 1001 + i % 5, 2100 + i % 3 * 100 + i % 7)
PY

bench_start "$port_ours" "$work/qorvex.log" "$repo/$build/qorvex" -n 0 -I 0 -r "$work/qorvex/qorvex.conf"
bench_start "$port_vsftpd" "$work/vsftpd.log" /usr/sbin/vsftpd "$work/vsftpd.conf"
bench_start "$port_pure" "$work/pure.log" "${pure_cmd[@]}" -L 20000:5

# The long format measured is the full one: owners and groups by name.
python3 - "$port_ours" <<'PY'
import sys
sys.path.insert(0, "bench")
from common import Control
from listing_client import listing
c = Control(int(sys.argv[1]), "bench", "bench")
lines = [l.split() for l in listing(c, "LIST", "list").decode().splitlines() if not l.startswith("total ")]
c.quit()
unnamed = [l for l in lines if l[2] not in ("owner1", "owner2", "owner3", "owner4", "owner5")
           or l[3] not in ("crew1", "crew2", "crew3")]
if unnamed:
    sys.exit("qorvex lists owners without names: %s" % " ".join(unnamed[0]))
PY

kinds=("LIST plain" "LIST tls" "NLST plain" "NLST tls")
declare -A ratios
echo "== $count listings per server of $entries entries, a round per line and kind"
bench_load
for round in $(seq "$rounds"); do
    for kind in "${kinds[@]}"; do
        read -r command mode <<<"$kind"
        read -r ours vsftpd pure <<<"$(python3 bench/listing_client.py "$count" "$mode" "$command" \
            list "$entries" "bench:bench@$port_ours" "anonymous:bench@$port_vsftpd" \
            "bench:bench@$port_pure")"
        [ -n "$pure" ] || exit 1
        faster=$(python3 -c "print(min($vsftpd, $pure))")
        ratio=$(bench_ratio "$ours" "$faster")
        ratios[$kind]+=" $ratio"
        printf 'round %d %-10s qorvex %6.3fs  vsftpd %6.3fs  pure-ftpd %6.3fs  ratio %s\n' \
            "$round" "$kind" "$ours" "$vsftpd" "$pure" "$ratio"
    done
done
for kind in "${kinds[@]}"; do
    # shellcheck disable=SC2086  # the ratios are words
    echo "ratio qorvex/faster peer, $kind, over $rounds rounds: $(bench_spread ${ratios[$kind]})"
done
bench_load

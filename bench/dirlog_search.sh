#!/usr/bin/env bash
# SITE SEARCH and SITE NEW over a directory database of BENCH_RECORDS
# (default 100000) records: SEARCH reads every record forwards, NEW under a
# directory that holds only the oldest ten reads every record backwards. Each
# is timed on one logged-in connection and set against `cat` of the same file
# in the same round; prints the three times and both ratios for each of
# BENCH_ROUNDS rounds (default 5), then the ratios' spread. The goal is a
# ratio within 5. The build measured: BENCH_STATIC and BENCH_BUILD
# as in common.sh.
set -euo pipefail
# shellcheck source-path=SCRIPTDIR
. "$(dirname "$0")/common.sh"
records=${BENCH_RECORDS:-100000}
rounds=${BENCH_ROUNDS:-5}
build=$bench_build
port=${BENCH_PORT_QORVEX:-2137}
ipc_key=0x51be0f00

bench_require_root
if [ ! -x "$build/qorvex" ] || [ ! -s "$build/qvstrings.bin" ]; then
    echo "bench: build qorvex and qvstrings in $build first" >&2
    exit 1
fi

bench_site "$build" "$ipc_key"
root=$work/qorvex/root
mkdir -p "$root/site/old"
echo "bench:*:100:300:0:/site:/bin/false" >> "$root/etc/passwd"
printf 'GROUP local 0\nIP *@127.0.0.1\n' > "$root/ftp-data/users/bench"
echo "-dirs *" >> "$work/qorvex/qorvex.conf"
printf '%%[%%d]c %%[%%s]ND %%[%%s]Ns\n' > "$root/ftp-data/text/new.body"
python3 bench/dirlog_search_client.py write "$root/ftp-data/logs/dirlog" "$records"
bench_start "$port" "$work/qorvex.log" "$repo/$build/qorvex" -r "$work/qorvex/qorvex.conf" -I 0 -n 0

echo "SITE SEARCH and SITE NEW over $records records, against cat of the file"
bench_load
search_ratios=()
new_ratios=()
for round in $(seq "$rounds"); do
    read -r search new cat <<<"$(python3 bench/dirlog_search_client.py measure "$port" \
        "$root/ftp-data/logs/dirlog")"
    search_ratios+=("$(bench_ratio "$search" "$cat")")
    new_ratios+=("$(bench_ratio "$new" "$cat")")
    echo "round $round: search ${search}s  new ${new}s  cat ${cat}s" \
         " ratios ${search_ratios[-1]} ${new_ratios[-1]}"
done
echo "SEARCH/cat over $rounds rounds: $(bench_spread "${search_ratios[@]}")"
echo "NEW/cat over $rounds rounds: $(bench_spread "${new_ratios[@]}")"
bench_load

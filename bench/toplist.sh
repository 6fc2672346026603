#!/usr/bin/env bash
# A top list over many user files against reading the same files: the site
# gets BENCH_USERS user files (default 10000) with week uploads, and one
# logged-in connection asks SITE WKUP 10 in each of BENCH_ROUNDS rounds
# (default 5), each followed by cat over every user file. Prints both times
# and their ratio for each round, then the ratios' minimum, median and
# maximum (the goal is a median within 3). The build measured:
# BENCH_STATIC and BENCH_BUILD as in common.sh.
set -euo pipefail
# shellcheck source-path=SCRIPTDIR
. "$(dirname "$0")/common.sh"
users=${BENCH_USERS:-10000}
rounds=${BENCH_ROUNDS:-5}
build=$bench_build
port=${BENCH_PORT_QORVEX:-2141}
ipc_key=0x51be1000
password=bench-pass

bench_require_root
bench_build_ours "$build" -DQORVEX_STATIC="$bench_static"
bench_site "$build" "$ipc_key"

root=$work/qorvex/root
hash=$(python3 -c 'import hashlib, sys
salt = b"\x01\x02\x03\x04"
print("$" + salt.hex() + "$" + hashlib.pbkdf2_hmac("sha1", sys.argv[1].encode(), salt, 100, 20).hex())' "$password")
mkdir -p "$root/site/bench"
echo "bench:$hash:101:300:0:/site/bench:/bin/false" >> "$root/etc/passwd"
printf 'GROUP local 0\nIP *@127.0.0.1\n' > "$root/ftp-data/users/bench"
python3 - "$root/ftp-data/users" "$users" <<'PY'
import random, sys
users_dir, count = sys.argv[1], int(sys.argv[2])
rng = random.Random(1)
for i in range(count):
    with open("%s/u%05d" % (users_dir, i), "w") as f:
        f.write("USER bench user\nGROUP local 0\nTAGLINE user %d\n" % i)
        f.write("WKUP %d %d %d\n" % (rng.randrange(100), rng.randrange(1 << 30), rng.randrange(1, 10000)))
        f.write("ALLUP 1 1 1\nALLDN 1 1 1\nCREDITS 0\nRATIO 3\n")
PY
echo "-stats *" >> "$work/qorvex/qorvex.conf"

bench_start "$port" "$work/qorvex.log" "$repo/$build/qorvex" -n 0 -I 0 -r "$work/qorvex/qorvex.conf"

echo "SITE WKUP 10 over $users user files against cat of the same files"
bench_load
ratios=()
round=0
while read -r ours ref; do
    round=$((round + 1))
    ratio=$(bench_ratio "$ours" "$ref")
    ratios+=("$ratio")
    echo "round $round: top list ${ours}s  cat ${ref}s  ratio $ratio"
done < <(python3 bench/toplist_client.py "$port" bench "$password" "$root/ftp-data/users" "$rounds")
[ "${#ratios[@]}" -eq "$rounds" ] || { cat "$work/qorvex.log" >&2; exit 1; }
echo "ratio top list/cat over $rounds rounds: $(bench_spread "${ratios[@]}")"
bench_load

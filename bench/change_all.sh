#!/usr/bin/env bash
# SITE CHANGE * of one field (the tagline) over BENCH_USERS (default 10000)
# user files, against rewriting the same files with a shell loop (sed into a
# new file, then mv over the old one) in the same run. Each round times both
# and checks that every file is whole afterwards: as many lines as before and
# the new tagline. Prints the seconds of each, their ratio qorvex/shell per
# round, and the spread of the ratios over BENCH_ROUNDS (default 3) rounds.
# The build measured: BENCH_STATIC and BENCH_BUILD as in common.sh.
set -euo pipefail
# shellcheck source-path=SCRIPTDIR
. "$(dirname "$0")/common.sh"
users=${BENCH_USERS:-10000}
rounds=${BENCH_ROUNDS:-3}
build=$bench_build
port=${BENCH_PORT_QORVEX:-2137}
ipc_key=0x51be0f00

bench_require_root
command -v systemd-socket-activate >/dev/null || bash scripts/install-deps.sh systemd
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j2 --target qorvex qvstrings >/dev/null

bench_site "$build" "$ipc_key"
root=$work/qorvex/root
data=$root/ftp-data
password=benchpass
hash=$(python3 - "$password" <<'PY'
import hashlib, sys
salt = b"\x01\x02\x03\x04"
print("$%s$%s" % (salt.hex(), hashlib.pbkdf2_hmac("sha1", sys.argv[1].encode(), salt, 100, 20).hex()))
PY
)
echo "boss:$hash:100:300:0:/site:/bin/false" > "$root/etc/passwd"
printf 'FLAGS 1\nIP *@127.0.0.1\nGROUP local 0\n' > "$data/users/boss"
echo "-change *" >> "$work/qorvex/qorvex.conf"

# One user file as the daemon writes it, copied under every name.
template=$work/user.template
cat > "$template" <<'FILE'
USER bench user
GENERAL 0,0 -1 0 0
LOGINS 1 0 -1 -1
TIMEFRAME 0 0
FLAGS 3
TAGLINE start
DIR /
ADDED 0 boss
EXPIRES 0
CREDITS 0
RATIO 3
ALLUP 0 0 0
ALLDN 0 0 0
WKUP 0 0 0
WKDN 0 0 0
DAYUP 0 0 0
DAYDN 0 0 0
MONTHUP 0 0 0
MONTHDN 0 0 0
NUKE 0 0 0
TIME 0 0 0 0
GROUP local 0
IP *@10.0.0.1
FILE
lines=$(wc -l < "$template")
for i in $(seq -w 1 "$users"); do
    cp "$template" "$data/users/u$i"
done

bench_start "$port" "$work/qorvex.log" "$repo/$build/qorvex" -n 0 -I 0 -r "$work/qorvex/qorvex.conf"

# check_whole TAGLINE: every bench user file has all its lines and the tagline.
check_whole() {
    local bad
    bad=$(cd "$data/users" && awk -v want="TAGLINE $1" -v lines="$lines" '
        FNR == 1 && NR > 1 { if (n != lines || !seen) print prev; n = 0; seen = 0 }
        { n++; prev = FILENAME; if ($0 == want) seen = 1 }
        END { if (n != lines || !seen) print prev }' u* | head -3)
    if [ -n "$bad" ]; then
        echo "bench: files not whole after the change: $bad" >&2
        exit 1
    fi
}

echo "SITE CHANGE * tagline over $users user files against a shell loop rewriting them"
ratios=()
bench_load
for round in $(seq "$rounds"); do
    read -r ours final <<<"$(cd bench && python3 change_all_client.py "$port" boss "$password" tagline "q$round")"
    check_whole "q$round"
    start=$(date +%s.%N)
    (cd "$data/users" && for f in u*; do
        sed "s/^TAGLINE .*/TAGLINE s$round/" "$f" > "$f.new" && mv "$f.new" "$f"
    done)
    end=$(date +%s.%N)
    check_whole "s$round"
    shell=$(python3 -c "print('%.3f' % ($end - $start))")
    ratio=$(bench_ratio "$ours" "$shell")
    ratios+=("$ratio")
    echo "round $round: qorvex ${ours}s ($final)  shell ${shell}s  ratio $ratio"
done
echo "ratio qorvex/shell over $rounds rounds: $(bench_spread "${ratios[@]}")"
bench_load

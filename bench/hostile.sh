#!/usr/bin/env bash
# Hostile clients against qorvex built with AddressSanitizer and
# UndefinedBehaviorSanitizer (in build-asan, or BENCH_BUILD), started per
# connection by systemd's socket activator in inetd mode:
#   - a SIGHUP every half millisecond for BENCH_STORM_SECONDS (default 5)
#     against a session whose configuration has some thousand lines and
#     names itself as "reload_config", while the client sends commands that
#     walk it; no sanitizer report may appear;
#   - the same storm for BENCH_STORM_SECONDS against a logged-in session that
#     sends PWD, a SITE command, LIST and a RETR of 256 KiB, each transfer
#     over a passive data connection of its own; every download must be whole;
#   - BENCH_STALLED (default 50) clients that send commands without reading
#     a reply, so that their daemons wait in writes, and BENCH_NOOPERS
#     (default 10) that send NOOP every 50 seconds without logging in: every
#     daemon must be gone 5 seconds after the login limit (60 seconds from
#     the greeting; the run takes about 70).
# Prints what each part saw; exits 1 when a check fails. BENCH_PORT_QORVEX
# and BENCH_IPC_KEY move the site off the defaults.
set -euo pipefail
# shellcheck source-path=SCRIPTDIR
. "$(dirname "$0")/common.sh"
build=${BENCH_BUILD:-build-asan}
storm_seconds=${BENCH_STORM_SECONDS:-5}
stalled=${BENCH_STALLED:-50}
noopers=${BENCH_NOOPERS:-10}
port=${BENCH_PORT_QORVEX:-2137}
ipc_key=${BENCH_IPC_KEY:-0x51be0f80}
login_limit=60
noop_every=50
filler=3000

bench_require_root
bash scripts/install-deps.sh
bench_build_ours "$build" -DQORVEX_SANITIZE=ON

bench_site "$build" "$ipc_key"
conf=$work/qorvex/qorvex.conf
root=$work/qorvex/root
sed -i "s/^max_users .*/max_users $((stalled + noopers + 10))/" "$conf"
{
    echo "login_prompt hostile"
    for i in $(seq "$filler"); do echo "site_cmd W$i is WHO"; done
    # Read after the change of root: a copy of this file inside the site.
    echo "reload_config /etc/storm.conf"
} >> "$conf"
# The logged-in storm's account: any password (a lone "*"), downloads under
# /site, no credits needed.
echo "bench:*:100:300:0:/site:/bin/false" >> "$root/etc/passwd"
printf 'GROUP local 0\nIP *@127.0.0.1\nRATIO 0\n' > "$root/ftp-data/users/bench"
echo "download /site/* *" >> "$conf"
head -c 262144 /dev/urandom > "$root/site/hostile.bin"
cp "$conf" "$root/etc/storm.conf"

# Reports go to a folder whose path is the same outside the site root, where
# a daemon is before its change of root, and inside it, where it is after;
# anyone may write there, since a daemon past login has the user's ids. The
# leak check is left out: it needs /proc, which the site root lacks.
reports=$work/sanitizer
mkdir -p "$reports" "$root$reports"
chmod 1777 "$reports" "$root$reports"
export ASAN_OPTIONS=log_path=$reports/report:detect_leaks=0
export UBSAN_OPTIONS=log_path=$reports/report:print_stacktrace=1

# The activator gives its children only the variables named with -E.
bench_start "$port" "$work/qorvex.log" -E ASAN_OPTIONS -E UBSAN_OPTIONS \
    "$repo/$build/qorvex" -r "$conf" -I 0 -n 0 -d
activator=${pids[-1]}

status=0
python3 bench/hostile_client.py storm "$port" "$activator" "$storm_seconds" || status=1
python3 bench/hostile_client.py storm-in "$port" "$activator" "$storm_seconds" bench any \
    hostile.bin 262144 || status=1
python3 bench/hostile_client.py stall "$port" "$activator" "$login_limit" "$stalled" "$noopers" \
    "$noop_every" || status=1

# Read here, before the clean-up at exit removes $work. A report that found
# no folder goes to the daemon's standard error: the activator's log until
# the daemon moves it to /dev/null at start.
found=$(find "$reports" "$root$reports" -type f | sort)
if [ -n "$found" ]; then
    echo "sanitizer reports:"
    for r in $found; do cat "$r"; done
    status=1
elif grep -Eq "ERROR: AddressSanitizer|runtime error:" "$work/qorvex.log"; then
    echo "sanitizer reports in the activator's log:"
    cat "$work/qorvex.log"
    status=1
else
    echo "sanitizer: no reports"
fi
[ "$status" -eq 0 ] && echo "hostile: pass" || echo "hostile: FAIL"
exit "$status"

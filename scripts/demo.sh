#!/usr/bin/env bash
# Builds qorvex in ./build, as the README's install does; lays out a demo
# site in ./demo-site with qorvex-mksite (scripts/demo-site.sh: four
# accounts, two sections, upload and download areas) and serves it on
# 127.0.0.1 (port $QORVEX_DEMO_PORT, default 2121), with systemd's socket
# activator standing in for inetd. Run again for a fresh site.
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$(pwd)
port=${QORVEX_DEMO_PORT:-2121}
demo=$repo/demo-site
pidfile=$demo/qorvex.pid
ipc_key=0x51c0de00

if [ "$(id -u)" -ne 0 ]; then
    echo "demo: run as root: the daemon changes root into its site at every connection" >&2
    exit 1
fi

bash scripts/install-deps.sh
command -v systemd-socket-activate >/dev/null || bash scripts/install-deps.sh systemd
build=build
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j"$(nproc)" --target qorvex site_defaults

# A fresh site on every run: the old demo is stopped and its site removed.
if [ -s "$pidfile" ] && kill -0 "$(cat "$pidfile")" 2>/dev/null; then
    echo "demo: stopping the previous demo (pid $(cat "$pidfile"))"
    kill "$(cat "$pidfile")"
    sleep 0.5
fi
rm -rf "$demo"
bash scripts/demo-site.sh "$build/qorvex-mksite" "$demo" "$ipc_key"
# shellcheck source=/dev/null
. "$demo/accounts.sh"

log=$demo/activate.log
: > "$log"
nohup systemd-socket-activate --inetd -a -l "127.0.0.1:$port" \
    "$repo/$build/qorvex" -r "$demo/qorvex.conf" -l >"$log" 2>&1 </dev/null &
echo $! > "$pidfile"

for _ in $(seq 50); do
    grep -q "Listening on" "$log" && break
    if ! kill -0 "$(cat "$pidfile")" 2>/dev/null; then
        echo "demo: the socket activator ended:" >&2
        cat "$log" >&2
        exit 1
    fi
    sleep 0.1
done
grep -q "Listening on" "$log" || { echo "demo: no listener on port $port" >&2; cat "$log" >&2; exit 1; }

cat <<MSG

qorvex demo site is up on 127.0.0.1:$port (site root $demo/root).
Accounts (passwords new on every run, also in $demo/accounts.sh):
    sysop  $SYSOP    site operator
    grace  $GRACE    administers the group friends
    alice  $ALICE    in friends, earns 3 times what she uploads in credits
    bob    $BOB    in guests, a leech: downloads cost him nothing
Areas: /site/incoming (uploads, section DEFAULT), /site/iso (uploads, section
ISO with credits of its own), /site/pub (files to download).
Try the commands of the README's "Trying it".
Logs:   $demo/root/ftp-data/logs/
Config: $demo/qorvex.conf
Stop:   kill \$(cat $pidfile)
        ipcs -m | grep -q '^$(printf 0x%08x $((ipc_key + 1))) ' && ipcrm -M $(printf 0x%08x $((ipc_key + 1)))
                # once no daemon runs: the directory cache, which stays; the
                # last daemon to end removes the site lock and online tables
MSG

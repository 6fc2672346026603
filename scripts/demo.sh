#!/usr/bin/env bash
# Builds qorvex (the fast build, in build-static: every library linked in,
# see the README) and serves a self-contained demo site from
# ./demo-site on 127.0.0.1 (port $QORVEX_DEMO_PORT, default 2121), with
# systemd's socket activator standing in for inetd. Run again to restart it.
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
build=build-static
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQORVEX_STATIC=ALL >/dev/null
cmake --build "$build" -j"$(nproc)" --target qorvex qvstrings

# shellcheck source=site-layout.sh
. scripts/site-layout.sh
mkdir -p "$demo"
qorvex_site_layout "$demo" "$ipc_key" "qorvex[:space:]demo" "$build/qvstrings.bin"

# The demo account gets a fresh password on every run, never a fixed one; its
# stored form is the daemon's: "$", 4 bytes of salt, "$", PBKDF2-HMAC-SHA1
# with 100 rounds, all in lower-case hexadecimal.
demo_user=demo
demo_pass=$(openssl rand -base64 18 | tr -dc 'A-Za-z0-9' | cut -c1-16)
demo_salt=$(openssl rand -hex 4)
demo_key=$(openssl kdf -keylen 20 -kdfopt digest:SHA1 -kdfopt "pass:$demo_pass" \
    -kdfopt "hexsalt:$demo_salt" -kdfopt iter:100 PBKDF2 | tr -d ':\n' | tr 'A-F' 'a-f')
[ ${#demo_key} -eq 40 ] || { echo "demo: could not derive the password hash" >&2; exit 1; }
mkdir -p "$demo/root/site/$demo_user"
grep -v "^$demo_user:" "$demo/root/etc/passwd" > "$demo/root/etc/passwd.new" || true
echo "$demo_user:\$$demo_salt\$$demo_key:101:300:0:/site/$demo_user:/bin/false" >> "$demo/root/etc/passwd.new"
chmod 600 "$demo/root/etc/passwd.new"
sed -i "s/^local:\*:/local:!:/" "$demo/root/etc/passwd.new"   # an older demo left "*", which admits anyone
mv "$demo/root/etc/passwd.new" "$demo/root/etc/passwd"
[ -e "$demo/root/ftp-data/users/$demo_user" ] ||
    printf 'GROUP local 0\nIP *@127.0.0.1\n' > "$demo/root/ftp-data/users/$demo_user"

if [ -s "$pidfile" ] && kill -0 "$(cat "$pidfile")" 2>/dev/null; then
    echo "demo: stopping the previous demo (pid $(cat "$pidfile"))"
    kill "$(cat "$pidfile")"
    sleep 0.5
fi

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
Account: $demo_user, password $demo_pass (new on every run of this script).
Log in with any of:
    ftp 127.0.0.1 $port
    curl -v -u $demo_user:$demo_pass -Q NOOP -I ftp://127.0.0.1:$port/
    lftp -u $demo_user,$demo_pass -e "set ftp:ssl-allow no; pwd; quote NOOP" -p $port 127.0.0.1
Logs:   $demo/root/ftp-data/logs/
Config: $demo/qorvex.conf
Stop:   kill \$(cat $pidfile)
        ipcrm -S $ipc_key -M $ipc_key -M $(printf 0x%x $((ipc_key + 1))) -M $(printf 0x%x $((ipc_key + 2)))
                # the site lock and shared tables, once no daemon runs
MSG

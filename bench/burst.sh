#!/usr/bin/env bash
# New connections in a burst, and while the site lock is stuck. qorvex alone,
# started per connection by systemd's socket activator in inetd mode:
#  1. BENCH_CONNECTIONS (default 200) clients connect at once while nothing
#     holds the site lock; each must be greeted within BENCH_LIMIT seconds
#     (default 2).
#  2. This script takes the site lock and keeps it, as a stuck daemon would;
#     BENCH_HELD (default 20) clients connect at once, and each must be
#     answered (421) and closed within the login time-out (60 s) and
#     BENCH_SLACK seconds (default 5). BENCH_HELD=0 skips this part.
# Exits 1 when a client fails. The build measured: BENCH_STATIC and
# BENCH_BUILD as in common.sh.
set -euo pipefail
# shellcheck source-path=SCRIPTDIR
. "$(dirname "$0")/common.sh"
count=${BENCH_CONNECTIONS:-200}
limit=${BENCH_LIMIT:-2}
held=${BENCH_HELD:-20}
slack=${BENCH_SLACK:-5}
build=$bench_build
port=${BENCH_PORT_QORVEX:-2137}
ipc_key=0x51be0f00
login_timeout=60

bench_require_root
bench_build_ours "$build" -DQORVEX_STATIC="$bench_static"

bench_site "$build" "$ipc_key"
# Room for the whole burst; the first "max_users" line counts.
sed -i "s/^max_users .*/max_users $((count + 10))/" "$work/qorvex/qorvex.conf"
# No ident query and no reverse lookup: neither is the site lock's business.
bench_start "$port" "$work/qorvex.log" "$repo/$build/qorvex" -r "$work/qorvex/qorvex.conf" -I 0 -n 0

status=0
echo "$count connections at once, nothing holds the site lock:"
python3 bench/burst_client.py "$port" "$count" "$limit" || status=1
if [ "$held" -gt 0 ]; then
    # The burst's daemons have ended: the last one removed the site's lock.
    sleep 1
    echo "$held connections at once while the site lock is held:"
    python3 bench/burst_client.py "$port" "$held" "$((login_timeout + slack))" "$ipc_key" || status=1
fi
exit $status

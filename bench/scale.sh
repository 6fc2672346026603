#!/usr/bin/env bash
# What a site's size costs: the same operation on a small site and on a big
# one, served by one build, the two taken in turn session by session so that
# both meet the same load; a ratio is big/small (1 when size costs nothing).
# BENCH_BEFORE names a second build directory (say one of an older commit):
# its daemon then serves the same two sites too, in the same turns, so a run
# gives before and after side by side. Parts (BENCH_ONLY, default
# "accounts masks refused who online dupes dele mkd"):
#   accounts  BENCH_COUNT (default 200) logins: USER, PASS and QUIT, with one
#             account against BENCH_ACCOUNTS (default 10000), every one of
#             them with a passwd line and a user file admitting the client.
#   masks     BENCH_COUNT connects to the greeting and QUIT with one user
#             file against BENCH_ACCOUNTS, each with a mask of an address
#             other than the client's; only the bench account admits it.
#   refused   BENCH_COUNT connects from 127.0.0.2, which no user file admits,
#             each to the daemon's close, on sites made as for masks; with
#             BENCH_BEFORE each build serves a pair of its own, as the two
#             keep the index of masks in forms of their own.
#   who       BENCH_WHO (default 200) SITE WHO with the bench's own session
#             online against BENCH_ONLINE (default 1000) more sessions of
#             the same account held open after their login.
#   online    BENCH_COUNT logins as for accounts, with BENCH_ONLINE sessions
#             of the account held open as for who against none online.
#   dupes     BENCH_COUNT STORs of a new name with the dupe check on, with
#             a dupe file of BENCH_DUPES (default 1000000) records within the
#             check's days against an empty one.
#   dele      the same STORs, each followed by DELE of the file, which
#             drops its dupe record.
#   mkd       BENCH_COUNT MKDs of a new folder, with a directory database of
#             BENCH_DIRLOG (default 1000000) records against an empty one.
#             In these three each build has sites of its own: one build's
#             writes would make the other's index stale at every turn.
# BENCH_ROUNDS rounds (default 5); per round the seconds of each site and the
# ratio, then the ratios' minimum, median and maximum; the load before and
# after each part. BENCH_PORT_BASE (default 2180) and BENCH_IPC_BASE (default
# 0x51be1400) place the listeners and the sites' shared objects, so that two
# runs on one machine keep apart. BENCH_STATIC and BENCH_BUILD as in common.sh.
set -euo pipefail
# shellcheck source-path=SCRIPTDIR
. "$(dirname "$0")/common.sh"
rounds=${BENCH_ROUNDS:-5}
count=${BENCH_COUNT:-200}
accounts=${BENCH_ACCOUNTS:-10000}
online=${BENCH_ONLINE:-1000}
dupes=${BENCH_DUPES:-1000000}
dirlog_records=${BENCH_DIRLOG:-1000000}
who_count=${BENCH_WHO:-200}
only=${BENCH_ONLY:-accounts masks refused who online dupes dele mkd}
build=$bench_build
before=${BENCH_BEFORE:-}
port_base=${BENCH_PORT_BASE:-2180}
ipc_base=${BENCH_IPC_BASE:-0x51be1400}

bench_prepare "$build" qorvex qvstrings
[ -z "$before" ] || [ -x "$before/qorvex" ] || { echo "bench: no $before/qorvex" >&2; exit 1; }
bench_site "$build" "$ipc_base"
password=bench-scale-1
# The sites' shared objects go with the scratch site's, their directory
# caches too (a daemon leaves those behind by design).
site_keys=()
trap 'bench_cleanup; for k in "${site_keys[@]}"; do qorvex_remove_ipc "$k"; done' EXIT

# make_site NAME IPC_KEY: a site of its own beside the scratch one, with the
# account "bench" (password $password) admitting 127.0.0.1 and room for
# the held sessions.
make_site() {
    local dir=$work/$1 salt key
    site_keys+=("$2")
    qorvex_site_layout "$dir" "$2" "qorvex[:space:]scale" "$build/qvstrings.bin"
    rm -f "$dir/root/ftp-data/users/local"
    salt=$(openssl rand -hex 4)
    key=$(openssl kdf -keylen 20 -kdfopt digest:SHA1 -kdfopt "pass:$password" \
        -kdfopt "hexsalt:$salt" -kdfopt iter:100 PBKDF2 | tr -d ':\n' | tr 'A-F' 'a-f')
    echo "bench:\$$salt\$$key:100:300:0:/site:/bin/false" >> "$dir/root/etc/passwd"
    printf 'GROUP local 0\nIP *@127.0.0.1\nLOGINS %d 0 -1 -1\nFLAGS 1\n' $((online + 20)) \
        > "$dir/root/ftp-data/users/bench"
    sed -i "s/^max_users .*/max_users $((online + 20))/" "$dir/qorvex.conf"
    # SITE WHO's templates, a line a session.
    cp site/text/who.* "$dir/root/ftp-data/text/"
    echo "-who *" >> "$dir/qorvex.conf"
}

# add_accounts NAME MASK: $accounts more accounts, passwd line and user file,
# each with the mask (%d: the account's number).
add_accounts() {
    local dir=$work/$1/root
    python3 - "$dir" "$accounts" "$2" <<'PY'
import sys
root, n, mask = sys.argv[1], int(sys.argv[2]), sys.argv[3]
with open(root + "/etc/passwd", "a") as f:
    for i in range(n):
        f.write("user%05d:$0102$%040x:%d:300:0:/site:/bin/false\n" % (i, i, 1000 + i % 60000))
for i in range(n):
    with open("%s/ftp-data/users/user%05d" % (root, i), "w") as f:
        f.write("GROUP local 0\nIP %s\nTAGLINE an account of the bench\n" % (mask.replace("%d", str(i))))
PY
}

# serve NAME [BUILD]: a listener for the site per build, or for BUILD alone;
# their ports are added to $ports.
serve() {
    local b
    for b in ${2:-${before:+"$before"} "$repo/$build"}; do
        bench_start "$next_port" "$work/$1.$next_port.log" "$b/qorvex" -n 0 -I 0 -r "$work/$1/qorvex.conf"
        ports+=("$next_port")
        next_port=$((next_port + 1))
    done
}

# run_part LABEL MODE N: rounds of the client over $ports, laid out as
# [before small, before big,] small, big.
run_part() {
    local label=$1 mode=$2 n=$3 round out secs ratios_after=() ratios_before=()
    echo "== $label"
    bench_load
    for round in $(seq "$rounds"); do
        out=$(python3 bench/scale_client.py "$mode" "$n" bench "$password" "${ports[@]}")
        read -r -a secs <<<"$out"
        if [ -n "$before" ]; then
            ratios_before+=("$(bench_ratio "${secs[1]}" "${secs[0]}")")
            ratios_after+=("$(bench_ratio "${secs[3]}" "${secs[2]}")")
            echo "round $round: before small ${secs[0]}s big ${secs[1]}s ratio ${ratios_before[-1]}" \
                 " after small ${secs[2]}s big ${secs[3]}s ratio ${ratios_after[-1]}"
        else
            ratios_after+=("$(bench_ratio "${secs[1]}" "${secs[0]}")")
            echo "round $round: small ${secs[0]}s big ${secs[1]}s ratio ${ratios_after[-1]}"
        fi
    done
    [ -z "$before" ] || echo "before: ratio big/small over $rounds rounds: $(bench_spread "${ratios_before[@]}")"
    echo "${before:+after: }ratio big/small over $rounds rounds: $(bench_spread "${ratios_after[@]}")"
    echo "(seconds are per $n operations)"
    bench_load
}

# database_site NAME IPC_KEY FILE [BIG]: a site whose account may upload
# and make folders in /site, with the dupe check on; with BIG its
# logs/FILE is a copy of BIG, otherwise empty.
database_site() {
    local dir=$work/$1
    make_site "$1" "$2"
    printf '%s\n' "upload /site/* *" "delete /site/* *" "makedir /site/* *" "dirlog /site/* *" "dupe_check 7" \
        >> "$dir/qorvex.conf"
    chown 100:300 "$dir/root/site"
    if [ -n "${4:-}" ]; then
        cp "$4" "$dir/root/ftp-data/logs/$3"
    else
        : > "$dir/root/ftp-data/logs/$3"
    fi
}

# A site and its listeners are made per part; small and big alternate in
# the client's turns, before and after in the same ones.
key=$((ipc_base + 16))
next_port=$port_base
for part in $only; do
    ports=()
    case $part in
        refused)
            # Sites shared by two builds would have each undo the other's index.
            for b in ${before:+"$before"} "$repo/$build"; do
                make_site "$part-small-$key" "$(printf 0x%x $key)"
                make_site "$part-big-$key" "$(printf 0x%x $((key + 4)))"
                add_accounts "$part-big-$key" "*@127.1.%d.1"
                serve "$part-small-$key" "$b"
                serve "$part-big-$key" "$b"
                key=$((key + 8))
            done
            run_part "connect refused, one user file against $accounts with a mask each" refused "$count"
            ;;
        accounts|masks)
            make_site "$part-small" "$(printf 0x%x $key)"
            make_site "$part-big" "$(printf 0x%x $((key + 4)))"
            key=$((key + 8))
            if [ "$part" = accounts ]; then
                add_accounts "$part-big" "*@127.0.0.1"
            else
                add_accounts "$part-big" "*@127.1.%d.1"
            fi
            serve "$part-small"
            serve "$part-big"
            # before small, before big, after small, after big -> the client's
            # order keeps each build's pair side by side.
            if [ -n "$before" ]; then
                ports=("${ports[0]}" "${ports[2]}" "${ports[1]}" "${ports[3]}")
            fi
            if [ "$part" = accounts ]; then
                run_part "logins, one account against $accounts" login "$count"
            else
                run_part "connect to greeting, one user file against $accounts with a mask each" connect "$count"
            fi
            ;;
        who|online)
            make_site "$part-small" "$(printf 0x%x $key)"
            make_site "$part-big" "$(printf 0x%x $((key + 4)))"
            key=$((key + 8))
            serve "$part-small"
            serve "$part-big"
            [ -z "$before" ] || ports=("${ports[0]}" "${ports[2]}" "${ports[1]}" "${ports[3]}")
            # The held sessions sit on the big site's last listener; the
            # online table is the site's, whichever daemon serves it.
            python3 - "${ports[-1]}" "$online" "$password" > "$work/hold.log" 2>&1 <<'PY' &
import socket, sys, time
port, n, password = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3].encode()
held = []
for _ in range(n):
    s = socket.create_connection(("127.0.0.1", port), timeout=10)
    buf = b""
    # Logged in, so that no login time limit ends them.
    for line, code in ((None, b"220 "), (b"USER bench", b"331 "), (b"PASS " + password, b"230 ")):
        if line:
            s.sendall(line + b"\r\n")
        while not any(l.startswith(code) for l in buf.split(b"\r\n")):
            buf += s.recv(4096)
        buf = b""
    held.append(s)
print("held", len(held), flush=True)
time.sleep(3600)
PY
            pids+=($!)
            for _ in $(seq 600); do
                grep -q held "$work/hold.log" && break
                sleep 0.5
            done
            grep -q held "$work/hold.log" || { cat "$work/hold.log" >&2; exit 1; }
            if [ "$part" = who ]; then
                run_part "SITE WHO, one session online against $((online + 1))" who "$who_count"
            else
                run_part "logins with $online sessions of the account online against none" login "$count"
            fi
            kill "${pids[-1]}" 2>/dev/null || true
            # The held sessions log out one after the other (each books its
            # session in the one account's user file): their site is kept
            # until the last has gone, or their logouts would fail on a
            # removed folder and their slots count on the next part's site.
            for _ in $(seq 1200); do
                # (the last one removes the table: no line for its key)
                case $(ipcs -m | awk -v k="$(printf 0x%08x $((key - 4)))" '$1 == k { print $6 }') in
                    ""|0) break ;;
                esac
                sleep 0.5
            done
            ;;
        dupes|dele|mkd)
            if [ "$part" != mkd ]; then
                file=dupefile
                python3 bench/transfers_client.py dupes "$work/$file.big" "$dupes"
            else
                file=dirlog
                python3 bench/dirlog_search_client.py write "$work/$file.big" "$dirlog_records"
            fi
            # Sites and listeners in the client's order: before small,
            # before big, after small, after big.
            for b in ${before:+"$before"} "$repo/$build"; do
                for size in small big; do
                    name=$part-$size-${#ports[@]}
                    if [ "$size" = big ]; then
                        database_site "$name" "$(printf 0x%x $key)" "$file" "$work/$file.big"
                    else
                        database_site "$name" "$(printf 0x%x $key)" "$file"
                    fi
                    key=$((key + 4))
                    bench_start "$next_port" "$work/$name.log" "$b/qorvex" -n 0 -I 0 -r "$work/$name/qorvex.conf"
                    ports+=("$next_port")
                    next_port=$((next_port + 1))
                done
            done
            rm -f "$work/$file.big"
            if [ "$part" = dupes ]; then
                run_part "STOR of a new name with the dupe check, $dupes dupe records against none" stor "$count"
            elif [ "$part" = dele ]; then
                run_part "STOR and DELE of a new name, $dupes dupe records against none" dele "$count"
            else
                run_part "MKD of a new folder, $dirlog_records directory records against none" mkd "$count"
            fi
            ;;
        *) echo "bench: no part $part" >&2; exit 1 ;;
    esac
done

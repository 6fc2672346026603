#!/usr/bin/env bash
# What cookies add to a welcome text: a small program linked with the daemon's
# code (bench/cookies_welcome.cpp) sets up the state a login leaves (settings,
# the user's record, the online table with the own slot and BENCH_ONLINE
# other users' (default 9: the table of a site of "max_users 10" full), the
# preloaded templates) and shows the login's welcome text through
# show_message as the login does, BENCH_COUNT times (default 10000): a text of
# 7 lines with 20 cookies (site name, user name and groups, credits and ratio,
# sizes and speeds in the site's units, online counts, the clock), and
# alternately the same lines with the values written out, which sends the
# same bytes. The control connection writes to /dev/null, or with
# BENCH_SINK=pipe into a pipe that another process drains. Each of
# BENCH_ROUNDS rounds (default 5) is one process; per round the time the
# cookies add per line and per cookie, then their minimum, median and maximum
# over the rounds (the goal is under 20 microseconds a line). The build measured:
# BENCH_STATIC and BENCH_BUILD as in common.sh.
set -euo pipefail
# shellcheck source-path=SCRIPTDIR
. "$(dirname "$0")/common.sh"
count=${BENCH_COUNT:-10000}
rounds=${BENCH_ROUNDS:-5}
build=$bench_build
sink=${BENCH_SINK:-null}
others=${BENCH_ONLINE:-9}

cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQORVEX_STATIC="$bench_static" >/dev/null
cmake --build "$build" -j2 --target qorvex_protocol >/dev/null
work=$(mktemp -d /tmp/qorvex-bench.XXXXXX)
trap 'rm -rf "$work"' EXIT

data=$work/ftp-data
mkdir -p "$data"/{users,text,logs,msgs}
cat > "$work/qorvex.conf" <<CONF
datapath $data
sitename_long The[:space:]Bench[:space:]Site
max_users $(( others < 10 ? 10 : others + 1 ))
stat_section DEFAULT /*
stat_section MP3 /site/mp3/* yes
stat_section ISO /site/iso/*
display_size_unit M
display_speed_unit K
CONF
last_login=$(( $(date +%s) - 86400 ))
printf '%s\n' "USER bench user" "GENERAL 0 -1 0 0" "LOGINS 3 0 -1 -1" "TIMEFRAME 0 0" "FLAGS 3" \
    "TAGLINE here for the files" "DIR /" "CREDITS 15728640 2097152 0" "RATIO 3 2 -1" \
    "ALLUP 1234 52428800 3600 10 1024 5" "ALLDN 567 10485760 1200 2 512 1" "TIME 12 $last_login 0 0" \
    "GROUP local 1" "GROUP uploaders 0" "IP *@127.0.0.1" > "$data/users/bench"
for i in $(seq "$others"); do
    u=$(printf 'user%02d' "$i")
    printf '%s\n' "USER $u" "FLAGS 3" "TAGLINE $u's tagline" "GROUP local 0" "IP *@127.0.0.1" \
        "ALLUP 10 10240 10" "ALLDN 20 20480 20" "TIME 3 $last_login 0 0" > "$data/users/$u"
done
cat > "$data/text/welcome.msg" <<'TEXT'
Welcome to %[%s]S, %[%s]Iu!
You are a member of:%[%s]Iy
Credits: %[%.1f]Ic %[%s]Y, ratio %[%s]I=
Uploaded %[%d]If files, %[%.1f]IG %[%s]Y at %[%.2f]IU %[%s]V
Downloaded %[%d]Ii files, %[%.1f]IJ %[%s]Y at %[%.2f]ID %[%s]V
%[%d]Bo of %[%d]M users online, %[%d]Im of them you
It is now %[%s]T
TEXT

# Linked as the daemon is: the layers' libraries from the top down.
# shellcheck disable=SC2054  # the commas belong to the linker options
case $bench_static in
    OFF) libs=(-lssl -lcrypto -lcrypt) ;;
    LIBS) libs=(-Wl,-Bstatic -lssl -lcrypto -lcrypt -Wl,-Bdynamic -static-libstdc++ -static-libgcc -pthread -ldl) ;;
    *) libs=(-static-pie -lssl -lcrypto -lcrypt -pthread) ;;
esac
layers=()
for layer in protocol site files core accounts base conversions; do
    layers+=("$build/src/libqorvex_$layer.a")
done
# The linker's warnings about name lookups in a static C library concern
# code the program never runs (README, "A faster build").
g++ -std=c++20 -O2 -fPIE -Wall -Wextra -Werror -I src -I "$build/generated" -o "$work/cookies_welcome" \
    bench/cookies_welcome.cpp "${layers[@]}" "${libs[@]}" 2>"$work/link.log" || { cat "$work/link.log" >&2; exit 1; }

run_round() {   # one process: "<cookies s> <literal s> <lines> <cookies>" on the last line
    local args=("$work/qorvex.conf" bench "$data/text/welcome.msg" "$work/plain.msg" "$count" "$others")
    if [ "$sink" = pipe ]; then
        { "$work/cookies_welcome" "${args[@]}" | cat >/dev/null; } 2>&1
    else
        { "$work/cookies_welcome" "${args[@]}" >/dev/null; } 2>&1
    fi
}

echo "welcome text with cookies against the same text written out, $count times each;" \
     "$others other users online, sink $sink"
bench_load
per_line=()
per_cookie=()
for round in $(seq "$rounds"); do
    out=$(run_round) || { echo "$out" >&2; exit 1; }
    read -r with without lines cookies <<<"$(tail -1 <<<"$out")"
    line_us=$(python3 -c "print('%.2f' % (($with - $without) * 1e6 / $count / $lines))")
    cookie_us=$(python3 -c "print('%.3f' % (($with - $without) * 1e6 / $count / $cookies))")
    per_line+=("$line_us")
    per_cookie+=("$cookie_us")
    echo "round $round: with cookies $(python3 -c "print('%.2f' % ($with * 1e6 / $count))") us," \
         "written out $(python3 -c "print('%.2f' % ($without * 1e6 / $count))") us a text of $lines lines;" \
         "added $line_us us a line, $cookie_us us a cookie"
done
echo "added per line over $rounds rounds (us): $(bench_spread "${per_line[@]}")"
echo "added per cookie over $rounds rounds (us): $(bench_spread "${per_cookie[@]}")"
bench_load

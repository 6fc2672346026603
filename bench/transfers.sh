#!/usr/bin/env bash
# Big and parallel transfers against the reference servers, and many small
# uploads against full databases. qorvex, vsftpd and Pure-FTPd serve one
# folder (common.sh's bench_data_servers), each started per connection by
# systemd's socket activator in inetd mode; curl is the client of 1 to 3,
# and each round runs every server once (BENCH_REPEAT times in 1 and 2), the
# first one changing each time. A throughput is bytes over curl's time from
# the transfer's start (its time_pretransfer: logged in, the data connection
# being set up) to the end of the session, the 226 and QUIT included; a
# ratio is qorvex's throughput over the peer's, so above 1 is faster. Parts
# 1 and 2 also give the CPU seconds curl took for each server's downloads
# (its whole sessions): a server's way of sending shows in its client's work.
# 1. RETR of a BENCH_BIG_MIB (default 1024) MiB file in clear, BENCH_REPEAT
#    (default 3) times a server a round: against each peer, naming the one
#    faster over the run.
# 2. The same with AUTH TLS and PROT P: against Pure-FTPd and vsftpd.
# 3. STOR of that much, qorvex computing the upload's CRC-32 ("calc_crc");
#    `sync` before each upload, so that no server writes back another's
#    data; against vsftpd and Pure-FTPd.
# 4. BENCH_PARALLEL (default 50) sessions at once, each a RETR of a
#    BENCH_MID_MIB (default 20) MiB file: the aggregate from the first RETR
#    to the last 226, against vsftpd and Pure-FTPd, in two forms taken in
#    turn in each round: every session logged in to one shared account, and
#    each session to an account of its own (qorvex's bench0, bench1, ...,
#    each with bench's user file, and Pure-FTPd's virtual users of the same
#    names; vsftpd's anonymous login is one system account whatever the
#    name, and it keeps nothing per account, so it is measured the same way
#    in both, with a password of the session's own). The client is
#    transfers_client.py: curl processes started at once would mostly
#    measure the super-server spawning the servers.
# 5. BENCH_FILES (default 1000) STORs of 1 KiB (50 a folder, each folder
#    made with MKD) on one connection, qorvex with the dupe check on,
#    against a dupe file of BENCH_DUPES (default 1000000) records within the
#    check's days and a directory database of BENCH_DIRLOG (default 100000)
#    records, and against empty ones, alternating: files/s of both and the
#    ratio full/empty. Pure-FTPd uploads the same files in the same rounds:
#    the ratio of its time to qorvex's with empty databases (above 1 faster).
#    With BENCH_BEFORE the two builds take turns in each round, each against
#    databases copied afresh.
# 6. STOR of BENCH_TLS_UP_MIB (default 200) MiB with AUTH TLS and PROT P,
#    `sync` before each upload and qorvex computing the CRC-32, as in 3;
#    against vsftpd and Pure-FTPd.
# Downloads come from the page cache (each file is read once first). Each
# figure is printed per round, then each ratio's minimum, median and maximum
# over BENCH_ROUNDS rounds (default 5). BENCH_ONLY="1 3" runs only those
# parts. The build measured:
# BENCH_STATIC and BENCH_BUILD as in common.sh. BENCH_BEFORE names a second
# build directory (say one of an older commit, whose site layout is the
# same): its daemon then serves the same site as a fourth server in the same
# rounds, and each part also gives the ratio of the two builds
# (after/before, above 1 faster), so that a run shows before and after side
# by side. BENCH_PORT_QORVEX, BENCH_PORT_VSFTPD, BENCH_PORT_PURE,
# BENCH_PORT_BEFORE and BENCH_IPC_KEY move the site away from another run of
# this bench on the same machine.
set -euo pipefail
# shellcheck source-path=SCRIPTDIR
. "$(dirname "$0")/common.sh"
rounds=${BENCH_ROUNDS:-5}
big_mib=${BENCH_BIG_MIB:-1024}
mid_mib=${BENCH_MID_MIB:-20}
parallel=${BENCH_PARALLEL:-50}
repeat=${BENCH_REPEAT:-3}
files=${BENCH_FILES:-1000}
dupes=${BENCH_DUPES:-1000000}
dirlog_records=${BENCH_DIRLOG:-100000}
tls_up_mib=${BENCH_TLS_UP_MIB:-200}
only=${BENCH_ONLY:-1 2 3 4 5 6}
build=$bench_build
port_ours=${BENCH_PORT_QORVEX:-2160}
port_vsftpd=${BENCH_PORT_VSFTPD:-2161}
port_pure=${BENCH_PORT_PURE:-2162}
port_before=${BENCH_PORT_BEFORE:-2163}
ipc_key=${BENCH_IPC_KEY:-0x51be1300}
before=${BENCH_BEFORE:-}

bench_prepare "$build" qorvex qvstrings
[ -z "$before" ] || [ -x "$before/qorvex" ] || { echo "bench: no $before/qorvex" >&2; exit 1; }
bench_site "$build" "$ipc_key"
bench_data_servers
conf=$work/qorvex/qorvex.conf
logs=$work/qorvex/root/ftp-data/logs
# The clients at once need more slots than the scratch site's ten, and
# than Pure-FTPd's 50 (which sessions just ended may still hold).
sed -i "s/^max_users .*/max_users $((parallel + 10))/" "$conf"
pure_cmd+=(-c $((parallel + 10)))
printf '%s\n' "calc_crc *" "dupe_check 7" "makedir /site/* *" "dirlog /site/* *" >> "$conf"
echo "LOGINS $((parallel + 10)) 0 -1 -1" >> "$work/qorvex/root/ftp-data/users/bench"
# pure-pw's hash takes seconds of one core to check, which would swamp a
# session's time: the same password under SHA-512 crypt, as fast as the others'.
hash=$(openssl passwd -6 bench)
sed -i "s|^bench:[^:]*:|bench:$hash:|" "$work/pure.passwd"
# Part 4's accounts of their own, on both servers that have accounts.
for i in $(seq 0 $((parallel - 1))); do
    echo "bench$i:*:100:300:0:/site:/bin/false" >> "$work/qorvex/root/etc/passwd"
    cp "$work/qorvex/root/ftp-data/users/bench" "$work/qorvex/root/ftp-data/users/bench$i"
    sed -n "s/^bench:/bench$i:/p" "$work/pure.passwd" >> "$work/pure.passwd.more"
done
cat "$work/pure.passwd.more" >> "$work/pure.passwd"
"$pure_dir/usr/bin/pure-pw" mkdb "$work/pure.pdb" -f "$work/pure.passwd"

head -c "${big_mib}M" /dev/urandom > "$data/big"
head -c "${mid_mib}M" /dev/urandom > "$data/mid"
cat "$data/big" "$data/mid" > /dev/null
chmod 644 "$data/big" "$data/mid"
upfile=$work/upload
ln "$data/big" "$upfile"

bench_start "$port_ours" "$work/qorvex.log" "$repo/$build/qorvex" -n 0 -I 0 -r "$conf"
bench_start "$port_vsftpd" "$work/vsftpd.log" /usr/sbin/vsftpd "$work/vsftpd.conf"
bench_start "$port_pure" "$work/pure.log" "${pure_cmd[@]}"

servers=(qorvex vsftpd pure)
declare -A url=(
    [qorvex]="ftp://bench:bench@127.0.0.1:$port_ours"
    [vsftpd]="ftp://anonymous:bench@127.0.0.1:$port_vsftpd"
    [pure]="ftp://bench:bench@127.0.0.1:$port_pure"
)
if [ -n "$before" ]; then
    bench_start "$port_before" "$work/before.log" "$before/qorvex" -n 0 -I 0 -r "$conf"
    servers+=(before)
    url[before]="ftp://bench:bench@127.0.0.1:$port_before"
    mkdir -p "$data/up/before"
    chown 100:300 "$data/up/before"
fi

# curl_time SERVER PATH [CURL OPTION...]: the seconds of one curl session,
# and the CPU seconds (user and system) curl took for it.
curl_time() {
    local server=$1 path=$2
    shift 2
    python3 - "${url[$server]}$path" "$@" <<'PY'
import resource, subprocess, sys
# The children's times also hold those of whatever ran before this
# interpreter in its process (a version manager's shim): counted from here.
def children():
    ru = resource.getrusage(resource.RUSAGE_CHILDREN)
    return ru.ru_utime + ru.ru_stime
before = children()
out = subprocess.run(["curl", "-sS", "--fail", "-k", "-w", "%{time_total} %{time_pretransfer}\\n",
                      *sys.argv[2:], sys.argv[1]], stdout=subprocess.PIPE, text=True, check=True).stdout
t, p = map(float, out.split())
print("%.4f %.3f" % (t - p, children() - before))
PY
}

# order ROUND: the servers, starting with a different one each round.
order() {
    local i n=${#servers[@]}
    for i in $(seq 0 $((n - 1))); do
        echo "${servers[$(( (i + $1) % n ))]}"
    done
}

# mib_s MIB SECONDS: MiB/s without decimals.
mib_s() {
    python3 -c "print('%.0f' % ($1 / $2))"
}

# report NAME RATIO...: a ratio's spread over the rounds.
report() {
    local name=$1
    shift
    echo "$name over $rounds rounds: $(bench_spread "$@")"
}

declare -A secs cpu

# before_line MIB: with BENCH_BEFORE, the old build's throughput for a
# round's line.
before_line() {
    [ -z "$before" ] || echo " before $(mib_s "$1" "${secs[before]}") MiB/s"
}

# before_ratio: with BENCH_BEFORE, the round's ratio after/before, added to
# $after_before.
before_ratio() {
    [ -z "$before" ] || after_before+=("$(bench_ratio "${secs[before]}" "${secs[qorvex]}")")
}

# before_report NAME: with BENCH_BEFORE, the spread of $after_before.
before_report() {
    [ -z "$before" ] || report "$1 after/before" "${after_before[@]}"
}

retr_round() {   # retr_round ROUND [CURL OPTION...]: each server's seconds for $repeat downloads
    local round=$1 s rep t c out
    shift
    for s in "${servers[@]}"; do
        secs[$s]=0
        cpu[$s]=0
    done
    for rep in $(seq "$repeat"); do
        for s in $(order $((round + rep))); do
            out=$(curl_time "$s" /big -o /dev/null "$@")
            read -r t c <<<"$out"
            secs[$s]=$(python3 -c "print('%.4f' % (${secs[$s]} + $t))")
            cpu[$s]=$(python3 -c "print('%.3f' % (${cpu[$s]} + $c))")
        done
    done
    echo "round $round: qorvex $(mib_s $((big_mib * repeat)) "${secs[qorvex]}") MiB/s" \
         " vsftpd $(mib_s $((big_mib * repeat)) "${secs[vsftpd]}") MiB/s" \
         " pure-ftpd $(mib_s $((big_mib * repeat)) "${secs[pure]}") MiB/s" \
         "$(before_line $((big_mib * repeat)))"
    echo "  curl's CPU seconds: qorvex ${cpu[qorvex]}  vsftpd ${cpu[vsftpd]}  pure-ftpd ${cpu[pure]}" \
         "${before:+ before ${cpu[before]}}"
}

# cpu_ratios: the round's ratios of curl's CPU seconds for qorvex over each
# peer's, added to $cpu_vsftpd and $cpu_pure (below 1: less work).
cpu_ratios() {
    cpu_vsftpd+=("$(bench_ratio "${cpu[qorvex]}" "${cpu[vsftpd]}")")
    cpu_pure+=("$(bench_ratio "${cpu[qorvex]}" "${cpu[pure]}")")
}

part_retr_plain() {
    local round vsftpd=() pure=() vsftpd_secs=() pure_secs=() cpu_vsftpd=() cpu_pure=() after_before=()
    echo "== 1. RETR of $big_mib MiB in clear, $repeat times a round"
    bench_load
    for round in $(seq "$rounds"); do
        retr_round "$round"
        vsftpd+=("$(bench_ratio "${secs[vsftpd]}" "${secs[qorvex]}")")
        pure+=("$(bench_ratio "${secs[pure]}" "${secs[qorvex]}")")
        vsftpd_secs+=("${secs[vsftpd]}")
        pure_secs+=("${secs[pure]}")
        cpu_ratios
        before_ratio
        echo "  ratios to vsftpd ${vsftpd[-1]}  to pure-ftpd ${pure[-1]}${before:+  after/before ${after_before[-1]}}"
    done
    report "throughput qorvex/vsftpd" "${vsftpd[@]}"
    report "throughput qorvex/pure-ftpd" "${pure[@]}"
    before_report throughput
    report "curl's CPU qorvex/vsftpd" "${cpu_vsftpd[@]}"
    report "curl's CPU qorvex/pure-ftpd" "${cpu_pure[@]}"
    # The faster peer is the one faster over the run: a round's faster of
    # two noisy figures would favour the peers.
    if python3 -c "import sys; sys.exit(not $(bench_median "${vsftpd_secs[@]}") <= $(bench_median "${pure_secs[@]}"))"; then
        echo "faster peer: vsftpd (median seconds)"
    else
        echo "faster peer: pure-ftpd (median seconds)"
    fi
    bench_load
}

part_retr_tls() {
    local round pure=() vsftpd=() cpu_vsftpd=() cpu_pure=() after_before=()
    echo "== 2. RETR of $big_mib MiB with AUTH TLS and PROT P, $repeat times a round"
    bench_load
    for round in $(seq "$rounds"); do
        retr_round "$round" --ssl-reqd
        pure+=("$(bench_ratio "${secs[pure]}" "${secs[qorvex]}")")
        vsftpd+=("$(bench_ratio "${secs[vsftpd]}" "${secs[qorvex]}")")
        cpu_ratios
        before_ratio
        echo "  ratios to pure-ftpd ${pure[-1]}  to vsftpd ${vsftpd[-1]}${before:+  after/before ${after_before[-1]}}"
    done
    report "throughput qorvex/pure-ftpd" "${pure[@]}"
    report "throughput qorvex/vsftpd" "${vsftpd[@]}"
    before_report throughput
    report "curl's CPU qorvex/vsftpd" "${cpu_vsftpd[@]}"
    report "curl's CPU qorvex/pure-ftpd" "${cpu_pure[@]}"
    bench_load
}

part_stor() {
    echo "== 3. STOR of $big_mib MiB, qorvex computing its CRC-32"
    stor_rounds "$upfile" "$big_mib" big
}

# stor_rounds FILE MIB NAME [CURL OPTION...]: the rounds of one STOR part and
# their ratios.
stor_rounds() {
    local round vsftpd=() pure=() after_before=()
    bench_load
    for round in $(seq "$rounds"); do
        stor_round "$round" "$@"
        vsftpd+=("$(bench_ratio "${secs[vsftpd]}" "${secs[qorvex]}")")
        pure+=("$(bench_ratio "${secs[pure]}" "${secs[qorvex]}")")
        before_ratio
    done
    report "throughput qorvex/vsftpd" "${vsftpd[@]}"
    report "throughput qorvex/pure-ftpd" "${pure[@]}"
    before_report throughput
    bench_load
}

# stor_round ROUND FILE MIB NAME [CURL OPTION...]: each server's seconds for one
# STOR of FILE (MIB MiB) as up/<server>/NAME.ROUND (the old build's as
# up/before/NAME.before.ROUND), the first server changing each round; a
# stored file shorter than FILE ends the bench.
stor_round() {
    local round=$1 file=$2 mib=$3 name=$4 s t c out stored
    shift 4
    for s in $(order "$round"); do
        # The two builds share the site's dupe database, which knows an
        # upload by its name alone.
        stored=$name.$round
        [ "$s" != before ] || stored=$name.before.$round
        sync
        out=$(curl_time "$s" "/up/$s/$stored" -T "$file" "$@")
        read -r t c <<<"$out"
        secs[$s]=$t
        [ "$(stat -c %s "$data/up/$s/$stored")" = "$(stat -c %s "$file")" ] ||
            { echo "bench: $s stored a short file" >&2; exit 1; }
        rm -f "$data/up/$s/$stored"
    done
    echo "round $round: qorvex $(mib_s "$mib" "${secs[qorvex]}") MiB/s" \
         " vsftpd $(mib_s "$mib" "${secs[vsftpd]}") MiB/s" \
         " pure-ftpd $(mib_s "$mib" "${secs[pure]}") MiB/s" \
         "$(before_line "$mib")" \
         " ratios to vsftpd $(bench_ratio "${secs[vsftpd]}" "${secs[qorvex]}")" \
         " to pure-ftpd $(bench_ratio "${secs[pure]}" "${secs[qorvex]}")"
}

part_stor_tls() {
    local file=$work/tls-upload
    echo "== 6. STOR of $tls_up_mib MiB with AUTH TLS and PROT P"
    head -c "${tls_up_mib}M" /dev/urandom > "$file"
    stor_rounds "$file" "$tls_up_mib" tls --ssl-reqd
}

# Part 4's logins, "%d" standing for the session's number: one account
# shared, or one account a session.
declare -A login=(
    [qorvex]="bench:bench@$port_ours"
    [vsftpd]="anonymous:bench@$port_vsftpd"
    [pure]="bench:bench@$port_pure"
    [before]="bench:bench@$port_before"
    [qorvex_own]="bench%d:bench@$port_ours"
    [vsftpd_own]="anonymous:bench%d@$port_vsftpd"
    [pure_own]="bench%d:bench@$port_pure"
    [before_own]="bench%d:bench@$port_before"
)

# parallel_secs SERVER FORM: seconds from the first RETR to the last 226 of
# $parallel downloads at once, FORM being "shared" or "own" (accounts).
parallel_secs() {
    local key=$1
    [ "$2" = shared ] || key=${1}_own
    python3 bench/transfers_client.py parallel "${login[$key]}" mid $((mid_mib * 1024 * 1024)) "$parallel"
}

part_parallel() {
    local round s form total name
    local -A ratios=()      # "FORM PEER": a ratio a round, space-separated
    total=$((parallel * mid_mib))
    echo "== 4. $parallel RETRs of $mid_mib MiB at once, one shared account and an account a session"
    bench_load
    for round in $(seq "$rounds"); do
        # Which form goes first changes each round, as does the first server.
        for form in $( ((round % 2)) && echo shared own || echo own shared); do
            for s in $(order "$round"); do
                secs[$s]=$(parallel_secs "$s" "$form")
            done
            ratios[$form vsftpd]+=" $(bench_ratio "${secs[vsftpd]}" "${secs[qorvex]}")"
            ratios[$form pure]+=" $(bench_ratio "${secs[pure]}" "${secs[qorvex]}")"
            [ -z "$before" ] || ratios[$form before]+=" $(bench_ratio "${secs[before]}" "${secs[qorvex]}")"
            echo "round $round, $form: qorvex $(mib_s "$total" "${secs[qorvex]}") MiB/s" \
                 " vsftpd $(mib_s "$total" "${secs[vsftpd]}") MiB/s" \
                 " pure-ftpd $(mib_s "$total" "${secs[pure]}") MiB/s" \
                 "$(before_line "$total")" \
                 " ratios to vsftpd ${ratios[$form vsftpd]##* }  to pure-ftpd ${ratios[$form pure]##* }" \
                 "${before:+  after/before ${ratios[$form before]##* }}"
        done
    done
    for form in shared own; do
        name="aggregate, one account shared,"
        [ "$form" = shared ] || name="aggregate, an account a session,"
        # shellcheck disable=SC2086  # one word a ratio
        report "$name qorvex/vsftpd" ${ratios[$form vsftpd]}
        # shellcheck disable=SC2086
        report "$name qorvex/pure-ftpd" ${ratios[$form pure]}
        # shellcheck disable=SC2086
        [ -z "$before" ] || report "$name after/before" ${ratios[$form before]}
    done
    bench_load
}

part_small_stor() {
    local round mode full empty b builds=(after) ratios_after=() ratios_before=() ratios_pure=()
    local ratios_pure_before=()
    declare -A port=([after]=$port_ours [before]=$port_before)
    echo "== 5. $files STORs of 1 KiB with the dupe check, against $dupes dupe records" \
         "and $dirlog_records directory records, and against empty databases"
    python3 bench/transfers_client.py dupes "$work/dupefile.full" "$dupes"
    python3 bench/transfers_client.py dirlog "$work/dirlog.full" "$dirlog_records"
    bench_load
    for round in $(seq "$rounds"); do
        # Which build goes first, and which database, changes each round.
        if [ -n "$before" ]; then
            if ((round % 2)); then builds=(before after); else builds=(after before); fi
        fi
        # Pure-FTPd's uploads go last in odd rounds, first in even ones.
        ((round % 2)) || secs[pure]=$(python3 bench/transfers_client.py stor "$port_pure" "$files" "r$round" /up/pure)
        for b in "${builds[@]}"; do
            for mode in $( ((round % 2)) && echo full empty || echo empty full); do
                if [ "$mode" = full ]; then
                    cp "$work/dupefile.full" "$logs/dupefile"
                    cp "$work/dirlog.full" "$logs/dirlog"
                else
                    : > "$logs/dupefile"
                    : > "$logs/dirlog"
                fi
                secs[$b$mode]=$(python3 bench/transfers_client.py stor "${port[$b]}" "$files" "r$round$b$mode")
            done
        done
        ((round % 2 == 0)) || secs[pure]=$(python3 bench/transfers_client.py stor "$port_pure" "$files" "r$round" /up/pure)
        echo "round $round: Pure-FTPd $(python3 -c "print('%.0f' % ($files / ${secs[pure]}))") files/s"
        ratios_pure+=("$(bench_ratio "${secs[pure]}" "${secs[afterempty]}")")
        [ -z "$before" ] || ratios_pure_before+=("$(bench_ratio "${secs[pure]}" "${secs[beforeempty]}")")
        for b in "${builds[@]}"; do
            full=$(python3 -c "print('%.0f' % ($files / ${secs[${b}full]}))")
            empty=$(python3 -c "print('%.0f' % ($files / ${secs[${b}empty]}))")
            if [ "$b" = before ]; then
                ratios_before+=("$(bench_ratio "${secs[${b}empty]}" "${secs[${b}full]}")")
                echo "round $round: before: full databases $full files/s  empty $empty files/s" \
                     " ratio ${ratios_before[-1]}"
            else
                ratios_after+=("$(bench_ratio "${secs[${b}empty]}" "${secs[${b}full]}")")
                echo "round $round: ${before:+after: }full databases $full files/s  empty $empty files/s" \
                     " ratio ${ratios_after[-1]}"
            fi
        done
    done
    [ -z "$before" ] || report "before: files/s full/empty" "${ratios_before[@]}"
    report "${before:+after: }files/s full/empty" "${ratios_after[@]}"
    [ -z "$before" ] || report "before: files/s empty/Pure-FTPd" "${ratios_pure_before[@]}"
    report "${before:+after: }files/s empty/Pure-FTPd" "${ratios_pure[@]}"
    bench_load
}

for part in $only; do
    case $part in
        1) part_retr_plain ;;
        2) part_retr_tls ;;
        3) part_stor ;;
        4) part_parallel ;;
        5) part_small_stor ;;
        6) part_stor_tls ;;
        *) echo "bench: no part $part" >&2; exit 1 ;;
    esac
done

#!/usr/bin/env bash
# Logins against a reference server: BENCH_COUNT (default 200) sessions of
# connect, 220, USER, 331, PASS, 230, QUIT, 221, close, one at a time,
# alternating between qorvex and vsftpd, each started per connection by
# systemd's socket activator in inetd mode; then the same with AUTH TLS and
# the client handshake before USER. BENCH_ROUNDS rounds (default 5) of each;
# per round the mean session time of both and their ratio, then the ratios'
# minimum, median and maximum.
#
# qorvex's login checks a password stored as its PBKDF2 hash, loads the user
# file, the seven listing templates and the online table, and writes the
# LOGIN line (-l). vsftpd is given its anonymous login, which asks for a
# password but checks none: it needs no system account with a password,
# and it is the cheapest login vsftpd has, so the comparison does not flatter
# qorvex. The part "refused" compares two refused logins on qorvex alone:
# an unknown name against a known one with a wrong password, whose answers
# must take the same time, or the time tells which names exist (ratio near
# 1). BENCH_MODES picks the parts (default "plain tls refused"); the build measured:
# BENCH_STATIC and BENCH_BUILD as in common.sh.
set -euo pipefail
# shellcheck source-path=SCRIPTDIR
. "$(dirname "$0")/common.sh"
count=${BENCH_COUNT:-200}
rounds=${BENCH_ROUNDS:-5}
build=$bench_build
modes=${BENCH_MODES:-plain tls refused}
port_ours=${BENCH_PORT_QORVEX:-2137}
port_ref=${BENCH_PORT_VSFTPD:-2138}
ipc_key=0x51be1000

bench_prepare "$build" qorvex qvstrings
bench_site "$build" "$ipc_key"
root=$work/qorvex/root
cert=$root/ftpd.pem

# qorvex: an account with a password in the daemon's hash form.
password=bench-login-1
salt=$(openssl rand -hex 4)
key=$(openssl kdf -keylen 20 -kdfopt digest:SHA1 -kdfopt "pass:$password" \
    -kdfopt "hexsalt:$salt" -kdfopt iter:100 PBKDF2 | tr -d ':\n' | tr 'A-F' 'a-f')
echo "bench:\$$salt\$$key:100:300:0:/site:/bin/false" >> "$root/etc/passwd"
printf 'GROUP local 0\nIP *@127.0.0.1\n' > "$root/ftp-data/users/bench"

# vsftpd: its anonymous login, in a root it may not write.
mkdir -p "$work/anon"
bench_vsftpd_anonymous "$work/anon"

bench_start "$port_ours" "$work/qorvex.log" "$repo/$build/qorvex" -r "$work/qorvex/qorvex.conf" -l
bench_start "$port_ref" "$work/vsftpd.log" /usr/sbin/vsftpd "$work/vsftpd.conf"

for mode in $modes; do
    if [ "$mode" = refused ]; then
        measure() {
            python3 bench/login_client.py refused "$count" "$port_ours" nobody-here "$password" \
                "$port_ours" bench wrong-password
        }
        echo "== refused logins on qorvex, $count sessions a round, one client"
        bench_rounds "$rounds" measure unknown-name known-name
        continue
    fi
    measure() {
        python3 bench/login_client.py "$mode" "$count" "$port_ours" bench "$password" \
            "$port_ref" anonymous bench@example.org
    }
    echo "== logins, $mode, $count sessions a round, one client"
    bench_rounds "$rounds" measure
    echo "(seconds are per $count sessions)"
done

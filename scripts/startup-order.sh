#!/usr/bin/env bash
# Writes cmake/startup-order.txt, the functions a plain session runs from
# exec to QUIT (the C library's and OpenSSL's among them), one a line, for
# lld to lay out side by side in the static build (CMakeLists.txt). Run it
# again when the start-up changes; names it no longer finds cost nothing.
#   scripts/startup-order.sh [BUILD]    BUILD: a QORVEX_STATIC=ALL build (build-static)
# Needs root (the daemon changes root), valgrind and systemd-socket-activate.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-static}
port=${ORDER_PORT:-2139}
key=0x51be0f00
work=$(mktemp -d /tmp/qorvex-order.XXXXXX)
pid=
# shellcheck source=scripts/site-layout.sh
. scripts/site-layout.sh
cleanup() {
    [ -z "$pid" ] || kill "$pid" 2>/dev/null || true
    wait 2>/dev/null || true
    qorvex_remove_ipc "$key"
    rm -rf "$work"
}
trap cleanup EXIT

qorvex_site_layout "$work/qorvex" "$key" "qorvex" "$build/qvstrings.bin"
# The profile is written at exit, from inside the site root: the same path there.
profiles=$work/profiles
mkdir -p "$profiles" "$work/qorvex/root$profiles"
systemd-socket-activate --inetd -a -l "127.0.0.1:$port" \
    valgrind --tool=callgrind --demangle=no --compress-strings=no \
    --callgrind-out-file="$profiles/session.%p" \
    "$PWD/$build/qorvex" -r "$work/qorvex/qorvex.conf" >"$work/activator.log" 2>&1 &
pid=$!
for _ in $(seq 100); do
    grep -q "Listening on" "$work/activator.log" && break
    sleep 0.05
done
# Five sessions to warm up (the first checks the TLS set-up), then the one profiled.
python3 bench/startup_client.py "$port" 1 >/dev/null
sleep 1
profile=$(ls -t "$work/qorvex/root$profiles"/session.* | head -1)

python3 - "$profile" "$build/qorvex" > cmake/startup-order.txt <<'PY'
import re
import subprocess
import sys

names = []
for line in open(sys.argv[1]):
    m = re.match(r"c?fn=(.*)", line)
    if m and not m.group(1).startswith("0x"):
        name = m.group(1).split("'")[0]          # "'2": callgrind's recursion depth
        if name not in names:
            names.append(name)
# The C library picks a string function's variant for the processor at
# start-up, and valgrind's is not the one that runs: every variant goes in.
code = [f.split()[-1] for f in subprocess.run(["nm", sys.argv[2]], capture_output=True,
                                                text=True, check=True).stdout.splitlines()
        if len(f.split()) == 3 and f.split()[1] in "tTwWiI"]
variant = re.compile(r"^(__\w+?)_(avx2|avx512|avx|evex|sse2|sse4|ssse3)")
out = []
for name in names:
    out.append(name)
    m = variant.match(name)
    if m:
        out += [c for c in code if c != name and variant.match(c) and variant.match(c).group(1) == m.group(1)]
seen = set()
for name in out:
    if name not in seen:
        seen.add(name)
        print(name)
PY
echo "cmake/startup-order.txt: $(wc -l < cmake/startup-order.txt) functions"

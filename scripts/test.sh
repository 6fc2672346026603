#!/usr/bin/env bash
# Installs what is missing, builds qorvex into ./build, the build the README
# installs and the demo runs, and runs every test (unit and end-to-end) on it
# under ctest; builds it again into ./build-asan with AddressSanitizer, its
# leak check and UndefinedBehaviorSanitizer, and runs every test there too.
# The fuzz target of the lexer and the grammar is built and run on its
# corpus for a bounded time. Last, the other link modes (README, "A faster
# build") are built and run the tests of what linking libraries in can
# break: start-up, login, TLS and the host's services. Exits non-zero on any
# failure.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)

bash scripts/install-deps.sh
python3 scripts/check-layers.py
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQORVEX_WERROR=ON >/dev/null
cmake --build build -j"$jobs"
ctest --test-dir build --output-on-failure --no-tests=error -j"$jobs"

# The optimised build a packager makes must compile without a warning too.
cmake -S . -B build-release -DCMAKE_BUILD_TYPE=Release -DQORVEX_WERROR=ON >/dev/null
cmake --build build-release -j"$jobs"

cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQORVEX_SANITIZE=ON >/dev/null
cmake --build build-asan -j"$jobs"
ctest --test-dir build-asan --output-on-failure --no-tests=error -j"$jobs"

# The fuzz target builds with clang's libFuzzer; a bounded run on its corpus
# keeps it building and finding nothing. New inputs go to a scratch corpus.
bash scripts/install-deps.sh clang libclang-rt-dev
CC=clang CXX=clang++ cmake -S . -B build-fuzz -DQORVEX_FUZZ=ON >/dev/null
cmake --build build-fuzz -j"$jobs" --target lexer_fuzz
mkdir -p build-fuzz/corpus
build-fuzz/lexer_fuzz -max_total_time=45 -artifact_prefix=build-fuzz/ \
    build-fuzz/corpus tests/fuzz/corpus

# What a link mode changes is how the program starts and which copies of
# OpenSSL, libcrypt and the C library it runs: the start and its checks,
# logins and the account files, TLS on both connections, the host's name and
# group services, and the README's own demo. (Their slow tests, which wait
# out the daemon's timers, are left to the passes above.)
link_tests='^e2e\.(test_startup|test_start_up_edges|test_login|test_login_groups|test_tls|test_protected_data|test_out_of_the_box)$'
for mode in LIBS ALL; do
    dir=build-$(tr '[:upper:]' '[:lower:]' <<<"$mode")
    cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQORVEX_STATIC="$mode" -DQORVEX_WERROR=ON >/dev/null
    # What those tests run: the daemon, its strings, the site-creation tool
    # and, where the daemon itself is not one, a program with every library
    # linked in.
    targets=(qorvex qvstrings site_defaults)
    [ "$mode" = ALL ] || targets+=(qorvex_all)
    cmake --build "$dir" -j"$jobs" --target "${targets[@]}"
    ctest --test-dir "$dir" --output-on-failure --no-tests=error -j"$jobs" -R "$link_tests"
done

#!/usr/bin/env bash
# Installs what is missing, builds qorvex into ./build and runs every test
# (unit and end-to-end) under ctest; does the same in ./build-static, the
# faster build; then builds it again into ./build-asan
# with AddressSanitizer, its leak check and UndefinedBehaviorSanitizer, and
# runs every test there too. Exits non-zero on any failure.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
python3 scripts/check-layers.py
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQORVEX_WERROR=ON >/dev/null
cmake --build build -j"$(nproc)"
ctest --test-dir build --output-on-failure --no-tests=error -j"$(nproc)"

# The optimised build a packager makes must compile without a warning too.
cmake -S . -B build-release -DCMAKE_BUILD_TYPE=Release -DQORVEX_WERROR=ON >/dev/null
cmake --build build-release -j"$(nproc)"

# The faster build (README): the C library and OpenSSL linked in, with a
# start of its own (src/protocol/entry.cpp). Every test runs on it too.
bash scripts/install-deps.sh lld
cmake -S . -B build-static -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQORVEX_STATIC=ALL -DQORVEX_WERROR=ON >/dev/null
cmake --build build-static -j"$(nproc)"
ctest --test-dir build-static --output-on-failure --no-tests=error -j"$(nproc)"

cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQORVEX_SANITIZE=ON >/dev/null
cmake --build build-asan -j"$(nproc)"
ctest --test-dir build-asan --output-on-failure --no-tests=error -j"$(nproc)"

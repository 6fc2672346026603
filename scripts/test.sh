#!/usr/bin/env bash
# Installs what is missing, builds qorvex into ./build and runs every test
# (unit and end-to-end) under ctest; then builds it again into ./build-asan
# with AddressSanitizer, its leak check and UndefinedBehaviorSanitizer, and
# runs every test there too. Exits non-zero on any failure.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)"
ctest --test-dir build --output-on-failure --no-tests=error -j"$(nproc)"

cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQORVEX_SANITIZE=ON >/dev/null
cmake --build build-asan -j"$(nproc)"
ctest --test-dir build-asan --output-on-failure --no-tests=error -j"$(nproc)"

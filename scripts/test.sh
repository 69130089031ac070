#!/bin/sh
# Installs what is missing, builds, and runs every test: the unit tests and
# the end-to-end tests of the Windows exe under Wine, of the native build, and
# of the native build under AddressSanitizer and UndefinedBehaviorSanitizer;
# then each fuzz target for a bounded time and the benchmark on a tiny corpus
# (to keep it working; nothing is timed here).
set -eu
cd "$(dirname "$0")/.."
scripts/install-deps
scripts/build

cmake -S . -B build-native >&2
cmake --build build-native -j"$(nproc)" >&2
cmake -S . -B build-native-asan -DZARN_SANITIZE=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo >&2
cmake --build build-native-asan -j"$(nproc)" >&2

# A fresh Wine prefix is made once here, not by tests racing each other.
scripts/wine-run wineboot --init >/dev/null 2>&1 || true
wineserver -w || true

ctest --test-dir build-native --output-on-failure
ctest --test-dir build-native-asan --output-on-failure
ctest --test-dir build --output-on-failure
tests/fuzz/run-fuzzers "${ZARN_FUZZ_SECONDS:-60}"
bench/run --tiny

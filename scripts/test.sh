#!/bin/sh
# Installs what is missing, builds, and runs every test: the unit tests
# natively and cross-built under Wine, and the end-to-end tests of the exe.
set -eu
cd "$(dirname "$0")/.."
scripts/install-deps
scripts/build

cmake -S . -B build-native >&2
cmake --build build-native -j"$(nproc)" >&2

# A fresh Wine prefix is made once here, not by tests racing each other.
scripts/wine-run wineboot --init >/dev/null 2>&1 || true
wineserver -w || true

ctest --test-dir build-native --output-on-failure
ctest --test-dir build --output-on-failure

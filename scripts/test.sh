#!/bin/sh
# Installs what is missing, then builds and tests.
#
#   scripts/test.sh           everything, as CI runs it
#   scripts/test.sh --quick   the loop while changing code
#
# Everything: builds every configuration of CMakePresets.json and runs every
# test: the unit tests and the end-to-end tests of the Windows exe under
# Wine, of the native build, and of the native build under AddressSanitizer
# and UndefinedBehaviorSanitizer and under ThreadSanitizer; then each fuzz
# target for a bounded time ($ZARN_FUZZ_SECONDS, default 60) and the
# benchmark on a tiny corpus with the builds made here (to keep it working;
# nothing is timed here).
#
# --quick: builds the native configuration only and runs its unit tests and
# end-to-end tests; no Wine, no sanitizers, no packages, no fuzzing.
#
# Both also check the C++ files the change touches with clang-format and
# clang-tidy, once the native configuration (whose compile database
# clang-tidy reads) is built: scripts/lint, on the change since the merge
# base with main, or else the last commit; nothing where there is neither.
set -eu
cd "$(dirname "$0")/.."
case "${1:-}" in
    "") quick="" ;;
    --quick) quick=yes ;;
    *) echo "usage: scripts/test.sh [--quick]" >&2; exit 2 ;;
esac
scripts/install-deps

if [ -n "$quick" ]; then
    scripts/build native >/dev/null
    scripts/lint
    exec ctest --preset native --tests-regex '^(unit|end_to_end)_'
fi

windows=$(scripts/build windows)
for preset in native native-asan native-tsan; do
    scripts/build "$preset" >/dev/null
done
scripts/lint

# Wine runs in the Windows build tree's prefix, the one scripts/wine-run
# names (and makes on its first run) and the tests use, whatever WINEPREFIX
# the caller has: nothing here touches the user's prefix or waits for the
# user's Wine programs, and every wineserver call below reaches only this
# prefix's server.
WINEPREFIX=$(env -u WINEPREFIX scripts/wine-run --prefix)
export WINEPREFIX
trap 'wineserver -k 2>/dev/null || true' EXIT

for preset in native native-asan native-tsan windows; do
    ctest --preset "$preset"
done
# Whatever a test left running in the prefix ends here; the benchmark starts
# a server of its own, pinned to one processor. Its tiny corpora stay in the
# build tree, away from a real benchmark that may be running in /tmp.
wineserver -k 2>/dev/null || true
tests/fuzz/run-fuzzers "${ZARN_FUZZ_SECONDS:-60}"
bench/run --tiny --no-build --wineprefix "$WINEPREFIX" --tmp "$windows/bench-tiny"

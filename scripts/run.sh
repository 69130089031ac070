#!/bin/sh
# Installs what is missing, builds zarncopy.exe and runs it under Wine on the
# arguments given, which are Windows paths (the Linux root is drive Z:):
#   scripts/run.sh 'Z:\home\me\data' 'Z:\home\me\backup\' /S
# Wine runs in the build tree's prefix, as in the tests, unless WINEPREFIX
# names another (scripts/wine-run chooses).
set -eu
top="$(cd "$(dirname "$0")/.." && pwd)"
"$top/scripts/install-deps"
windows=$("$top/scripts/build" windows --target zarncopy)
exec "$top/scripts/wine-run" "$windows/zarncopy.exe" "$@"

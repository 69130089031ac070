#!/bin/sh
# Installs what is missing, builds zarncopy.exe and runs it under Wine on the
# arguments given: scripts/run.sh SOURCE [DEST] [/S] [/C]
set -eu
top="$(cd "$(dirname "$0")/.." && pwd)"
"$top/scripts/install-deps"
windows=$("$top/scripts/build" windows --target zarncopy)
exec "$top/scripts/wine-run" "$windows/zarncopy.exe" "$@"

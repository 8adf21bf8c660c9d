#!/usr/bin/env bash
# Runs a cross-built Windows suite under Wine: tests/wine_ctest.sh BUILD_DIR [ctest options].
# One persistent wineserver serves the whole run (a Windows process then starts in a tenth of
# the time), in the Wine prefix of the build folder that the build's emulator command uses.
set -uo pipefail
build=$(cd "$1" && pwd)
shift
export WINEPREFIX="$build/wine-prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="

mkdir -p "$WINEPREFIX"
wineserver -p -f &
server=$!
# Wine's own background processes (services and the like) outlive a server that is merely
# killed: -k ends every process of this prefix, then the server itself.
stop() {
    wineserver -k 2>/dev/null || kill "$server" 2>/dev/null
    wait "$server" 2>/dev/null
}
trap 'stop; exit 130' INT TERM

status=0
# The first Windows process of a session starts Wine's background services, which keep its
# output open for as long as the server runs: wineboot is that process here, not a test (ctest
# would wait on the test's output until its time-out). Making a new prefix takes several seconds.
wine wineboot >"$build/wineboot.log" 2>&1 || status=$?
if [ "$status" -eq 0 ]; then
    ctest --test-dir "$build" --output-on-failure "$@" || status=$?
fi
stop
exit "$status"

#!/usr/bin/env bash
# Runs a cross-built Windows suite under Wine: tests/wine_ctest.sh BUILD_DIR [ctest options].
# One persistent wineserver serves the whole run (a Windows process then starts in a tenth of
# the time), in the Wine prefix of the build folder that the build's emulator command uses.
set -uo pipefail
build=$(cd "$1" && pwd)
shift

# The suite runs in a network namespace of its own: its loopback is its alone. Tests relaunch a
# server on the port it has just shut down, and on Linux they keep the port reserved meanwhile;
# under Wine they cannot (Wine gives every socket SO_REUSEADDR on the Linux side, so no holder
# keeps a Wine bind off a port, and the Windows listener shares its port with none), so any
# other program on the machine that binds port 0 or connects could take the port in between.
# As root (CI's chroot too) unshare --net does it; else a user namespace maps the user to root.
if [ "${QUORLIN_WINE_NETNS:-}" != inside ]; then
    for unshare in "unshare --net" "unshare --map-root-user --net"; do
        if $unshare -- sh -c 'ip link set lo up' 2>/dev/null; then
            QUORLIN_WINE_NETNS=inside exec $unshare -- "$BASH" "$0" "$build" "$@"
        fi
    done
    echo "wine_ctest.sh: no network namespace (unshare --net, ip): the suite shares the machine's loopback"
else
    ip link set lo up || exit 1
fi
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

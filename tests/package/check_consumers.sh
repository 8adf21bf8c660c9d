#!/usr/bin/env bash
# Checks an installed quorlin as its users meet it: the files and SONAMEs, the installed
# quorlin-host serving the installed client library, and consumers built with CMake (with and
# without COMPONENTS client) and with pkg-config, run against it.
#   check_consumers.sh PREFIX LIBDIR WORK SOURCE CC "CFLAGS" [system]
# LIBDIR is the library directory under PREFIX (lib, lib/x86_64-linux-gnu). With "system",
# PREFIX is an unpacked package standing in for /usr: pkg-config must then print bare flags,
# and the compiler is pointed at PREFIX by hand.
set -euo pipefail
prefix=$1 libdir=$2 work=$3 source=$4 cc=$5 cflags=${6:-} system=${7:-}
libs="$prefix/$libdir"
rm -rf "$work"
mkdir -p "$work"
fail() {
    echo "check_consumers.sh: $*" >&2
    exit 1
}

for file in include/quorlin.h include/quorlin-client.h "$libdir/pkgconfig/quorlin.pc" \
    "$libdir/pkgconfig/quorlin-client.pc" "$libdir/cmake/quorlin/quorlinConfig.cmake" \
    "$libdir/cmake/quorlin/quorlinConfigVersion.cmake" bin/quorlin-host bin/quorlin-send; do
    [ -e "$prefix/$file" ] || fail "not installed: $file"
done
for library in quorlin quorlin-client; do
    objdump -p "$libs/lib$library.so" | grep -q "SONAME *lib$library.so.0$" ||
        fail "lib$library.so is not called lib$library.so.0"
done

# The installed host, on a free port: a port taken makes it exit, and the next one is tried.
host=""
stop_host() { [ -z "$host" ] || kill "$host" 2>/dev/null || true; }
trap stop_host EXIT
for attempt in $(seq 1 20); do
    port=$((20000 + (RANDOM * 7 + attempt * 1009) % 40000))
    LD_LIBRARY_PATH="$libs" "$prefix/bin/quorlin-host" --port "$port" --reply logged \
        >"$work/host.log" 2>&1 &
    host=$!
    for _ in $(seq 1 100); do  # up to 10 s for it to listen or give up
        grep -q "listening on" "$work/host.log" && break 2
        kill -0 "$host" 2>/dev/null || break
        sleep 0.1
    done
    stop_host
    host=""
done
[ -n "$host" ] || fail "the installed quorlin-host did not start: $(cat "$work/host.log")"

# Found by CMake.
for variant in OFF ON; do
    cmake -S "$source" -B "$work/cmake-$variant" -DCLIENT_ONLY=$variant \
        -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_C_COMPILER="$cc" -DCMAKE_C_FLAGS="$cflags" \
        >"$work/cmake-$variant.log" 2>&1 || fail "configuring ($variant): $(cat "$work/cmake-$variant.log")"
    cmake --build "$work/cmake-$variant" >>"$work/cmake-$variant.log" 2>&1 ||
        fail "building ($variant): $(cat "$work/cmake-$variant.log")"
done
"$work/cmake-OFF/consumer"
"$work/cmake-ON/client_consumer" "$port"

# Found by pkg-config.
export PKG_CONFIG_PATH="$libs/pkgconfig"
for pair in quorlin:consumer quorlin-client:client_consumer; do
    package=${pair%%:*} program=${pair#*:}
    flags=$(pkg-config --cflags --libs "$package")
    if [ -n "$system" ]; then
        [ "$(echo $flags)" = "-l$package" ] || fail "pkg-config $package prints $flags"
        flags="-I$prefix/include -L$libs $flags"
    fi
    # shellcheck disable=SC2086  # the flags are words
    "$cc" "$source/$program.c" -o "$work/$program-pc" $flags $cflags
done
LD_LIBRARY_PATH="$libs" "$work/consumer-pc"
LD_LIBRARY_PATH="$libs" "$work/client_consumer-pc" "$port"

# Linked in from the archives, with what pkg-config --static names besides: no quorlin library
# left to load.
for pair in quorlin:consumer quorlin-client:client_consumer; do
    package=${pair%%:*} program=${pair#*:}
    [ -f "$libs/lib$package.a" ] || fail "not installed: $libdir/lib$package.a"
    others=$(pkg-config --static --libs "$package" | sed "s/-L[^ ]*//g; s/-l$package\b//")
    # shellcheck disable=SC2086  # the flags are words
    "$cc" "$source/$program.c" -o "$work/$program-static" -I"$prefix/include" \
        "$libs/lib$package.a" $others $cflags
    dynamic=$(readelf -d "$work/$program-static")
    ! grep -q "lib$package\.so" <<<"$dynamic" || fail "$program-static loads lib$package.so"
done
"$work/consumer-static"
"$work/client_consumer-static" "$port"

stop_host
wait "$host" 2>/dev/null || true
grep -q '"app.started" "pid=42"' "$work/host.log" || fail "the host logged: $(cat "$work/host.log")"
host=""
echo "consumers ok against $prefix"

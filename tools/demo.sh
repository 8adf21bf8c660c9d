#!/usr/bin/env bash
# The demo: a host serves on a free port, a client sends it messages (one at a time, from files
# and standard input, and as a keep-alive chain), the host stops and its log is shown; then the
# same with the Python host; then a host that stores what it receives, and queries of its store.
# Everything it starts, it stops, and every wait is bounded.
set -euo pipefail
build=${1:-build}
host="$build/tools/quorlin-host"
send="$build/tools/quorlin-send"
logs=$(mktemp -d)
pids=()
trap 'for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done; rm -rf "$logs"' EXIT

# Starts a server command (given a --port after it) on a free port, its output going to the log
# file $1: tries ports until the server says it listens (QUORLIN_DEMO_PORT first, if set).
# Sets $port and adds the server to $pids.
start() {
  local log=$1 attempt pid
  shift
  for attempt in $(seq 1 10); do
    port=$((20000 + RANDOM % 40000))
    [ "$attempt" = 1 ] && [ -n "${QUORLIN_DEMO_PORT:-}" ] && port=$QUORLIN_DEMO_PORT
    "$@" --port "$port" >"$log" 2>&1 &
    pid=$!
    for _ in $(seq 1 100); do  # at most 10 s
      if grep -q '^listening on' "$log"; then
        pids+=("$pid")
        echo "(the server is up on port $port)"
        return 0
      fi
      kill -0 "$pid" 2>/dev/null || break  # the port was taken: the server ended
      sleep 0.1
    done
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  echo "demo: no server started on any of ten ports" >&2
  return 1
}

# Stops the server with SIGTERM and shows what it printed.
stop() {
  kill -TERM "$1"
  wait "$1"
  echo "--- what the server printed"
  cat "$2"
}

echo "=== quorlin-host on a free port"
start "$logs/host" "$host" --reply "logged"

echo "--- one message with two values"
"$send" "127.0.0.1:$port" app.started pid=42 mode=demo
echo "--- a line break and an escape sequence, printed safely"
"$send" "127.0.0.1:$port" app.warning $'two\nlines\x1b[31m'
echo "--- a long value is cut, with its length shown"
"$send" "127.0.0.1:$port" app.dump "$(printf 'x%.0s' $(seq 1 300))"
echo "--- values from a file and from standard input"
value_file=$(mktemp)
printf 'from a file\n' >"$value_file"
echo "from stdin" | "$send" "127.0.0.1:$port" app.values "@$value_file" @-
rm -f "$value_file"
echo "--- a keep-alive chain: three messages over one connection, served on a channel thread"
printf '%s\n' 'job||KeepAlive step=1' 'job||KeepAlive "step 2"' 'job.done step=3' |
  "$send" --keepalive "127.0.0.1:$port"
echo "--- stopping the host"
stop "${pids[0]}" "$logs/host"
echo "--- a client once nobody listens: exit status 2 and one line on stderr"
"$send" "127.0.0.1:$port" app.late || echo "(exit status $?)"

if command -v python3 >/dev/null 2>&1; then
  echo "=== the Python host (quorlin.Host over ctypes) on a free port"
  start "$logs/python" env PYTHONPATH="$(dirname "$0")/../python" python3 -m quorlin host \
    --library "$build/libquorlin.so" --reply "from python"
  "$send" "127.0.0.1:$port" app.started $'zero\x01byte' ""
  printf '%s\n' 'py||KeepAlive one' 'py.last two' | "$send" --keepalive "127.0.0.1:$port"
  stop "${pids[1]}" "$logs/python"
fi
echo "=== quorlin-host --store: every message kept in an SQLite file, read back by quorlin-query"
start "$logs/store-host" "$host" --store "$logs/demo.db"
"$send" "127.0.0.1:$port" app.started pid=42 >/dev/null
"$send" "127.0.0.1:$port" app.warning "disk almost full" "$(printf '\xff\xfe')" >/dev/null
printf '%s\n' 'job||KeepAlive step=1' 'job.done "all steps"' | "$send" --keepalive "127.0.0.1:$port" >/dev/null
kill -TERM "${pids[-1]}"
wait "${pids[-1]}"
echo "--- quorlin-query demo.db (everything, as the host prints it)"
"$build/tools/quorlin-query" "$logs/demo.db"
echo "--- quorlin-query demo.db --grep full (words, from the full-text index)"
"$build/tools/quorlin-query" "$logs/demo.db" --grep full
echo "--- quorlin-query demo.db --name 'job*' --json (the values whole, as JSON)"
"$build/tools/quorlin-query" "$logs/demo.db" --name 'job*' --json
trap - EXIT
rm -rf "$logs"
echo "=== demo done"

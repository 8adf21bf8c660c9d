#!/usr/bin/env bash
# The demo: a host serves on a fixed port, a client sends it messages (one at a time, from files
# and standard input, and as a keep-alive chain), the host stops; then the same with the Python
# host. Everything it starts, it stops, and every wait is bounded.
set -euo pipefail
build=${1:-build}
port=${QUORLIN_DEMO_PORT:-7400}
python_port=$((port + 1))
host="$build/tools/quorlin-host"
send="$build/tools/quorlin-send"
pids=()
trap 'for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done' EXIT

# Waits (at most 5 s) until a server answers on the port.
wait_for() {
  for _ in $(seq 1 50); do
    "$send" --timeout 1000 "127.0.0.1:$1" demo.ready >/dev/null 2>&1 && return 0
    sleep 0.1
  done
  echo "demo: no server on port $1" >&2
  return 1
}

stop() {
  kill -TERM "$1"
  wait "$1"
}

echo "=== quorlin-host on port $port (its lines start with a date)"
"$host" --port "$port" --reply "logged" &
pids+=($!)
wait_for "$port"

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
stop "${pids[0]}"
echo "--- a client once nobody listens: exit status 2 and one line on stderr"
"$send" "127.0.0.1:$port" app.late || echo "(exit status $?)"

if command -v python3 >/dev/null 2>&1; then
  echo "=== the Python host (ctypes) on port $python_port"
  python3 "$(dirname "$0")/python/quorlin_host.py" --library "$build/libquorlin.so" --port "$python_port" \
    --reply "from python" &
  pids+=($!)
  wait_for "$python_port"
  "$send" "127.0.0.1:$python_port" app.started $'zero\x01byte' ""
  printf '%s\n' 'py||KeepAlive one' 'py.last two' | "$send" --keepalive "127.0.0.1:$python_port"
  stop "${pids[1]}"
fi
trap - EXIT
echo "=== demo done"

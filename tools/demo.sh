#!/usr/bin/env bash
# The demo: a host serves on a fixed port, a client sends it a few messages, the host stops.
set -euo pipefail
build=${1:-build}
port=${QUORLIN_DEMO_PORT:-7400}
host="$build/tools/quorlin-host"
send="$build/tools/quorlin-send"

"$host" --port "$port" --reply "logged" &
host_pid=$!
trap 'kill "$host_pid" 2>/dev/null || true' EXIT

# Wait (bounded) until the server answers.
for _ in $(seq 1 50); do
  "$send" "127.0.0.1:$port" hello >/dev/null 2>&1 && break
  sleep 0.1
done

echo "--- client: one message with two values"
"$send" "127.0.0.1:$port" "app.started" "pid=42" "mode=demo"
echo "--- client: a value with a line break and an escape character, printed safely"
"$send" "127.0.0.1:$port" "app.warning" $'two\nlines\x1b[31m'
echo "--- client: an empty value"
"$send" "127.0.0.1:$port" "app.empty" ""

echo "--- stopping the host"
kill -TERM "$host_pid"
wait "$host_pid"
trap - EXIT
echo "--- demo done"

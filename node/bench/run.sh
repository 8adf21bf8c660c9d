#!/usr/bin/env bash
# The Node.js transports' benchmark: quorlin-host --json writing to a file and a TCP sink run on
# one set of CPUs, the benchmark (with pino's worker thread) on another.
#   node/bench/run.sh BUILD_DIR [--short]     (BUILD_DIR as seen from where it is called)
set -euo pipefail
build=$(realpath "${1:-build}")
cd "$(dirname "$0")/.."
mode=${2:-}
[ -d node_modules ] || npm ci --prefer-offline --no-audit --no-fund
scratch=$(mktemp -d)
cores=$(nproc)
if [ "$cores" -ge 4 ]; then
  servers="1-$((cores / 2 - 1))"; load="$((cores / 2))-$((cores - 1))"
elif [ "$cores" -ge 2 ]; then
  servers=0; load=1
else
  servers=0; load=0
fi
echo "servers on CPUs $servers, the benchmark on CPUs $load"
port=$(node -e "const s=require('net').createServer().listen(0,'127.0.0.1',()=>{console.log(s.address().port);s.close()})")
taskset -c "$servers" "$build/tools/quorlin-host" --json --port "$port" >"$scratch/host.jsonl" 2>"$scratch/host.err" &
host=$!
sinkport="$scratch/sink.port"
taskset -c "$servers" node -e "
  const s = require('net').createServer((c) => c.resume()).listen(0, '127.0.0.1', () => {
    require('fs').writeFileSync(process.argv[1], String(s.address().port)) })" "$sinkport" &
sink=$!
trap 'kill $host $sink 2>/dev/null; wait $host $sink 2>/dev/null; rm -rf "$scratch"' EXIT
trap 'exit 1' INT TERM
for _ in $(seq 100); do
  grep -q "listening on" "$scratch/host.err" 2>/dev/null && [ -s "$sinkport" ] && break
  sleep 0.1
done
taskset -c "$load" node bench/bench.mjs --port "$port" --sink "$(cat "$sinkport")" --dir "$scratch" $mode
echo "quorlin-host wrote $(wc -l <"$scratch/host.jsonl") JSON lines"

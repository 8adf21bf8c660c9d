#!/usr/bin/env bash
# The Node.js transports' benchmark (node/bench/bench.mjs). It splits the CPUs it may run on (its
# own affinity, as taskset or a cgroup set it) in two: the hosts on the first half, the
# application on the second half but its last quarter; when that half has 4 CPUs or more, the
# HTTP case runs its server on the first two of them and its load on the others. Everything it
# starts is stopped and its scratch directory removed at the end.
#   node/bench/run.sh BUILD_DIR [--short]     (BUILD_DIR as seen from where it is called)
set -euo pipefail
build=$(realpath "${1:-build}")
mode=${2:-}
source_dir=$(realpath "$(dirname "$0")/../..")
cd "$source_dir/node"
[ -d node_modules ] || npm ci --prefer-offline --no-audit --no-fund

# The allowed CPUs, one a line, from "0-3,8,10-11".
cpus=()
for part in $(sed -n 's/^Cpus_allowed_list:\s*//p' /proc/self/status | tr ',' ' '); do
  if [[ $part == *-* ]]; then cpus+=($(seq "${part%-*}" "${part#*-}")); else cpus+=("$part"); fi
done
count=${#cpus[@]}
join() { local IFS=,; echo "$*"; }
if [ "$count" -ge 2 ]; then
  half=$((count / 2))
  hosts=$(join "${cpus[@]:0:half}")
  app_cpus=("${cpus[@]:half}")
else
  hosts=${cpus[0]}
  app_cpus=("${cpus[0]}")
fi
if [ "${#app_cpus[@]}" -ge 4 ]; then
  quarter=$((${#app_cpus[@]} / 4))
  app=$(join "${app_cpus[@]:0:${#app_cpus[@]}-quarter}")
  http_server=$(join "${app_cpus[@]:0:2}")
  load=$(join "${app_cpus[@]:2}")
else
  load=''
  http_server=''
  app=$(join "${app_cpus[@]}")
fi
http_sets=${load:+; the HTTP case: its server on $http_server, the load on $load}
echo "CPUs allowed: $(join "${cpus[@]}"); hosts on $hosts, the application on $app$http_sets"
[ -n "$load" ] || echo "the HTTP case is left out: it needs 8 CPUs or more (its server on 2, its load on 2 or more, the hosts on as many), and $count are allowed"

scratch=$(mktemp -d "${TMPDIR:-/tmp}/quorlin-bench-node.XXXXXX")
children=()
finish() {
  status=$?
  for child in "${children[@]}"; do kill "$child" 2>/dev/null || true; done
  for child in "${children[@]}"; do wait "$child" 2>/dev/null || true; done
  rm -rf "$scratch"
  exit "$status"
}
trap finish EXIT
trap 'exit 1' INT TERM

free_port() {
  node -e "const s=require('net').createServer().listen(0,'127.0.0.1',()=>{console.log(s.address().port);s.close()})"
}

# bench-host: answers "ok", may decline every Nth message and wait before each reply.
cc -O2 -std=c11 -D_DEFAULT_SOURCE -I"$source_dir/include" bench/host.c -L"$build" -lquorlin \
  -Wl,-rpath,"$build" -o "$scratch/bench-host"

# Each server on a port that was free a moment ago; another program can take it meanwhile, so
# a server that cannot listen is started again on another port (five tries).
declare -A port
start_server() { # the name of a server, then its command with PORT for its port
  local name=$1
  shift
  for _ in 1 2 3 4 5; do
    port[$name]=$(free_port)
    taskset -c "$hosts" "${@//PORT/${port[$name]}}" 2>"$scratch/$name.err" >/dev/null &
    local child=$!
    children+=("$child")
    for _ in $(seq 100); do
      grep -q "listening on" "$scratch/$name.err" 2>/dev/null && return 0
      kill -0 "$child" 2>/dev/null || break
      sleep 0.1
    done
    kill "$child" 2>/dev/null || true
  done
  echo "the $name did not start:"
  cat "$scratch/$name.err"
  exit 1
}
start_server host "$build/tools/quorlin-host" --json --port PORT
start_server counting "$scratch/bench-host" PORT 0 0
start_server declining "$scratch/bench-host" PORT 10 0
start_server slow "$scratch/bench-host" PORT 0 1000
start_server sink node -e "require('net').createServer((c) => c.resume()).listen(Number(process.argv[1]), '127.0.0.1',
  () => console.error('listening on', process.argv[1]))" PORT
printf '{"host": %s, "counting": %s, "declining": %s, "slow": %s, "sink": %s}\n' \
  "${port[host]}" "${port[counting]}" "${port[declining]}" "${port[slow]}" "${port[sink]}" >"$scratch/ports.json"

QUORLIN_BENCH_HOST_CPUS=$hosts QUORLIN_BENCH_APP_CPUS=$app QUORLIN_BENCH_HTTP_SERVER_CPUS=$http_server taskset -c "$app" node bench/bench.mjs --ports "$scratch/ports.json" \
  --dir "$scratch" --http-cpus "$load" $mode
mkdir -p "$build/bench-results"
cp "$scratch/results.md" "$build/bench-results/node.md"
echo "the table is in $build/bench-results/node.md"

#!/usr/bin/env bash
# Runs the benchmark from a built tree.
#   bench/run.sh BUILD_DIR           full run: the results go into docs/performance.md (between
#                                    its result markers) and the plot into docs/performance.png
#   bench/run.sh BUILD_DIR --short   quick check: results and plot stay in BUILD_DIR/bench-results
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
mode=${2:-}
out="$build/bench-results"
mkdir -p "$out"

# Servers and the load generator run on disjoint CPU sets: unpinned, a one-channel round trip
# flips between same-core and cross-core wake-ups, which moves its figure more than anything
# the library does. On n cores: servers on 1..n/2-1, load on n/2..n-1 (on 2 cores, 0 and 1).
cores=$(nproc)
if command -v taskset >/dev/null && [ "$cores" -ge 2 ]; then
  half=$((cores / 2))
  if [ "$cores" -ge 4 ]; then server_cpus="1-$((half - 1))"; else server_cpus=0; fi
  load_cpus="$half-$((cores - 1))"
  echo "pinned: servers on CPUs $server_cpus, load generator on CPUs $load_cpus"
  QUORLIN_BENCH_SERVER_CPUS=$server_cpus QUORLIN_BENCH_LOAD_CPUS=$load_cpus \
    taskset -c "$load_cpus" "$build/bench/quorlin-bench" $mode --out "$out"
else
  echo "not pinned: taskset (util-linux) missing or a single core"
  "$build/bench/quorlin-bench" $mode --out "$out"
fi

# The plot needs gnuplot (gnuplot-nox, which `make test` installs).
if command -v gnuplot >/dev/null; then
  gnuplot -e "data='$out/throughput.dat'; output='$out/performance.png'" bench/throughput.gp
  echo "plot: $out/performance.png"
else
  echo "no gnuplot (install gnuplot-nox): no plot"
fi

[ "$mode" = "--short" ] && exit 0
doc=docs/performance.md
awk -v results="$out/results.md" '
  /<!-- results: start -->/ { print; while ((getline line < results) > 0) print line; skip = 1; next }
  /<!-- results: end -->/ { skip = 0 }
  !skip' "$doc" > "$out/performance.md"
mv "$out/performance.md" "$doc"
[ -f "$out/performance.png" ] && cp "$out/performance.png" docs/performance.png
echo "results: $doc"

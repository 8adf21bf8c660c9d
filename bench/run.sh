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

"$build/bench/quorlin-bench" $mode --out "$out"

# The plot needs gnuplot; the benchmark installs it where it may (Debian, as root).
if ! command -v gnuplot >/dev/null && [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null; then
  DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends gnuplot-nox \
    >/dev/null || true
fi
if command -v gnuplot >/dev/null; then
  gnuplot -e "data='$out/throughput.dat'; output='$out/performance.png'" bench/throughput.gp
  echo "plot: $out/performance.png"
else
  echo "no gnuplot: no plot"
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

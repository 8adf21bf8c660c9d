#!/usr/bin/env bash
# Runs each fuzz harness from its seed corpus and what earlier runs found, and prints its
# figures. Any finding (crash, leak, hang, failed check, oversized allocation) fails the run; the
# input that caused it is kept under BUILD/fuzz-work/HARNESS/findings/.
#   fuzz/run.sh BUILD SECONDS          each harness for SECONDS
#   fuzz/run.sh BUILD SECONDS RUNS     the frame reader for RUNS executions (within a bound of
#                                      RUNS / 1000 seconds), the live server for SECONDS
set -uo pipefail
build=${1:-build-fuzz}
seconds=${2:-30}
runs=${3:-0}
here=$(cd "$(dirname "$0")" && pwd)

stat() {  # the value of one of libFuzzer's final figures in a log
  sed -n "s/^stat::$1: *//p" "$2" | tail -1
}

status=0
for harness in frame_reader live_server; do
  work=$build/fuzz-work/$harness
  mkdir -p "$work/corpus" "$work/findings"
  log=$work/last-run.log
  # An allocation of 8 MiB or more is a finding: memory follows the bytes of an input (at most
  # 8 KiB), never the lengths it announces (up to 2 GiB).
  options=(-print_final_stats=1 -timeout=30 -malloc_limit_mb=8
           -dict="$here/frames.dict" -artifact_prefix="$work/findings/")
  case $harness in
    # Inputs of 1 KiB cross every boundary of the reader's small sizes under this harness (see
    # fuzz/CMakeLists.txt) several times over; longer ones only cost executions.
    frame_reader)
      options+=(-max_len=1024)
      if [ "$runs" -gt 0 ]; then
        options+=(-runs="$runs" -max_total_time=$((runs / 1000)))
      else
        options+=(-max_total_time="$seconds")
      fi ;;
    live_server) options+=(-max_len=8192 -max_total_time="$seconds") ;;
  esac
  "$build/fuzz/${harness}_fuzzer" "${options[@]}" "$work/corpus" "$here/corpus/$harness" \
    >"$log" 2>&1
  result=$?
  done_line=$(grep -E '^#[0-9]+[[:space:]]+DONE' "$log" | tail -1)
  ran=$(sed -n 's/^Done [0-9]* runs in \([0-9]*\) second.*/\1/p' "$log" | tail -1)
  printf '%-13s %s executions in %s s (%s per second), coverage %s, corpus %s, peak RSS %s MB\n' \
    "$harness:" "$(stat number_of_executed_units "$log")" "${ran:-?}" \
    "$(stat average_exec_per_sec "$log")" \
    "$(sed -n 's/.* cov: \([0-9]*\).*/\1/p' <<<"$done_line")" \
    "$(sed -n 's/.* corp: \([0-9]*\).*/\1/p' <<<"$done_line")" "$(stat peak_rss_mb "$log")"
  if [ $result -ne 0 ]; then
    status=1
    echo "$harness: FINDING (exit $result); the end of its log ($log):"
    tail -60 "$log"
  fi
done
exit $status

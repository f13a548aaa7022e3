#!/usr/bin/env bash
# Runs each fuzz target for FUZZ_SECONDS (default 60) and sums up what it
# did. Usage: run_fuzzers.sh <build dir of the targets> <seed corpus root>
# <target>...
# New inputs go to <build dir>/corpus/<target> (the seeds in the tree are
# read, never written); crashes, leaks and time-outs to
# <build dir>/artifacts/<target>/. The script fails when any target found one.
set -u
build=$1
seeds=$2
shift 2
seconds=${FUZZ_SECONDS:-60}
status=0
for target in "$@"; do
  corpus=$build/corpus/$target
  artifacts=$build/artifacts/$target
  log=$build/logs/$target.log
  mkdir -p "$corpus" "$artifacts" "$(dirname "$log")"
  echo "== $target: $seconds s"
  # -close_fd_mask=1 silences what the library prints on standard output.
  "$build/$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -close_fd_mask=1 -print_final_stats=1 -artifact_prefix="$artifacts/" \
    "$corpus" "$seeds/$target" >"$log" 2>&1
  rc=$?
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
  cov=$(grep -o 'cov: [0-9]*' "$log" | tail -1)
  found=$(find "$artifacts" -type f | wc -l)
  echo "   exit $rc, ${runs:-?} executions, ${cov:-cov: ?}, $found artifact(s); log: $log"
  if [ "$rc" -ne 0 ] || [ "$found" -ne 0 ]; then
    status=1
    tail -n 30 "$log"
  fi
done
exit $status

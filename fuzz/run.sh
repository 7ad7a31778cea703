#!/usr/bin/env bash
# Builds the fuzz targets (the fuzz preset, clang) and fuzzes each for a bounded time,
# starting from its seeds in fuzz/corpus/<target>/ and keeping what it finds in
# build/fuzz/corpus/<target>/. A failing input is written to build/fuzz/artifacts/ and
# ends the run with the fuzzer's status. The times add up to 105 s, so that the whole
# step, build included, stays within three minutes on two cores.
#
# Usage: bash fuzz/run.sh [SECONDS]   (SECONDS: each target's time instead)
set -euo pipefail
cd "$(dirname "$0")/.."

targets=(pattern:30 command_line:22 card_spec:13 ioports:13 json_string:13 settings:14)

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz
mkdir -p build/fuzz/artifacts
summary=()
for entry in "${targets[@]}"; do
  target=${entry%%:*}
  seconds=${1:-${entry#*:}}
  mkdir -p "build/fuzz/corpus/$target"
  echo "== $target: $seconds s"
  log=build/fuzz/artifacts/$target.log
  status=0
  "build/fuzz/fuzz/${target}_fuzz" -max_total_time="$seconds" -timeout=10 -print_final_stats=1 \
    -artifact_prefix=build/fuzz/artifacts/ "build/fuzz/corpus/$target" "fuzz/corpus/$target" \
    >"$log" 2>&1 || status=$?
  if [ "$status" -ne 0 ]; then
    tail -n 40 "$log"
    echo "FAILED: ${target}_fuzz (status $status; log and input in build/fuzz/artifacts/)" >&2
    exit "$status"
  fi
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
  summary+=("$(printf '%-13s %9s executions in %3s s, corpus %s' "$target" "$runs" "$seconds" \
    "$(find "build/fuzz/corpus/$target" -type f | wc -l)")")
done
printf '%s\n' "${summary[@]}"

#!/usr/bin/env bash
# False alarms on the real clock: runs a healthy default card on --clock real RUNS times
# (default 50), about a second apart, with BUSY busy loops (default 2) beside it, once
# with real-time scheduling and once with --no-realtime. For each mode it prints the
# wrong verdicts (a status other than 0), how many of them came without the host's note
# (there must be none), and the median, 99th percentile and worst of each run's worst
# tick lateness and of every held-off time (the trace's stall lines).
#
#   bash bench/realclock_alarms.sh [build/default/txbtest] [RUNS] [BUSY]
# Real-time scheduling needs root (or CAP_SYS_NICE); as another user both modes run
# without it.
set -euo pipefail
txbtest=${1:-build/default/txbtest}
runs=${2:-50}
busy=${3:-2}
work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
for _ in $(seq "$busy"); do
  (while :; do :; done) &
  pids+=($!)
done

# Percentiles of the numbers on standard input (ms), one line.
stats() {
  sort -g | awk '{v[NR]=$1} END {
    if (NR == 0) { print "none"; exit }
    m = v[int((NR + 1) / 2)]; p = v[int(NR * 0.99 + 0.999)]; if (p == "") p = v[NR]
    printf "median %.3f ms, 99th percentile %.3f ms, worst %.3f ms (%d values)\n", m, p, v[NR], NR }'
}

measure() {
  local mode=$1 flags=$2 wrong=0 silent=0
  : >"$work/late" ; : >"$work/held"
  for i in $(seq "$runs"); do
    local status=0
    # shellcheck disable=SC2086
    "$txbtest" --clock real $flags --trace "$work/trace" </dev/null >"$work/out" 2>"$work/err" || status=$?
    if [ "$status" -ne 0 ]; then
      wrong=$((wrong + 1))
      grep -q "note: the host held this program off" "$work/err" || silent=$((silent + 1))
    fi
    sed -n 's/.*delivered [0-9]* timer ticks late (worst \([0-9.]*\) ms).*/\1/p' "$work/err" >>"$work/late"
    grep -q "note: the host held" "$work/err" || echo 0 >>"$work/late"
    awk '$2 == "stall" { printf "%.6f\n", $3 / 1e6 }' "$work/trace" >>"$work/held"
    [ "$i" -lt "$runs" ] && sleep 1
  done
  echo "$mode: $wrong wrong verdicts in $runs runs, $silent of them without the note"
  echo "  worst tick lateness per run: $(stats <"$work/late")"
  echo "  held-off times (stalls):     $(stats <"$work/held")"
}

echo "$runs runs of a healthy card on the real clock, $busy busy loops beside it, on $(nproc) cores"
measure "real-time scheduling" ""
measure "no real-time scheduling" "--no-realtime"

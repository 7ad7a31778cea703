#!/usr/bin/env bash
# False alarms on the host bus under the host-card test's harness: runs txbtest --bus
# host on a healthy simulated TXB-2 served by host_card_tracer (tests/host_card) RUNS
# times (default 50), about a second apart, with BUSY busy loops (default 2) beside it,
# once with real-time scheduling and once with --no-realtime. For each mode it prints the
# wrong verdicts (a status other than 0), how many of them came without the note that a
# verdict rests on a window still disturbed (there must be none), the runs that gave the
# host's note at all, the median and worst of each
# run's wall and CPU time, of its stalls (count and every held-off time, from the trace),
# of its worst tick lateness (from the note) and of the tracer's own time per access.
#
#   bash bench/host_card_alarms.sh [RUNS] [BUSY]
# It builds what it needs as tests/host_card/run.sh does (in build/host-card). Real-time
# scheduling needs root (or CAP_SYS_NICE); as another user both modes run without it.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
# The test's build and its check that ptrace works here.
# shellcheck source=../tests/host_card/run.sh
source "$root/tests/host_card/run.sh"
count=${1:-50}
busy=${2:-2}
build_programs >/dev/null
can_trace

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

# Median and worst of the numbers on standard input, one line.
stats() {
  sort -g | awk -v unit="$1" '{ v[NR] = $1 } END {
    if (NR == 0) { print "none"; exit }
    printf "median %.3f %s, worst %.3f %s (%d values)\n", v[int((NR + 1) / 2)], unit, v[NR], unit, NR }'
}

measure() {
  local mode=$1 flags=$2 wrong=0 silent=0 noted=0
  : >"$work/wall"; : >"$work/cpu"; : >"$work/stalls"; : >"$work/held"; : >"$work/late"
  : >"$work/service"; : >"$work/service.median"
  for i in $(seq "$count"); do
    local status=0 TIMEFORMAT='%R %U %S'
    # shellcheck disable=SC2086
    { time "$tracer" --log "$work/log" -- "$txbtest" --bus host --ignore-claims $flags \
        --trace "$work/trace" </dev/null >"$work/out" 2>"$work/err" || status=$?; } 2>"$work/time"
    if grep -q "note: this PC held this program off" "$work/err"; then noted=$((noted + 1)); fi
    if [ "$status" -ne 0 ]; then
      wrong=$((wrong + 1))
      grep -q " still disturbed after " "$work/err" || silent=$((silent + 1))
    fi
    awk '{ print $1 * 1000 >"/dev/stderr"; print ($2 + $3) * 1000 }' "$work/time" \
      2>>"$work/wall" >>"$work/cpu"
    awk '$2 == "stall" { n++; printf "%.6f\n", $3 / 1e6 >"/dev/stderr" } END { print n + 0 }' \
      "$work/trace" 2>>"$work/held" >>"$work/stalls"
    sed -n 's/.*delivered [0-9]* timer ticks late (worst \([0-9.]*\) ms).*/\1/p' "$work/err" >>"$work/late"
    grep -q "note: the host held" "$work/err" || echo 0 >>"$work/late"
    awk '$1 == "service_us" { print $3 >"/dev/stderr"; print $7 }' "$work/log" \
      2>>"$work/service.median" >>"$work/service"
    [ "$i" -lt "$count" ] && sleep 1
  done
  echo "$mode: $wrong wrong verdicts in $count runs, $silent of them without the doubt; the host's note in $noted runs"
  echo "  wall time per run:           $(stats ms <"$work/wall")"
  echo "  CPU time per run:            $(stats ms <"$work/cpu")"
  echo "  stalls per run:              $(stats stalls <"$work/stalls")"
  echo "  held-off times (stalls):     $(stats ms <"$work/held")"
  echo "  worst tick lateness per run: $(stats ms <"$work/late")"
  echo "  tracer's time per access:    median per run $(stats us <"$work/service.median")"
  echo "                               worst per run  $(stats us <"$work/service")"
}

echo "$count runs of a healthy card on the host bus under host_card_tracer, $busy busy loops beside it, on $(nproc) cores"
measure "real-time scheduling" ""
measure "no real-time scheduling" "--no-realtime"

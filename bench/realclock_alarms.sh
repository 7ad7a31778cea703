#!/usr/bin/env bash
# False alarms on the real clock: runs a healthy default card on --clock real RUNS times
# (default 50), about a second apart, with BUSY busy loops (default 2) beside it, once
# with real-time scheduling and once with --no-realtime. For each mode it prints the
# wrong verdicts (a status other than 0), how many of them came without the note that a
# verdict rests on a disturbed window (there must be none), the windows measured again
# per run (median and worst), each run's wall and processor time, and the median, 99th
# percentile and worst of each run's worst tick lateness and of every held-off time (the
# trace's stall lines).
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

# A figure of the run's report (under host).
host_figure() {
  python3 -c 'import json, sys; print(json.load(open(sys.argv[1]))["host"][sys.argv[2]])' "$work/r.json" "$1"
}

measure() {
  local mode=$1 flags=$2 wrong=0 silent=0
  : >"$work/late" ; : >"$work/held" ; : >"$work/again" ; : >"$work/wall" ; : >"$work/cpu"
  for i in $(seq "$runs"); do
    local status=0
    # shellcheck disable=SC2086
    /usr/bin/time -f "%e %U %S" -o "$work/time" \
      "$txbtest" --clock real $flags --trace "$work/trace" --report "$work/r.json" \
      </dev/null >"$work/out" 2>"$work/err" || status=$?
    if [ "$status" -ne 0 ]; then
      wrong=$((wrong + 1))
      [ "$(host_figure disturbed_windows)" -gt 0 ] || silent=$((silent + 1))
    fi
    host_figure windows_measured_again >>"$work/again"
    # The last line: time(1) puts "Command exited with non-zero status N" before it.
    tail -n 1 "$work/time" | awk '{ printf "%.6f\n", $1 * 1000 >> "'"$work/wall"'"; printf "%.6f\n", ($2 + $3) * 1000 >> "'"$work/cpu"'" }'
    sed -n 's/.*delivered [0-9]* timer ticks late (worst \([0-9.]*\) ms).*/\1/p' "$work/err" >>"$work/late"
    grep -q "note: the host held" "$work/err" || echo 0 >>"$work/late"
    awk '$2 == "stall" { printf "%.6f\n", $3 / 1e6 }' "$work/trace" >>"$work/held"
    [ "$i" -lt "$runs" ] && sleep 1
  done
  echo "$mode: $wrong wrong verdicts in $runs runs, $silent of them without the doubt"
  echo "  windows measured again per run: $(sort -n "$work/again" | awk '{v[NR]=$1} END { print "median " v[int((NR + 1) / 2)] ", worst " v[NR] }')"
  echo "  wall time per run (ms):      $(stats <"$work/wall")"
  echo "  processor time per run (ms): $(stats <"$work/cpu")"
  echo "  worst tick lateness per run: $(stats <"$work/late")"
  echo "  held-off times (stalls):     $(stats <"$work/held")"
}

echo "$runs runs of a healthy card on the real clock, $busy busy loops beside it, on $(nproc) cores"
measure "real-time scheduling" ""
measure "no real-time scheduling" "--no-realtime"

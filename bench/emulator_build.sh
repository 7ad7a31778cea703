#!/usr/bin/env bash
# The emulator's build from nothing, as CI does it: fetching Debian's QEMU source,
# patching, configuring and building qemu-system-x86_64 with the TXB card and its qtest
# (emulator/build.sh), then a rebuild after a change to the device alone. Prints each
# step's wall time, the stripped binary's size, and the build's step count.
#
#   bash bench/emulator_build.sh [-jN] [CPUS]
# -jN: the build's parallel jobs (default 4); CPUS: a taskset CPU list to hold the whole
# build to (e.g. 0,1 for a two-core machine). It replaces build/emulator/.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=-j4
cpus=
for arg in "$@"; do
  case $arg in
    -j[0-9]*) jobs=$arg ;;
    *) cpus=$arg ;;
  esac
done
run=()
[ -z "$cpus" ] || run=(taskset -c "$cpus")
now() { date +%s.%N; }
seconds() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.1f", b - a }'; }

rm -rf build/emulator
t0=$(now)
log=$(mktemp)
trap 'rm -f "$log"' EXIT
"${run[@]}" bash emulator/build.sh "$jobs" | tee "$log" | sed -u 's/^/  /'
steps=$(grep -c '^\[[0-9]*/[0-9]*\]' build/emulator/ninja.log || true)
t1=$(now)
echo '/* changed */' >>build/emulator/qemu/hw/misc/txb-card.c  # build.sh copies it back
"${run[@]}" bash emulator/build.sh "$jobs" >"$log"
t2=$(now)

echo "emulator build ($jobs${cpus:+, CPUs $cpus}) on $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg):"
echo "  from nothing (fetch, configure, build): $(seconds "$t0" "$t1") s ($steps build steps)"
echo "  after a change to the device:           $(seconds "$t1" "$t2") s"
echo "  qemu-system-x86_64, stripped:           $(stat -c %s build/emulator/qemu-system-x86_64) bytes"

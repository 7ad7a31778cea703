#!/usr/bin/env bash
# Each case's boot-to-verdict time in the emulator with the TXB card: the boots of
# tests/emulated_pc/card_boots.sh (the bench image from a USB stick through SeaBIOS and
# GRUB, one unattended run, under -icount shift=N,sleep=off), one at a time so that each
# has the machine to itself. Prints, for each case on each path, the seconds from
# QEMU's start to the verdict on the screen and to the power-off, the verdict, and
# whether the program noted that it was held off (it must not be, at the test's shift).
#
#   bash bench/card_boots.sh [--image FILE] [--shift N] [CPUS]
# --image: the image (default: the newest build/image/txbtest-*.iso); --shift: icount's
# shift (default: the test's); CPUS: a taskset CPU list to hold the boots to (e.g. 0,1).
# Needs build/emulator/qemu-system-x86_64 (emulator/build.sh). Its files go to
# build/bench-card-boots/.
set -euo pipefail
bench=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source=../tests/emulated_pc/card_boots.sh
source "$bench/../tests/emulated_pc/card_boots.sh"
build=$root/build/bench-card-boots
run=$build/run
screens=()   # every boot ends with its power-off

image=
cpus=
while [ "$#" -gt 0 ]; do
  case $1 in
    --image) image=$(realpath "${2:?--image FILE}"); shift 2 ;;
    --shift) icount_shift=${2:?--shift N}; shift 2 ;;
    -h | --help) sed -n '2,13p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) cpus=$1; shift ;;
  esac
done
if [ -n "$cpus" ]; then
  exec taskset -c "$cpus" bash "$0" ${image:+--image "$image"} --shift "$icount_shift"
fi
need_tools
find_image
rm -rf "$run"
mkdir -p "$run"
SECONDS=0
echo "boots of $(basename "$image") under -icount shift=$icount_shift,sleep=off, one at a time, on $(nproc) CPUs, load $(cut -d' ' -f1-3 /proc/loadavg):"
for path in "${paths[@]}"; do
  for c in "${cases[@]}"; do
    IFS='|' read -r name device expected options <<<"$c"
    (boot_case "$path" "$name" "$device" "$options" >"$run/$path-$name.log" 2>&1) || true
    d=$run/$path-$name
    verdict=$(grep -aoE 'Run 1 of 1: [^.]*' "$d/console.txt" 2>/dev/null | head -n 1 | sed 's/Run 1 of 1: //')
    note=no
    grep -qaF -- "$host_note" "$d/console.txt" 2>/dev/null && note=yes
    printf '  %-14s verdict after %5s s, powered off after %5s s: %s; held-off note: %s\n' \
      "$path-$name" "$(cat "$d/verdict_at" 2>/dev/null || echo '?')" \
      "$(cat "$d/ended_at" 2>/dev/null || echo '?')" "${verdict:-none}" "$note"
  done
done
echo "  all $((${#paths[@]} * ${#cases[@]})) boots: ${SECONDS} s"

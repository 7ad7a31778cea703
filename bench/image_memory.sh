#!/usr/bin/env bash
# The least memory with which the bench image boots from a CD on BIOS and runs the test
# to its result line, for each of its paths, under QEMU (software emulation):
#   32: a Pentium III (no long mode), which GRUB gives the 32-bit kernel;
#   64: a 64-bit processor given the 64-bit kernel (the least memory at which the 64-bit
#       kernel reaches the result: measured on a copy of the image built with
#       TXB_MEM64_MIB=0, whose GRUB tries the 64-bit kernel with any memory);
#   64-any: a 64-bit processor whatever the kernel, the image as shipped (below 128 MiB
#       its GRUB starts the 32-bit kernel there).
# For each path a bisection in steps of STEP MiB (default 2) between 16 and 256 MiB;
# each boot is "fits" when the console's result line shows on the serial port within
# the time limit with the path's kernel. The paths run side by side.
#
#   bash bench/image_memory.sh [--image FILE] [--step MIB] [--path 32|64|64-any]...
#
# Needs qemu-system-x86 and an image built by image/build.sh (by default the newest in
# build/image).
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
out=$root/build/image-bench/memory
image=
step=2
paths=()
limit=240  # seconds for one boot

while [ $# -gt 0 ]; do
  case $1 in
    --image) image=$(realpath "$2"); shift 2 ;;
    --step) step=$2; shift 2 ;;
    --path) paths+=("$2"); shift 2 ;;
    *) echo "usage: bash bench/image_memory.sh [--image FILE] [--step MIB] [--path 32|64|64-any]..." >&2; exit 64 ;;
  esac
done
[ "${#paths[@]}" -gt 0 ] || paths=(32 64 64-any)
command -v qemu-system-x86_64 >/dev/null || { echo "SKIP: no qemu-system-x86_64"; exit 0; }
[ -n "$image" ] || image=$(ls "$root"/build/image/txbtest-*.iso 2>/dev/null | sort -V | tail -n 1)
[ -f "$image" ] || { echo "no image: build one with image/build.sh" >&2; exit 1; }
mkdir -p "$out"

# boot PATH MIB: 0 when the image booted with MIB MiB to the result line on the path's
# kernel. Leaves the serial port's output in $out/PATH-MIB.log.
boot() {
  local path=$1 mib=$2 log=$out/$1-$2.log qemu=(qemu-system-x86_64) img=$image
  [ "$path" = 32 ] && qemu=(qemu-system-i386 -cpu pentium3)
  [ "$path" = 64 ] && img=$out/try64.iso
  rm -f "$log"
  timeout "$limit" "${qemu[@]}" -m "$mib" -display none -no-reboot -nic none -monitor none \
    -serial "file:$log" -drive "if=ide,index=2,media=cdrom,readonly=on,format=raw,file=$img" \
    </dev/null >/dev/null 2>&1 &
  local pid=$! ok=1
  # Given up at once: a panic (out of memory), or GRUB left without a kernel.
  while kill -0 "$pid" 2>/dev/null; do
    if grep -qa "Result: " "$log" 2>/dev/null; then ok=0; break; fi
    grep -qaE "Kernel panic|you need to load the kernel first|Press any key" "$log" 2>/dev/null && break
    sleep 1
  done
  grep -qa "Result: " "$log" 2>/dev/null && ok=0
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  [ "$ok" -eq 0 ] || return 1
  case $path in
    64) grep -qa "Starting the 64-bit kernel." "$log" && ! grep -qa "starting the 32-bit kernel" "$log" ;;
    *) return 0 ;;
  esac
}

# least PATH: the least memory in steps of $step MiB, by bisection between 16 and 256.
least() {
  local path=$1 lo=16 hi=256 mid tried=""
  # lo does not fit (checked as a bisection would), hi fits.
  boot "$path" "$hi" || { echo "$path: does not boot even with $hi MiB (see $out)"; return; }
  while [ $((hi - lo)) -gt "$step" ]; do
    mid=$(((lo + hi) / 2 / step * step))
    [ "$mid" -gt "$lo" ] || mid=$((lo + step))
    if boot "$path" "$mid"; then hi=$mid tried+=" ${mid}:yes"; else lo=$mid tried+=" ${mid}:no"; fi
  done
  echo "$path: least memory $hi MiB (boots tried:$tried)"
}

if printf '%s\n' "${paths[@]}" | grep -qx 64; then
  TXB_MEM64_MIB=0 bash "$root/image/build.sh" --output "$out/try64.iso" >"$out/try64.log" 2>&1 ||
    { cat "$out/try64.log"; exit 1; }
fi
echo "== image: $(basename "$image"); least memory to the result line, from a CD on BIOS"
for p in "${paths[@]}"; do least "$p" >"$out/result-$p" & done
wait
cat "${paths[@]/#/$out/result-}"

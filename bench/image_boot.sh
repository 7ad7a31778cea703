#!/usr/bin/env bash
# How long the bench image takes to boot to the diagnostic's banner under QEMU (software
# emulation), against a floor: the same image built with an /init that only prints a
# line and powers off (image/build.sh --floor), booted through the same firmware and
# boot loader from the same medium. The time is from QEMU's start to the line on the
# serial port. Also the image's size and the time of a clean build (the Debian packages
# already fetched, the programs built anew).
#
#   bash bench/image_boot.sh [--runs N] [--boot bios-usb|bios-cd|uefi-usb|uefi-cd|p3-cd]...
#
# p3-cd is the 32-bit path: a Pentium III (qemu-system-i386 -cpu pentium3, no long mode)
# with 64 MiB booting the CD, where GRUB starts the 32-bit kernel.
# Each boot given (by default bios-usb, uefi-usb and p3-cd) is measured N times (default 5) for
# each image, the two images taking turns. The figures: the medians, the median of each
# boot against the floor's boot just before it, and the fastest of each (the boots least
# held up by the rest of a busy machine). Needs what
# tests/emulated_pc/run.sh needs (qemu-system-x86, ovmf and the image's build tools).
# Boot one guest at a time: the figures are the emulator's CPU time on a shared machine.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
out=$root/build/image-bench
runs=5
boots=()
limit=180  # seconds for one boot

while [ $# -gt 0 ]; do
  case $1 in
    --runs) runs=$2; shift 2 ;;
    --boot) boots+=("$2"); shift 2 ;;
    *) echo "usage: bash bench/image_boot.sh [--runs N] [--boot bios-usb|bios-cd|uefi-usb|uefi-cd|p3-cd]..." >&2; exit 64 ;;
  esac
done
[ "${#boots[@]}" -gt 0 ] || boots=(bios-usb uefi-usb p3-cd)
command -v qemu-system-x86_64 >/dev/null || { echo "SKIP: no qemu-system-x86_64"; exit 0; }

mkdir -p "$out"
echo "== a clean build of the image (the packages cached, the programs built anew)"
rm -rf "$root/build/image"
start=$EPOCHREALTIME
bash "$root/image/build.sh" >"$out/build.log" 2>&1 || { cat "$out/build.log"; exit 1; }
build_s=$(awk -v a="$start" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.0f", b - a }')
image=$(ls "$root"/build/image/txbtest-*.iso | sort -V | tail -n 1)
floor=$out/floor.iso
bash "$root/image/build.sh" --floor --output "$floor" >"$out/floor.log" 2>&1 ||
  { cat "$out/floor.log"; exit 1; }
size_kib=$(($(stat -c %s "$image") / 1024))
echo "image: $(basename "$image"), $size_kib KiB ($(awk -v k="$size_kib" 'BEGIN { printf "%.1f", k / 1024 }') MiB); clean build ${build_s} s"

# boot_once BOOT IMAGE TEXT: seconds from QEMU's start to TEXT on the serial port.
boot_once() {
  local boot=$1 img=$2 text=$3 fw=() med=() copy=$out/stick.img pc=(qemu-system-x86_64 -m 512)
  cp "$img" "$copy"
  case $boot in uefi-*) fw=(-bios /usr/share/OVMF/OVMF_CODE.fd) ;; esac
  case $boot in p3-*) pc=(qemu-system-i386 -cpu pentium3 -m 64) ;; esac
  case $boot in
    *-cd) med=(-drive "if=ide,index=2,media=cdrom,readonly=on,format=raw,file=$copy") ;;
    *-usb) med=(-drive "if=none,id=stick,format=raw,file=$copy" -device qemu-xhci,id=xhci
      -device usb-storage,bus=xhci.0,drive=stick) ;;
  esac
  local begin=$EPOCHREALTIME line found=""
  coproc pc {
    exec timeout "$limit" "${pc[@]}" -display none -no-reboot -nic none \
      -serial stdio -monitor none "${fw[@]}" "${med[@]}" </dev/null 2>/dev/null
  }
  local pid=$pc_PID
  while IFS= read -r line <&"${pc[0]}"; do
    if [[ $line == *"$text"* ]]; then
      found=$EPOCHREALTIME
      break
    fi
  done
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  [ -n "$found" ] || { echo "no '$text' within ${limit} s" >&2; echo nan; return; }
  awk -v a="$begin" -v b="$found" 'BEGIN { printf "%.2f", b - a }'
}

median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

for boot in "${boots[@]}"; do
  full=() low=()
  for i in $(seq "$runs"); do
    low+=("$(boot_once "$boot" "$floor" "TXBTEST-FLOOR: init started")")
    full+=("$(boot_once "$boot" "$image" "TXB card Timer Test version")")
  done
  # Each boot against the floor's boot just before it, and the fastest of each (the
  # runs least held up by the rest of the machine).
  ratios=()
  for i in $(seq 0 $((runs - 1))); do
    ratios+=("$(awk -v f="${full[$i]}" -v l="${low[$i]}" 'BEGIN { printf "%.3f", f / l }')")
  done
  awk -v b="$boot" -v f="$(median "${full[@]}")" -v l="$(median "${low[@]}")" \
    -v r="$(median "${ratios[@]}")" -v fm="$(printf '%s\n' "${full[@]}" | sort -g | head -n 1)" \
    -v lm="$(printf '%s\n' "${low[@]}" | sort -g | head -n 1)" -v fr="${full[*]}" -v lr="${low[*]}" 'BEGIN {
    printf "%s: banner %.1f s (runs %s), floor %.1f s (runs %s)\n", b, f, fr, l, lr
    printf "%s: %.2f times the floor (median of the pairs), %.2f (fastest of each: %.1f s, %.1f s); goal at most 1.2\n",
      b, r, fm / lm, fm, lm }'
done
rm -f "$out/stick.img"

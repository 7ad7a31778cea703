#!/usr/bin/env bash
# The least memory with which the bench image boots and runs the test to its result line,
# for each of its paths, under QEMU (software emulation):
#   32: a Pentium III (no long mode) from a CD on BIOS, which GRUB gives the 32-bit kernel;
#   64: a 64-bit processor from a CD on BIOS, given the 64-bit kernel (GRUB tries it with
#       any memory on the copy measured, see below);
#   64-any: a 64-bit processor from a CD on BIOS whatever the kernel, the image as shipped
#       (below 128 MiB its GRUB starts the 32-bit kernel there);
#   uefi: a pc PC on UEFI (-bios OVMF_CODE.fd) from a USB stick, given the 64-bit kernel;
#   uefi-q35: the same on a q35 PC (OVMF_CODE_4M.fd in flash);
#   uefi-32: the pc PC on UEFI from the stick, given the 32-bit kernel;
#   uefi-any: the pc PC on UEFI from the stick whatever the kernel, the image as shipped;
#   uefi-sb: the q35 PC with Secure Boot on (Microsoft's keys enrolled), from the stick:
#       the 64-bit kernel, which the signed GRUB loads in another way there (linuxefi).
# Below a path's least memory the shipped image loads nothing and says so in one line;
# the paths but 64-any and uefi-any are measured on copies of the image built without
# such limits, whose GRUB tries its kernel with any memory: one that tries the 64-bit
# kernel first (TXB_MEM64_MIB=0 TXB_MEMEFI_MIB=0, the least memories 0), one that never
# does (TXB_MEM64_MIB and TXB_MEMEFI_MIB 100000). The figures found are the ones
# image/build.sh's defaults and docs/bench-image.md give.
# For each path a bisection in steps of STEP MiB (default 2) between 16 and 512 MiB; a
# boot "fits" when the console's result line shows on the serial port within the time
# limit with the path's kernel. JOBS paths run side by side (default 2).
#
#   bash bench/image_memory.sh [--image FILE] [--step MIB] [--jobs N]
#                              [--path 32|64|64-any|uefi|uefi-q35|uefi-32|uefi-any|uefi-sb]...
#
# Needs qemu-system-x86, ovmf and an image built by image/build.sh (by default the newest
# in build/image); the copy is built from the same tree.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
out=$root/build/image-bench/memory
image=
step=2
jobs=2
paths=()
limit=240  # seconds for one boot
all_paths="32|64|64-any|uefi|uefi-q35|uefi-32|uefi-any|uefi-sb"
usage="usage: bash bench/image_memory.sh [--image FILE] [--step MIB] [--jobs N] [--path $all_paths]..."

while [ $# -gt 0 ]; do
  case $1 in
    --image) image=$(realpath "$2"); shift 2 ;;
    --step) step=$2; shift 2 ;;
    --jobs) jobs=$2; shift 2 ;;
    --path)
      [[ "|$all_paths|" == *"|$2|"* ]] || { echo "$usage" >&2; exit 64; }
      paths+=("$2"); shift 2 ;;
    *) echo "$usage" >&2; exit 64 ;;
  esac
done
[ "${#paths[@]}" -gt 0 ] || paths=(32 64 64-any uefi uefi-q35 uefi-32 uefi-any uefi-sb)
command -v qemu-system-x86_64 >/dev/null || { echo "SKIP: no qemu-system-x86_64"; exit 0; }
[ -n "$image" ] || image=$(ls "$root"/build/image/txbtest-*.iso 2>/dev/null | sort -V | tail -n 1)
[ -f "$image" ] || { echo "no image: build one with image/build.sh" >&2; exit 1; }
mkdir -p "$out"

# boot PATH MIB: 0 when the image booted with MIB MiB to the result line on the path's
# kernel. Leaves the serial port's output in $out/PATH-MIB.log.
boot() {
  local path=$1 mib=$2 log=$out/$1-$2.log qemu=(qemu-system-x86_64) img=$out/any.iso
  local medium fw=()
  medium=(-drive "if=ide,index=2,media=cdrom,readonly=on,format=raw,file=$img")
  case $path in
    uefi-32) img=$out/any32.iso ;;
    64-any | uefi-any) img=$image ;;
  esac
  case $path in
    32) qemu=(qemu-system-i386 -cpu pentium3) ;;
    64-any) medium=(-drive "if=ide,index=2,media=cdrom,readonly=on,format=raw,file=$img") ;;
    uefi*)
      # A stick of its own for each boot: the test writes its report there.
      cp "$img" "$out/$path.stick"
      medium=(-drive "if=none,id=stick,format=raw,file=$out/$path.stick" -device qemu-xhci,id=xhci
        -device usb-storage,bus=xhci.0,drive=stick)
      ;;
  esac
  case $path in
    uefi | uefi-32 | uefi-any) fw=(-bios /usr/share/OVMF/OVMF_CODE.fd) ;;
    uefi-q35)
      cp /usr/share/OVMF/OVMF_VARS_4M.fd "$out/$path.vars"
      fw=(-machine q35 -drive "if=pflash,format=raw,unit=0,file=/usr/share/OVMF/OVMF_CODE_4M.fd,readonly=on"
        -drive "if=pflash,format=raw,unit=1,file=$out/$path.vars")
      ;;
    uefi-sb)
      cp /usr/share/OVMF/OVMF_VARS_4M.ms.fd "$out/$path.vars"
      fw=(-machine q35,smm=on -global driver=cfi.pflash01,property=secure,value=on
        -drive "if=pflash,format=raw,unit=0,file=/usr/share/OVMF/OVMF_CODE_4M.secboot.fd,readonly=on"
        -drive "if=pflash,format=raw,unit=1,file=$out/$path.vars")
      ;;
  esac
  rm -f "$log"
  timeout "$limit" "${qemu[@]}" -m "$mib" -display none -no-reboot -nic none -monitor none \
    -serial "file:$log" "${fw[@]}" "${medium[@]}" </dev/null >/dev/null 2>&1 &
  local pid=$! ok=1
  # Given up at once: a panic (out of memory), GRUB left without a kernel or saying there
  # is too little memory, GRUB or the kernel's EFI stub failing, the firmware's shell.
  while kill -0 "$pid" 2>/dev/null; do
    if grep -qa "Result: " "$log" 2>/dev/null; then ok=0; break; fi
    grep -qaE "Kernel panic|you need to load the kernel first|Press any key|Too little memory: |Aborted\.|EFI stub: ERROR|Shell> " \
      "$log" 2>/dev/null && break
    sleep 1
  done
  grep -qa "Result: " "$log" 2>/dev/null && ok=0
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  [ "$ok" -eq 0 ] || return 1
  case $path in
    64 | uefi | uefi-q35)
      grep -qa "Starting the 64-bit kernel." "$log" && ! grep -qa "starting the 32-bit kernel" "$log" ;;
    uefi-32) grep -qa "starting the 32-bit kernel" "$log" ;;
    *) return 0 ;;
  esac
}

# least PATH: the least memory in steps of $step MiB, by bisection between 16 and 512.
least() {
  local path=$1 lo=16 hi=512 mid tried=""
  # lo does not fit (checked as a bisection would), hi fits.
  boot "$path" "$hi" || { echo "$path: does not boot even with $hi MiB (see $out)"; return; }
  while [ $((hi - lo)) -gt "$step" ]; do
    mid=$(((lo + hi) / 2 / step * step))
    [ "$mid" -gt "$lo" ] || mid=$((lo + step))
    if boot "$path" "$mid"; then hi=$mid tried+=" ${mid}:yes"; else lo=$mid tried+=" ${mid}:no"; fi
  done
  # What GRUB or the kernel said at the largest size that did not fit.
  local why
  why=$(tr -d '\r' <"$out/$path-$lo.log" 2>/dev/null | sed 's/\x1b\[[0-9;?]*[A-Za-z]//g' |
    grep -aoE "error: [^.]*\.|EFI stub: ERROR: [^!]*|Kernel panic - not syncing: [^]]*|Out of memory[^(]*" |
    awk '!seen[$0]++' | head -n 2 | paste -sd ';' - || true)
  echo "$path: least memory $hi MiB (boots tried:$tried; at $lo MiB: ${why:-no result line})"
}

# copy NAME 64-BIT-FROM: a copy of the image without least memories, which tries the
# 64-bit kernel from that many MiB; its build's log in NAME.log.
copy() {
  echo "== building the copy $out/$1.iso (the 64-bit kernel from $2 MiB, no least memory)"
  TXB_MEM64_MIB=$2 TXB_MEMEFI_MIB=$2 TXB_MEM32_MIB=0 TXB_MEMEFI32_MIB=0 TXB_MEMSB_MIB=0 \
    bash "$root/image/build.sh" --output "$out/$1.iso" >"$out/$1.log" 2>&1 ||
    { cat "$out/$1.log"; exit 1; }
}
if printf '%s\n' "${paths[@]}" | grep -qvxE '64-any|uefi-any|uefi-32'; then copy any 0; fi
if printf '%s\n' "${paths[@]}" | grep -qx uefi-32; then copy any32 100000; fi
echo "== image: $(basename "$image"); least memory to the result line, $jobs paths at a time"
running=0
for p in "${paths[@]}"; do
  least "$p" >"$out/result-$p" &
  running=$((running + 1))
  if [ "$running" -ge "$jobs" ]; then
    wait -n
    running=$((running - 1))
  fi
done
wait
cat "${paths[@]/#/$out/result-}"

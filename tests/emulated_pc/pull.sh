#!/usr/bin/env bash
# The medium taken away the moment the console says a report is saved. The bench
# image's own kernel and initramfs boot directly (no firmware menu, no boot loader) on an
# emulated PC whose medium is a copy of the image, with GRUB's txbstick= for its results
# partition and one unattended run (txbtest.runs=1). The moment the serial port shows
# "Report saved on ... TXBTEST/RUNnnnnn.JSON" (tests/emulated_pc/pull_boot.py reads it as
# it comes):
#   - a USB stick (usb-storage on xhci) is pulled: device_del through QMP;
#   - an IDE disk (piix IDE on the pc machine) and a SATA disk (ide-hd on q35's AHCI),
#     which QEMU cannot unplug, lose their power: QEMU is killed with SIGKILL at once,
#     so that a write the guest has not issued by then never reaches the disk's file
#     (the monitor's `stop` would let QEMU finish the writes it has in hand);
# and the copy's results partition, read back with mtools, must hold that report whole:
# valid JSON with an outcome. Each medium is booted 10 times so. Two more boots of each
# write the run's trace (txbtest.options="--trace TRACE.TXT") and lose the medium the
# moment the run's result line shows ("Run 1 of 1: ..."), before the report is saved:
# the trace must be whole (txbtest's "exit" line last, no zero bytes). Two boots run at a
# time. Each
# boot has a time limit; one PASS or FAIL line per boot; the status is 1 when any boot
# failed. Where the emulator cannot be installed or started, one line beginning "SKIP:"
# and status 0; under CI=true a "FAIL: setup:" line and status 1 instead.
#
#   bash tests/emulated_pc/pull.sh [--image FILE] [--boots N] [--trace-boots N]
#                                  [--media "usb ide sata"] [--jobs N]
#
# --image tests an image already built (by image/build.sh) instead of building one;
# --boots the report's boots of each medium (10), --trace-boots the trace's (2), --media
# which media, --jobs the boots at a time (2). Each boot's files (serial output, QEMU's errors, the folder's listing and the
# report read back) are left in build/emulated-pc-pull/NAME; the medium's copy is kept
# only after a failure.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# The emulated PC's helpers: say, skip, setup_failed, is_installed, build_image (sourcing
# runs nothing of it).
# shellcheck source=run.sh
source "$here/run.sh"

root=$(cd "$here/../.." && pwd)
build=$root/build/emulated-pc-pull
image=
boots=10
trace_boots=2
media="usb ide sata"
jobs=2
boot_limit=180  # seconds for each boot, from QEMU's start to the pull and the check

while [ $# -gt 0 ]; do
  case $1 in
    --image) image=$2; shift 2 ;;
    --boots) boots=$2; shift 2 ;;
    --trace-boots) trace_boots=$2; shift 2 ;;
    --media) media=$2; shift 2 ;;
    --jobs) jobs=$2; shift 2 ;;
    -h | --help) sed -n '2,30p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "pull.sh: unknown argument '$1' (see --help)" >&2; exit 64 ;;
  esac
done

# The emulator, xorriso for the kernel, fdisk and mtools for the results partition,
# python3 for the boots.
install_tools() {
  mkdir -p "$build"
  local missing=() p
  command -v qemu-system-x86_64 >/dev/null || missing+=(qemu-system-x86)
  for p in xorriso mtools fdisk qemu-system-data; do is_installed "$p" || missing+=("$p"); done
  command -v python3 >/dev/null || missing+=(python3)
  if [ "${#missing[@]}" -gt 0 ]; then
    [ "$(id -u)" -eq 0 ] || skip "not root, so cannot install ${missing[*]}"
    say "installing ${missing[*]}"
    { apt-get update -qq -o DPkg::Lock::Timeout=600 &&
      DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
        -o DPkg::Lock::Timeout=600 "${missing[@]}"; } >"$build/apt.log" 2>&1 ||
      skip "cannot install ${missing[*]}: $(tail -n 1 "$build/apt.log")"
  fi
  qemu-system-x86_64 --version >/dev/null 2>&1 ||
    skip "the emulator does not start here: $(qemu-system-x86_64 --version 2>&1 | head -n 1)"
}

# The image's 64-bit kernel and its initramfs with the kernel's modules, as GRUB loads
# them.
extract_kernel() {
  rm -rf "$build"
  mkdir -p "$build/kernel"
  xorriso -osirrox on -indev "$image" -extract /boot/vmlinuz "$build/kernel/vmlinuz" \
    -extract /boot/initrd.img "$build/kernel/initrd.img" \
    -extract /boot/modules-amd64.img "$build/kernel/modules-amd64.img" >"$build/kernel/xorriso.log" 2>&1 ||
    { cat "$build/kernel/xorriso.log"; setup_failed "cannot take the kernel out of $image"; }
  cat "$build/kernel/initrd.img" "$build/kernel/modules-amd64.img" >"$build/kernel/initrd"
}

# boot NAME MEDIUM [TRACE]: one boot on a copy of the image, with the trace TRACE when
# given; its line goes to NAME/result too.
boot() {
  local dir=$build/$1 trace=()
  [ -z "${3:-}" ] || trace=(--trace "$3")
  mkdir -p "$dir"
  cp --reflink=auto "$image" "$dir/medium.img"
  python3 "$here/pull_boot.py" --name "$1" --medium "$2" --image "$dir/medium.img" \
    --kernel "$build/kernel/vmlinuz" --initrd "$build/kernel/initrd" --dir "$dir" \
    --limit "$boot_limit" "${trace[@]}" | tee "$dir/result"
  # A copy that held its report is of no more use; one that did not is kept for a look.
  if grep -q '^PASS' "$dir/result"; then rm -f "$dir/medium.img"; fi
}

main() {
  install_tools
  build_image
  extract_kernel
  say "$boots boots with the report and $trace_boots with the trace each on: $media; $jobs at a time (limit ${boot_limit} s each)"
  local start=$SECONDS m i running=0 names=() queue=()
  # The trace's boots first: they take longest.
  for i in $(seq "$trace_boots"); do
    for m in $media; do queue+=("$m-trace-$i $m TRACE.TXT"); done
  done
  for i in $(seq "$boots"); do
    for m in $media; do queue+=("$m-$i $m"); done
  done
  local job
  for job in "${queue[@]}"; do
    set -- $job
    names+=("$1")
    boot "$@" &
    running=$((running + 1))
    if [ "$running" -ge "$jobs" ]; then
      wait -n || true
      running=$((running - 1))
    fi
  done
  wait
  local passed=0 failed=0 n
  for n in "${names[@]}"; do
    if grep -q '^PASS' "$build/$n/result" 2>/dev/null; then
      passed=$((passed + 1))
    else
      failed=$((failed + 1))
      [ -s "$build/$n/result" ] || echo "FAIL: $n: the boot left no result (see $build/$n)"
    fi
  done
  say "${#names[@]} boots in $((SECONDS - start)) s: $passed with the file whole, $failed not"
  [ "$failed" -eq 0 ]
}

main

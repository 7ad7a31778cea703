#!/usr/bin/env bash
# The 486 path's build figures: the kernel's build time (wall and processor, at the jobs
# it was built with, as image/build-486.sh recorded them when it built it), musl's, a
# second, cached build's time, and the sizes of the kernel (bzImage, and vmlinux's code), of
# musl's libc.a and of the stripped i486 txbtest.
#
#   bash bench/build_486.sh [--fresh]
#
# --fresh builds the kernel again (its cache entry is set aside for the run, then put
# back): a fresh machine's figure, about 33 CPU-minutes.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
out=$root/build/image-486
fresh=0
[ "${1:-}" != --fresh ] || fresh=1

set_aside=
if [ "$fresh" -eq 1 ] && [ -L "$out/kernel" ]; then
  set_aside=$(readlink -f "$out/kernel")
  mv "$set_aside" "$set_aside.bench"
  trap '[ -d "$set_aside" ] || mv "$set_aside.bench" "$set_aside"; rm -rf "$set_aside.bench"' EXIT
fi
bash "$root/image/build-486.sh"
t0=$(date +%s.%N)
bash "$root/image/build-486.sh" >/dev/null
t1=$(date +%s.%N)

k=$(readlink -f "$out/kernel")
figure() { [ -f "$k/$1" ] && cat "$k/$1" || echo "?"; }
code=$(size -A "$out/vmlinux" | awk '$1 == ".text" { print $2 }')
echo
echo "486 path build figures ($(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg))"
printf '  %-36s %s\n' \
  "kernel build, wall" "$(figure build-seconds) s at -j $(figure build-jobs)" \
  "kernel build, processor" "$(figure build-cpu-seconds) CPU-seconds" \
  "musl build, wall" "$(read -r s j <"$out/musl/build-seconds" && echo "$s s at -j $j" || echo "?")" \
  "second build (all cached)" "$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.1f s", b - a }')" \
  "bzImage" "$(stat -c %s "$out/bzImage") bytes" \
  "vmlinux .text" "$code bytes" \
  "musl libc.a" "$(stat -c %s "$out/musl/lib/libc.a") bytes" \
  "txbtest (i486, musl, static, stripped)" "$(stat -c %s "$out/txbtest") bytes"

#!/usr/bin/env bash
# The 486 path's program against the 64-bit one: txbtest built for i486 against musl
# (image/build-486.sh --programs) runs under `qemu-i386 -cpu 486` (no CMOV, no
# CMPXCHG8B, no TSC) on simulated cards, and must print what the x86-64 build prints,
# byte for byte, with the same exit status, the same trace and the same report (its
# start time aside). A run on the real clock (the tick's signal, the timer, the
# scheduler's system call) must end with a verdict. The kernel boots an emulated 486
# with 8 MB (qemu-system-i386 -M isapc) with the program as its /init, to the same
# screen. Then the instruction check (tests/i486/cpu_check.sh) on the program and the
# kernel's vmlinux.
#
#   bash tests/i486/run.sh [--reference TXBTEST] [--programs-only]
#
# It builds the path first (image/build-486.sh: the kernel from its cache when there);
# --programs-only builds and checks only musl and the program, not the kernel.
# The reference is build/default/txbtest (the README's build), else one built here in
# build/i486/reference. Needs qemu-user (qemu-i386), qemu-system-x86 and seabios, cpio,
# xz-utils, python3 and what image/build-486.sh needs.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
work=$root/build/i486
reference=$root/build/default/txbtest
parts=()

while [ $# -gt 0 ]; do
  case $1 in
    --reference) reference=$2; shift 2 ;;
    --programs-only) parts=(--programs); shift ;;
    -h | --help) sed -n '2,18p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "tests/i486/run.sh: unknown argument '$1' (see --help)" >&2; exit 64 ;;
  esac
done

die() {
  echo "tests/i486/run.sh: $*" >&2
  exit 1
}
command -v qemu-i386 >/dev/null || die "qemu-i386 is missing (apt-get install qemu-user)"

bash "$root/image/build-486.sh" "${parts[@]}"
mkdir -p "$work"
program=$root/build/image-486/txbtest
if [ ! -x "$reference" ]; then
  echo "== the x86-64 reference: build/i486/reference"
  cmake -S "$root" -B "$work/reference" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DTXB_BUILD_TESTS=OFF -DTXB_BUILD_BENCH=OFF >"$work/reference.log" 2>&1 &&
    cmake --build "$work/reference" -j 3 --target txbtest >>"$work/reference.log" 2>&1 ||
    { tail -n 30 "$work/reference.log" >&2; die "the reference build failed"; }
  reference=$work/reference/txbtest
fi
readelf -h "$program" | grep -q "Machine: *Intel 80386" && ! readelf -l "$program" | grep -q INTERP ||
  die "$program is no static 32-bit x86 program"

rm -rf "$work/runs"
mkdir -p "$work/runs"
failed=0

# run NAME BINARY ARGS...: its stdout, stderr, status, trace and report in runs/NAME.*
run() {
  local name=$1 bin=$2
  shift 2
  local d=$work/runs/$name status=0
  if [ "$bin" = "$program" ]; then
    qemu-i386 -cpu 486 "$program" --trace "$d.trace" --report "$d.json" "$@" \
      </dev/null >"$d.out" 2>"$d.err" || status=$?
  else
    "$bin" --trace "$d.trace" --report "$d.json" "$@" </dev/null >"$d.out" 2>"$d.err" || status=$?
  fi
  echo "$status" >"$d.status"
  # The report's start time is the one field that differs between two runs.
  [ ! -f "$d.json" ] || sed -i 's/"started": "[^"]*"/"started": "-"/' "$d.json"
}

# The simulated runs: the default card, no card, cards that fail tests or are not found.
cases=(
  "default|"
  "no-card|--card none"
  "slow-card|--card txb2,period=250"
  "busy-card|--card txb3,fault=busy"
  "stuck-card|--card txb2,fault=stuck"
  "bit-stuck|--card txb1,fault=bit3=0"
  "seeded-glitch|--card txb2,glitch=20000 --seed 7"
)
for c in "${cases[@]}"; do
  name=${c%%|*}
  read -r -a args <<<"${c#*|}"
  run "$name-x86_64" "$reference" "${args[@]}"
  run "$name-i486" "$program" "${args[@]}"
  bad=
  for part in out err status trace json; do
    a=$work/runs/$name-x86_64.$part b=$work/runs/$name-i486.$part
    if [ -f "$a" ] || [ -f "$b" ]; then
      cmp -s "$a" "$b" || bad="$bad $part"
    fi
  done
  if [ -z "$bad" ]; then
    echo "ok   $name (${c#*|}): status $(cat "$work/runs/$name-i486.status"), $(wc -c <"$work/runs/$name-i486.out") bytes, identical"
  else
    echo "FAIL $name (${c#*|}): the i486 build differs in:$bad" >&2
    diff "$work/runs/$name-x86_64.out" "$work/runs/$name-i486.out" | head -n 20 >&2 || true
    diff "$work/runs/$name-x86_64.err" "$work/runs/$name-i486.err" | head -n 10 >&2 || true
    failed=1
  fi
done

# The real clock under emulation: what the host does to the timing is its own, so only
# that it runs to a verdict (0 to 5) with the banner first is asserted, and that the
# host's figures, 64-bit values that the tick's signal writes in two halves on a 486,
# read whole: none below 0 or beyond ten minutes.
status=0
qemu-i386 -cpu 486 "$program" --clock real --report "$work/runs/real.json" </dev/null \
  >"$work/runs/real.out" 2>"$work/runs/real.err" || status=$?
whole=$(python3 -c '
import json, sys
host = json.load(open(sys.argv[1])).get("host") or {}
bad = [k for k, v in host.items() if k.endswith("_ns") and not 0 <= v < 600e9]
print("yes" if host and not bad else "no: %s" % (bad or "no host figures"))' "$work/runs/real.json" 2>&1) ||
  whole="no: the report cannot be read"
if [ "$status" -le 5 ] && grep -q "TXB card Timer Test version" "$work/runs/real.out" &&
  [ "$whole" = yes ]; then
  echo "ok   real clock: status $status ($(grep -c PASSES "$work/runs/real.out" || true) tests passed)"
else
  echo "FAIL real clock: status $status, the host's figures whole: $whole" >&2
  tail -n 5 "$work/runs/real.err" >&2
  failed=1
fi

# The kernel on an emulated 486 with 8 MB and no PCI (-M isapc), with the program as its
# /init in an xz initramfs (a 1 MiB dictionary): the default run's screen on the serial
# line, from the banner to its prompt, is the x86-64 build's byte for byte (the virtual
# clock does not see the emulation's speed). ENTER at the prompt ends the program, the
# kernel panics at init's exit and QEMU stops (-no-reboot). Not with --programs-only.
boot_kernel() {
  local d=$work/boot log=$work/boot/serial.log qemu_pid status=0 i
  rm -rf "$d"
  mkdir -p "$d/root/dev"
  mknod "$d/root/dev/console" c 5 1 2>/dev/null || { echo "skip the kernel's boot: mknod needs root"; return 0; }
  cp "$program" "$d/root/init"
  (cd "$d/root" && find . | cpio -o -H newc 2>/dev/null) |
    xz --check=crc32 --lzma2=dict=1MiB >"$d/initrd.xz"
  mkfifo "$d/input"
  qemu-system-i386 -M isapc -cpu 486 -m 8 -nographic -no-reboot -L /usr/share/seabios \
    -kernel "$root/build/image-486/bzImage" -initrd "$d/initrd.xz" \
    -append "console=ttyS0 quiet panic=-1" <"$d/input" >"$log" 2>&1 &
  qemu_pid=$!
  local t0=$SECONDS took
  exec 3>"$d/input"
  for ((i = 0; i < 600; i++)); do
    grep -q "Press <ENTER> to continue" "$log" && break
    kill -0 "$qemu_pid" 2>/dev/null || break
    sleep 0.5
  done
  took=$((SECONDS - t0))
  printf '\r' >&3
  for ((i = 0; i < 120; i++)); do kill -0 "$qemu_pid" 2>/dev/null || break; sleep 0.5; done
  kill "$qemu_pid" 2>/dev/null && status=1
  wait "$qemu_pid" 2>/dev/null || true
  exec 3>&-
  # The screen from the banner to the prompt, without the serial line's carriage returns.
  tr -d '\r' <"$log" | sed -n '/TXB card Timer Test version/,/Press <ENTER> to continue/p' |
    sed 's/\(Press <ENTER> to continue\.\.\.\).*/\1/' >"$d/screen"
  sed -n '/TXB card Timer Test version/,$p' "$work/runs/default-x86_64.out" | sed '$a\' >"$d/expected"
  if [ "$status" -eq 0 ] && [ -s "$d/screen" ] && cmp -s "$d/screen" "$d/expected" &&
    grep -q "Attempted to kill init" "$log"; then
    echo "ok   the kernel boots a 486 with 8 MB (-M isapc) to the default run, identical (at its prompt after ${took} s)"
  else
    echo "FAIL the kernel's boot on -M isapc -cpu 486 -m 8 (QEMU stopped: $([ "$status" -eq 0 ] && echo yes || echo no)):" >&2
    diff "$d/expected" "$d/screen" | head -n 20 >&2 || true
    tail -n 10 "$log" >&2
    failed=1
  fi
}
if [ "${#parts[@]}" -eq 0 ]; then
  command -v qemu-system-i386 >/dev/null ||
    die "qemu-system-i386 is missing (apt-get install qemu-system-x86 seabios)"
  boot_kernel
fi

echo "== the instruction check"
checked=("$program")
[ "${#parts[@]}" -gt 0 ] || checked+=("$root/build/image-486/vmlinux")
bash "$root/tests/i486/cpu_check.sh" "${checked[@]}" || failed=1

[ "$failed" -eq 0 ] || die "the i486 build does not behave as the x86-64 one"
echo "== i486: all passed"

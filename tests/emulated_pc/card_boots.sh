#!/usr/bin/env bash
# The bench image against a TXB card: the shipped image booted in the emulator built
# here (build/emulator/qemu-system-x86_64, with its txb-card device), through SeaBIOS
# and GRUB from a USB stick, its guest using its own in and out instructions on the
# card's ports. Each boot runs once, unattended (TXBTEST/TXBTEST.CFG on a copy of the
# image: runs=1, then=poweroff; options=--explain where no card is found), with one
# card, or none:
#   - a healthy TXB-2 at 0x238: found, every test PASSES on the screen, status 0;
#   - a TXB-3 at 0x2D8, found after the three empty addresses: all pass, status 0;
#   - a cold TXB-1 at 0x238 (its counter stands until the mode word): found as a TXB-1
#     after the mode word, all pass, status 0;
#   - a TXB-2 about 1% fast (period 236.24 us, reads never torn: see fast_period):
#     tests 2 and 4 FAIL, 1 and 3 pass, status 2;
#   - a TXB-2 with counter bit 3 stuck at 0: missing (status 5), the explanation names
#     the bit;
#   - a TXB-2 whose counter stands: missing, the explanation says it stands;
#   - no card: missing, nothing answers at any address.
# Each on the 64-bit path (GRUB sees long mode: the amd64 kernel) and on the 32-bit one
# (-cpu pentium3, no long mode: GRUB's cpuid -l gives the i686 kernel), the same image.
# For each boot: what the screen (its copy on the serial port) said, the report saved
# on the stick (read back with mtools, checked as JSON), and the power-off by itself.
# The healthy TXB-2 and the fast card on the 64-bit path also stop at the menu
# (then=menu) for a screendump of the PASS and of the FAIL: pass.png and fail.png.
#
# Every boot runs under -icount shift=$icount_shift,sleep=off (icount_shift below):
# virtual time is the guest's instruction count (4 ns an instruction), so the card's
# counter and the PC's timer tick run on the guest's own time and nothing on the host
# can hold the guest off. The verdicts are therefore asserted exactly, and the
# program's note that the host held it off (or any late tick, stall or skewed window in
# the report) fails the test: under icount it can only mean a fault in the guest or the
# emulator. (At shift=4 the guest is slow enough that the program's own longest
# stretches between two port accesses, about 22,500 instructions in the search with no
# card, pass for a hold-off: see docs/emulator.md.) Through the firmware the run starts
# at a slightly different virtual moment from boot to boot (the stick's reads end when
# the host has done them), so the counter's phase at the tick and the figures may move
# by a count; each card here is one whose verdicts stay clear of the limits by half a
# count or more. No trace is written: under sleep=off the stick's writes make virtual
# time leap.
#
# One PASS or FAIL line per check; status 1 when any failed. Without the emulator
# (emulator/build.sh builds it), one line beginning "SKIP:" and status 0; under CI=true
# a "FAIL: setup:" line and status 1 instead.
#
#   bash tests/emulated_pc/card_boots.sh [--image FILE] [--jobs N]
#
# --image tests an image already built (default: the newest build/image/txbtest-*.iso,
# built by image/build.sh when there is none); --jobs runs up to N boots at once
# (default: the number of processors; each boot is one emulated processor, and icount
# keeps each one's time its own however many run). Each boot's files (console log,
# monitor log, stick image, report) are left in build/card-boots/run/NAME.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# The emulated PC's helpers: start_pc, wait_for, stop_pc, the checks (sourcing runs
# nothing of it).
# shellcheck source=run.sh
source "$here/run.sh"

root=$(cd "$here/../.." && pwd)
build=$root/build/card-boots
run=$build/run
qemu=$root/build/emulator/qemu-system-x86_64
icount_shift=2   # 2^2 ns of virtual time an instruction
boot_limit=300   # seconds for each boot (start_pc's limit), with every boot at once on two cores
# A TXB-2 about 1% fast, whatever its counter's phase at the tick: 232.5 counts a tick
# (54,925.4 us), so test 2 always sees 232 or 233 (it passes 229 to 231) and test 1, with
# no torn reads (glitch=0), 233 or 234 bins (it passes 226 to 234). A torn read near a
# counter step can fill one bin more, which at this rate is test 1's limit: with the
# default glitch one boot in several failed test 1 too, and so did exactly 1% fast
# (235.62 us, 233.1 counts).
fast_period=236.24

host_note="held this program off"
grub_menu="executed automatically"
grub_by_path=([64]="Starting the 64-bit kernel." [32]="No 64-bit processor: starting the 32-bit kernel.")
cpu_by_path=([64]="" [32]="-cpu pentium3")

# name | -device value (none: no card) | expected outcome | TXBTEST.CFG options=
cases=(
  "txb2-238|txb-card|passed TXB-2 (or TXB-3)@238 ready-after-the-base-read|"
  "txb3-2d8|txb-card,model=txb3,base=0x2d8|passed TXB-2 (or TXB-3)@2D8 not-told-apart|"
  "txb1-cold|txb-card,model=txb1|passed TXB-1@238 after-the-mode-word|"
  "fast|txb-card,period=$fast_period,glitch=0|failed TXB-2 (or TXB-3)@238 2,4|"
  "bit3|txb-card,fault=bit3=0|missing stuck-bit-3-at-0|--explain"
  "stuck|txb-card,fault=stuck|missing counter-stands|--explain"
  "none|none|missing nothing-answers|--explain"
)
paths=(64 32)
# The boots whose screen is kept: NAME:FILE.
screens=("64-txb2-238:pass.png" "64-fast:fail.png")

# ---- set-up ------------------------------------------------------------------------

need_tools() {
  mkdir -p "$build"
  [ -x "$qemu" ] || skip "no $qemu (bash emulator/build.sh builds it)"
  "$qemu" -device txb-card,help >"$build/qemu-help.log" 2>&1 ||
    skip "the emulator does not start here: $(head -n 1 "$build/qemu-help.log")"
  # SeaBIOS's ROMs and the tools that write and read the stick, and convert the screen.
  local missing=() p
  for p in seabios mtools fdisk netpbm; do is_installed "$p" || missing+=("$p"); done
  command -v python3 >/dev/null || missing+=(python3)
  if [ "${#missing[@]}" -gt 0 ]; then
    say "installing ${missing[*]}"
    apt_install "${missing[@]}" || setup_failed "cannot install ${missing[*]}"
  fi
}

find_image() {
  if [ -n "$image" ]; then
    [ -f "$image" ] || setup_failed "no image $image"
  else
    image=$(ls "$root"/build/image/txbtest-*.iso 2>/dev/null | sort -V | tail -n 1)
    if [ -z "$image" ]; then
      say "building the bench image (image/build.sh)"
      bash "$root/image/build.sh" >"$build/image.log" 2>&1 ||
        { cat "$build/image.log"; setup_failed "image/build.sh failed"; }
      image=$(ls "$root"/build/image/txbtest-*.iso | sort -V | tail -n 1)
    fi
  fi
  say "the bench image: $image"
}

# ---- one boot ------------------------------------------------------------------------

# make_stick FILE TEXT: a copy of the image in FILE whose results partition holds TEXT
# as TXBTEST/TXBTEST.CFG (the settings file of its own: boots run at once).
make_stick() {
  cp "$image" "$1"
  local fat
  fat=$(results_at "$1") || { echo "no results partition in $1"; return 1; }
  printf '%b' "$2" >"$1.cfg"
  mcopy -o -i "$fat" "$1.cfg" ::/TXBTEST/TXBTEST.CFG
}

# boot_case PATH NAME DEVICE OPTIONS: boots a copy of the image with that card (or
# none) and TXBTEST.CFG asking for one run; with a screen to keep (screens), the run
# ends at the menu, whose screen is dumped before P powers off. Runs in a subshell of
# its own: its files are all it leaves.
boot_case() {
  local path=$1 name=$2 device=$3 options=$4 boot=$1-$2 then=poweroff screen='' s
  for s in "${screens[@]}"; do [ "${s%%:*}" = "$boot" ] && screen=${s#*:} && then=menu; done
  mkdir -p "$run"
  local settings="runs=1\r\nthen=$then\r\n"
  [ -z "$options" ] || settings+="options=$options\r\n"
  make_stick "$run/$boot.img" "$settings"
  local card=()
  [ "$device" = none ] || card=(-device "$device")
  # shellcheck disable=SC2206  # the processor's option is one word or none
  local cpu=(${cpu_by_path[$path]})
  pc_qemu=$qemu start_pc "$boot" bios usb "$run/$boot.img" \
    -icount "shift=$icount_shift,sleep=off" -rtc base=2024-01-01T00:00:00,clock=vm -seed 1 \
    "${cpu[@]}" "${card[@]}"
  # GRUB's countdown is slow under icount: ENTER starts its first entry at once.
  wait_for "$grub_menu" && serial_key $'\r'
  wait_for "Run 1 of 1: " && pc_seconds >"$pc_dir/verdict_at"
  if [ -n "$screen" ] && wait_for "$menu_line"; then
    screen_shot
    [ ! -s "$pc_dir/screen.png" ] || cp "$pc_dir/screen.png" "$build/$screen"
    serial_key p
  fi
  stop_pc
  pc_seconds >"$pc_dir/ended_at"
  local fat_of
  fat_of=$(results_at "$run/$boot.img") &&
    mtype -i "$fat_of" ::/TXBTEST/RUN00001.JSON >"$pc_dir/report.json" 2>/dev/null || true
}

# Runs every boot, up to $jobs at once.
boot_all() {
  rm -rf "$run" "$build"/*.png
  mkdir -p "$run"
  local path c name device expected options running=0
  for path in "${paths[@]}"; do
    for c in "${cases[@]}"; do
      IFS='|' read -r name device expected options <<<"$c"
      say "booting $path-$name (-device ${device})"
      (boot_case "$path" "$name" "$device" "$options" >"$run/$path-$name.log" 2>&1) &
      running=$((running + 1))
      if [ "$running" -ge "$jobs" ]; then
        wait -n || true
        running=$((running - 1))
      fi
    done
  done
  wait || true
}

# ---- the checks ------------------------------------------------------------------------

# screen_says BOOT PATH EXPECTED: what the run put on the screen (the serial port's
# copy of it) for that outcome, and that it ended by itself.
screen_says() {
  local boot=$1 path=$2 expected=$3 d=$run/$1
  local kind=${expected%% *} rest=${expected#* }
  local want=("${grub_by_path[$path]}" "$banner" "Report saved on the stick: TXBTEST/RUN00001.JSON")
  case $kind in
    passed | failed)
      local card where
      card=${rest%@*}
      where=${rest#*@}
      where=${where%% *}
      want+=("$card card at address $where hex.")
      ;;
  esac
  case $kind in
    passed) want+=("*** All tests PASSED ***" "Run 1 of 1: all tests passed.") ;;
    failed) want+=("*** 2 tests FAILED ***" "Run 1 of 1: 2 tests failed.") ;;
    missing)
      want+=("$missing_card" "Why no card was found:" "Run 1 of 1: no working card found.")
      ;;
  esac
  console_has "$boot" "${want[@]}" || return 1
  [ "$kind" != missing ] || explained "$d/console.txt" "$rest" || return 1
  if [ "$kind" != missing ]; then
    # Each test's own line: PASSES, or FAILS for tests 2 and 4 of the fast card.
    local got
    got=$(grep -aoE -- '- (PASSES|FAILS)' "$d/console.txt" | tr -d '\n' | sed 's/- / /g')
    local w=" PASSES PASSES PASSES PASSES"
    [ "$kind" = passed ] || w=" PASSES FAILS PASSES FAILS"
    [ "$got" = "$w" ] || { echo "the tests said:${got:- nothing}, expected$w"; return 1; }
  fi
  ! grep -qaF -- "$host_note" "$d/console.txt" ||
    { echo "the host-disturbance note under icount: $(grep -aF -- "$host_note" "$d/console.txt" | head -n 1)"; return 1; }
  local s
  s=$(cat "$d/status" 2>/dev/null || echo none)
  [ "$s" = 0 ] || { echo "QEMU status $s (124: still running after ${boot_limit} s)"; return 1; }
}

# explained CONSOLE FINDING: why no card was found, as the screen put it (its lines
# broken to the screen's width, so read as one text): what 0x238 showed (the stuck bit
# named), and that every other address was looked at and nothing answered there.
explained() {
  python3 - "$1" "$2" <<'PY'
import re, sys
text = re.sub(r"\x1b\[[0-9;?]*[A-Za-z]", "", open(sys.argv[1], errors="replace").read())
start = text.rfind("Why no card was found:")
end = text.find("Run 1 of 1:", start)
if start < 0 or end < 0:
    sys.exit("no explanation between the run's start and its result")
why = " ".join(text[start:end].split())
at238 = {
    "stuck-bit-3-at-0": r"238[^:]*: the counter runs, but counter bit 3 [^.]*stuck at 0",
    "counter-stands": r"238[^:]*: a card answers, but its counter stands",
    "nothing-answers": r"238[^:]*: nothing answers",
}[sys.argv[2]]
if not re.search(at238, why):
    sys.exit("the explanation does not match /%s/: %s" % (at238, why))
for base in ("298", "2B8", "2D8"):
    if not re.search(base + r"[^:]*: nothing answers", why):
        sys.exit("the explanation does not say that nothing answers at %s: %s" % (base, why))
PY
}

# report_says BOOT EXPECTED: the report saved on the stick.
report_says() {
  local f=$run/$1/report.json
  [ -s "$f" ] || { echo "no TXBTEST/RUN00001.JSON on the stick"; return 1; }
  python3 - "$f" "$2" <<'PY'
import json, sys
r = json.load(open(sys.argv[1]))
kind, _, rest = sys.argv[2].partition(" ")
problems = []
def want(what, got, expected):
    if got != expected:
        problems.append("%s %r, expected %r" % (what, got, expected))
want("platform.bus", r.get("platform", {}).get("bus"), "host")
host = r.get("host", {})
for k in ("late_ticks", "stalls", "skewed_windows", "disturbed_windows"):
    want("host." + k, host.get(k), 0)
tests = r.get("tests", [])
if kind in ("passed", "failed"):
    card, _, rest = rest.rpartition("@")
    where, _, how = rest.partition(" ")
    c = r.get("card") or {}
    want("outcome", r.get("outcome"), kind)
    want("status", r.get("status"), 0 if kind == "passed" else 2)
    want("card.model", c.get("model"), card)
    want("card.address", c.get("address"), int(where, 16))
    failing = [] if kind == "passed" else [int(n) for n in how.split(",")]
    want("tests", [(t.get("number"), t.get("passed")) for t in tests],
         [(n, n not in failing) for n in (1, 2, 3, 4)])
    if kind == "passed":
        want("card.told_by", c.get("told_by"), how.replace("-", " "))
else:
    want("outcome", r.get("outcome"), "no card")
    want("status", r.get("status"), 5)
    want("card", r.get("card"), None)
    checks = {c.get("base"): c for c in r.get("checks", [])}
    want("bases checked", sorted(checks), [0x238, 0x298, 0x2B8, 0x2D8])
    at238 = checks.get(0x238, {})
    if rest == "stuck-bit-3-at-0":
        want("0x238 finding", at238.get("finding"), "stuck bits")
        want("0x238 stuck_at_0", at238.get("stuck_at_0"), [3])
    elif rest == "counter-stands":
        want("0x238 finding", at238.get("finding"), "counter stands")
    else:
        want("findings", sorted({c.get("finding") for c in checks.values()}), ["nothing answers"])
if problems:
    sys.exit("; ".join(problems))
PY
}

# The kept screens: PNGs, and the PASS's differs from the FAIL's.
screens_kept() {
  local s f
  for s in "${screens[@]}"; do
    f=$build/${s#*:}
    [ -s "$f" ] || { echo "no ${s#*:} from ${s%%:*}"; return 1; }
    head -c 8 "$f" | od -An -tx1 | grep -q '89 50 4e 47' || { echo "${s#*:} is not a PNG"; return 1; }
  done
  ! cmp -s "$build/pass.png" "$build/fail.png" || { echo "the PASS's and the FAIL's screens are the same"; return 1; }
}

run_card_checks() {
  local path c name device expected options
  for path in "${paths[@]}"; do
    for c in "${cases[@]}"; do
      IFS='|' read -r name device expected options <<<"$c"
      check "$path-bit path, $name: the screen's verdict ($expected), no host note, powered off" \
        screen_says "$path-$name" "$path" "$expected"
      check "$path-bit path, $name: the report on the stick" report_says "$path-$name" "$expected"
    done
  done
  check "the screens of a PASS and of a FAIL kept (pass.png, fail.png)" screens_kept
}

report_times() {
  say "figures (seconds from QEMU's start: the verdict on the screen, the end)"
  local path c name rest
  for path in "${paths[@]}"; do
    for c in "${cases[@]}"; do
      name=${c%%|*}
      echo "$path-$name: verdict after $(cat "$run/$path-$name/verdict_at" 2>/dev/null || echo '?') s, ended after $(cat "$run/$path-$name/ended_at" 2>/dev/null || echo '?') s"
    done
  done
  echo "all boots, $jobs at a time: ${boot_seconds} s; whole run: ${SECONDS} s"
  echo "files: $run (screens: $build/pass.png, $build/fail.png)"
}

main() {
  SECONDS=0
  image=
  jobs=$(nproc)
  while [ "$#" -gt 0 ]; do
    case $1 in
      --image) image=$(realpath "${2:?--image FILE}"); shift 2 ;;
      --jobs) jobs=${2:?--jobs N}; shift 2 ;;
      *) echo "usage: bash tests/emulated_pc/card_boots.sh [--image FILE] [--jobs N]" >&2; exit 64 ;;
    esac
  done
  case $jobs in
    '' | *[!0-9]* | 0) echo "card_boots.sh: --jobs takes a number of boots, 1 or more (not '$jobs')" >&2; exit 64 ;;
  esac
  need_tools
  find_image
  local start=$SECONDS
  boot_all
  boot_seconds=$((SECONDS - start))
  say "checks"
  run_card_checks
  report_times
  if [ "$failures" -gt 0 ]; then
    echo "$failures check(s) failed"
    exit 1
  fi
  echo "all checks passed"
}

if [ "${BASH_SOURCE[0]}" = "$0" ]; then
  main "$@"
fi

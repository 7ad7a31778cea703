#!/usr/bin/env bash
# The system test on an emulated PC. It builds the bench image (image/build.sh) and
# boots it in QEMU (software emulation, no KVM needed), in two ways.
#
# Its own kernel and initramfs booted directly, with a second initramfs archive after
# the image's that holds the probes only tests need (pc_probe, timing_demo, and
# /probe/run, which the image's /init runs in place of its console when it is there):
# they run once each on that PC's own I/O ports (--bus host) with the image's txbtest,
# and the test checks what they did to it:
#   a) txbtest on a PC with no card: the banner, "Txb card missing or not functional."
#      and status 5; its trace shows the reset, the probe and the counter check at each
#      of the four addresses, the mode word once, 0xFF from every card port, no port
#      outside the granted ones, and the tick given back;
#   b) pc_probe's tones, recorded from QEMU's PC speaker, against the same calls'
#      --speaker file on the simulator: as many tones, each within 1% of the
#      simulator's frequency, and each one ended: the probe's trace switches the
#      speaker back off after each, and each tone's recording lasts as long as the
#      trace says it sounded (QEMU's recorder writes only while the speaker sounds,
#      so its file holds no silence: a tone left on would run on into the pause the
#      guest makes after the tones);
#   c) pc_probe reading port 0x80: the fatal error, status 255, naming the port;
#   d) timing_demo on the PC with no card: its message and status 5;
#   e) a set-user-ID root copy of txbtest on the host bus, run by an unprivileged user:
#      while it runs it holds no capability in any set, the user's real and effective
#      ids and the user's own locked-memory limit, and it still finds no card (5).
#
# The image as shipped, through firmware and boot loader:
#   f) from a CD on BIOS: the banner and the missing card on the serial port, the
#      screen's word that the report is not saved, and a key from the serial line
#      (P) that powers the PC off from the menu;
#   g) from a USB stick (usb-storage on xhci) on BIOS: the same, the report saved on
#      the stick; keys typed on the PC's keyboard (the QEMU monitor's sendkey: L, the
#      last report, then P) reach the menu; the final screen is kept (screen.png);
#      the stick then holds the report, read back with mtools;
#   h) from the USB stick on UEFI (OVMF), with a USB keyboard that shows the report
#      (L, its screen kept too) and powers it off;
#   g) and h) on the screen: why no card was found and what to do next, by default; the
#      report's view within the screen's size, 80x25 on BIOS's text mode and 100x37 on
#      UEFI's frame buffer (told by the screendump's size);
#   i) from the USB stick on UEFI with Secure Boot on (Microsoft's keys enrolled): it
#      boots through the signed shim and GRUB, and shows the lockdown refusal (status
#      69) and that Secure Boot must be turned off;
#   j) TXBTEST/TXBTEST.CFG with runs=2 and then=poweroff, written onto a copy of the
#      image with mtools: the PC powers off by itself, and the stick then holds two
#      reports, valid JSON with "outcome": "no card";
#   k) a bad value in TXBTEST.CFG (then=halt): one line naming it, the menu, no run;
#   l) a full stick and m) a write-protected one (a read-only drive), each with one
#      unattended run and then=poweroff: the screen says why the report was not saved,
#      shows the run's result, and the PC powers off;
#   n) TXBTEST.CFG with options=--trace /dev/sda: one line refuses it, no run starts,
#      and the stick keeps its boot code and partition table and boots again.
# Older and 32-bit PCs, disks and network boot (each powered off with P from the serial
# line; the processor's registers, read through the monitor, tell which kernel runs):
#   q) a Pentium III with 64 MiB (no long mode) from the CD: GRUB's word that it starts
#      the 32-bit kernel, the banner, the missing card and the console's result line;
#   r) the same PC from an IDE hard disk holding the image: the same, and the report on
#      the disk, read back with mtools;
#   s) a 64-bit PC with 64 MiB from the CD: the 32-bit kernel by itself (long mode not
#      active), the banner and the result;
#   t) a q35 PC from a SATA disk on its AHCI controller: the 64-bit kernel (long mode
#      active), the report on the disk, read back;
#   u) network boot (PXELINUX, its menu from the image, QEMU's own DHCP and TFTP) on a
#      64-bit PC with an IDE disk made from the image, the 64-bit kernel: the menu, the
#      banner, the result, and the report saved on that disk; v) on a Pentium III with
#      64 MiB and no such disk: the screen's word that a stick made from the image
#      saves the reports;
#   w) two IDE disks written from the image in one PC: the result, no report on either
#      disk, and the screen's word that two media made from the same image are in it;
#   x) network boot whose command line names (txbstick=) the serial of the PC's own FAT
#      partition, not a medium made from the image: nothing written to that disk, and
#      the screen says why.
# Memory (the least memories as the image's MANIFEST.TXT gives them):
#   z) a pc PC on UEFI (OVMF) from the USB stick with exactly that memory: the 32-bit
#      kernel (GRUB's word, long mode not active), the banner, the missing card and the
#      result line; and with too little memory (16 MiB less; 256 MiB with Secure Boot;
#      a Pentium III with 2 MiB less than the BIOS path needs): GRUB's countdown, then
#      one line with the PC's memory and the test's, on the serial port and, on UEFI,
#      through the firmware's console (the screen, which OVMF copies to the serial
#      port), no kernel loaded and no error; ESC from the serial line brings the menu
#      back with its countdown, after which the line shows again; and the least
#      memories that docs/bench-image.md and the README give are the image's.
# Each boot has a time limit. One PASS or FAIL line per check; the status is 1 when any
# check failed. Where the emulator cannot be installed or started, one line beginning
# "SKIP:" and status 0; under CI=true a "FAIL: setup:" line and status 1 instead.
#
#   bash tests/emulated_pc/run.sh [--image FILE] [--only LETTERS]
#
# --image tests an image already built (by image/build.sh) instead of building one.
# --only (or TXB_CHECKS=LETTERS in the environment) makes only the boots and checks of
# those letters, e.g. `--only hz`; the checks without a letter go with a), and a) to e)
# share one boot.
# It installs what it lacks (as root, from Debian: qemu-system-x86, ovmf and the image's
# build tools) and image/build.sh fetches the image's Debian packages once, into
# build/image-cache. The probes are built in build/emulated-pc; each boot's files
# (console log, traces, recordings, screen) are left in build/emulated-pc/run for a look
# after a failure.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
build=$root/build/emulated-pc
run=$build/run
probe_limit=150  # seconds for the direct boot, which runs every probe case
case_limit=60    # seconds for each case inside the guest
boot_limit=150   # seconds for each boot through firmware and boot loader

candidates=(0x238 0x298 0x2B8 0x2D8)  # the card's base addresses, in search order
probe_tones=3                         # pc_probe tones sounds this many

say() { echo "== $*"; }
# Under CI=true nothing may skip: what would skip fails instead.
skip() {
  if [ "${CI:-}" = true ]; then
    echo "FAIL: setup: $* (CI=true: the emulated-PC test may not skip)"
    exit 1
  fi
  echo "SKIP: $*"
  exit 0
}
# A failure before the checks could run.
setup_failed() {
  echo "FAIL: setup: $*"
  exit 1
}

# ---- what the test needs -------------------------------------------------------------

apt_updated=0
apt_update_once() {
  [ "$apt_updated" -eq 1 ] && return 0
  apt-get update -qq -o DPkg::Lock::Timeout=600 >>"$build/apt.log" 2>&1 && apt_updated=1
}

is_installed() {
  dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"
}

# apt_install PACKAGE...: installs the packages; non-zero when it cannot. It waits for
# another apt or dpkg to let go of the package lock (up to 10 minutes), and tries once
# more after a failure (a lock taken between update and install, a mirror's hiccup).
apt_install() {
  if [ "$(id -u)" -ne 0 ]; then
    echo "not root, so cannot install $*" >&2
    return 1
  fi
  local try
  for try in 1 2; do
    [ "$try" -eq 1 ] || { say "apt-get failed ($(tail -n 1 "$build/apt.log")); trying again"; apt_updated=0; sleep 10; }
    apt_update_once &&
      DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
        -o DPkg::Lock::Timeout=600 "$@" >"$build/apt.log" 2>&1 && return 0
  done
  return 1
}

# The emulator and its UEFI firmware, the image's build tools (g++-multilib for its
# 32-bit programs), fdisk to find the results partition, netpbm for the screen's PNG,
# python3 for the JSON check, and PXELINUX and its modules for the network boot.
install_tools() {
  mkdir -p "$build"
  if ! command -v qemu-system-x86_64 >/dev/null; then
    say "installing qemu-system-x86"
    apt_install qemu-system-x86 || skip "the emulator (qemu-system-x86) cannot be installed here"
  fi
  qemu-system-x86_64 --version >/dev/null 2>&1 ||
    skip "the emulator does not start here: $(qemu-system-x86_64 --version 2>&1 | head -n 1)"
  local missing=() p
  for p in ovmf grub-common grub-pc-bin xorriso mtools cpio zstd binutils nlohmann-json3-dev fdisk netpbm \
    g++-multilib pxelinux syslinux-common; do
    is_installed "$p" || missing+=("$p")
  done
  command -v python3 >/dev/null || missing+=(python3)
  if [ "${#missing[@]}" -gt 0 ]; then
    say "installing ${missing[*]}"
    apt_install "${missing[@]}" || setup_failed "cannot install ${missing[*]}"
  fi
  # image/build.sh's apt-get download needs the package lists.
  if [ -z "$(ls "$root/build/image-cache"/linux-image-*.deb 2>/dev/null)" ] &&
    [ "$(id -u)" -eq 0 ]; then
    apt_update_once || setup_failed "apt-get update failed"
  fi
}

build_image() {
  if [ -n "$image" ]; then
    [ -f "$image" ] || setup_failed "no image $image"
    say "the bench image: $image"
    return
  fi
  say "building the bench image (image/build.sh)"
  bash "$root/image/build.sh" >"$build/image.log" 2>&1 ||
    { cat "$build/image.log"; setup_failed "image/build.sh failed"; }
  tail -n 1 "$build/image.log"
  image=$(ls "$root"/build/image/txbtest-*.iso | sort -V | tail -n 1)
}

# Static builds of the probes the guest runs, and the analyser that runs here.
build_programs() {
  say "building static timing_demo, pc_probe and wav_tones in $build"
  if ! cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DTXB_BUILD_TESTS=OFF -DTXB_BUILD_BENCH=OFF -DTXB_STATIC=ON \
    -DTXB_BUILD_EXAMPLES=ON -DTXB_BUILD_EMULATED_PC=ON >"$build/cmake.log" 2>&1 ||
    ! cmake --build "$build" -j 2 --target timing_demo pc_probe wav_tones \
      >>"$build/cmake.log" 2>&1; then
    cat "$build/cmake.log"
    setup_failed "the build failed"
  fi
  timing_demo=$build/examples/timing_demo/timing_demo
  pc_probe=$build/tests/emulated_pc/pc_probe
  wav_tones=$build/tests/emulated_pc/wav_tones
}

# ---- the image's kernel with the probes -------------------------------------------------

# /probe/run, which the image's /init runs with everything set up (/dev, /proc, /tmp,
# the modules). Each case prints its standard output, standard error and status
# between markers that the host looks for anywhere in a line (the firmware's terminal
# escapes can come first). Long traces travel gzip-compressed in base64. A case that
# needs a probe of its own puts it in the archive (make_probe_archive) and its lines
# here, before "guest done".
write_probe_run() {
  cat >"$1" <<EOF
#!/bin/busybox sh
export PATH=/bin
mark() { echo "@@TXB@@ \$* @@"; }
section() {
  mark "begin \$1"
  [ -f "\$2" ] && cat "\$2"
  mark "end \$1"
}
packed() {
  mark "begin \$1"
  [ -f "\$2" ] && gzip -c "\$2" | base64
  mark "end \$1"
}
# run_case NAME COMMAND...: the command's output, error output and status.
run_case() {
  name=\$1
  shift
  timeout $case_limit "\$@" </dev/null >/tmp/\$name.out 2>/tmp/\$name.err
  status=\$?
  section \$name.stdout /tmp/\$name.out
  section \$name.stderr /tmp/\$name.err
  mark "status \$name \$status"
}

mark "guest up \$(cut -d ' ' -f 1 /proc/uptime) s, kernel \$(uname -r)"
section ioports /proc/ioports

# The tones first: the speaker is recorded for the whole boot, so a tone left sounding
# would go on into everything after them (the pause makes that at least a second).
run_case tones /probe/pc_probe tones --bus host --trace /tmp/tones.trace
grep -E ' (in|out) 0x00(42|43|61) | exit ' /tmp/tones.trace >/tmp/tones.speaker
section tones.trace /tmp/tones.speaker
sleep 1

run_case txbtest /bin/txbtest --bus host --trace /tmp/txbtest.trace
packed txbtest.trace /tmp/txbtest.trace
run_case bad_port /probe/pc_probe bad-port --bus host
run_case timing_demo /probe/timing_demo --bus host

# e) The set-user-ID copy, run by user 65534. Its trace goes to a FIFO that is read only
# after /proc has been looked at: once the pipe is full the run waits at a trace write,
# so that it is looked at while it runs, after it gave up its privileges.
mkdir -m 0711 /tmp/suid
cp /bin/txbtest /tmp/suid/txbtest
chmod 4755 /tmp/suid/txbtest
mkdir -m 0777 /tmp/suid/out
mkfifo -m 0666 /tmp/suid/out/trace
exec 4<>/tmp/suid/out/trace
/probe/pc_probe run-as 65534 65534 /tmp/suid/txbtest --bus host --trace /tmp/suid/out/trace \
  </dev/null >/tmp/setuid.out 2>/tmp/setuid.err &
pid=\$!
sleep 3
cat /proc/\$pid/status >/tmp/setuid.status
grep 'locked memory' /proc/\$pid/limits >/tmp/setuid.limits
grep 'locked memory' /proc/self/limits >/tmp/setuid.own_limits
cat <&4 >/dev/null &
drain=\$!
wait \$pid
status=\$?
kill \$drain
exec 4<&-
section setuid.stdout /tmp/setuid.out
section setuid.stderr /tmp/setuid.err
section setuid.status /tmp/setuid.status
section setuid.limits /tmp/setuid.limits
section setuid.own_limits /tmp/setuid.own_limits
mark "status setuid \$status"

mark "guest done \$(cut -d ' ' -f 1 /proc/uptime) s"
# Let the console drain before the power goes.
sleep 0.2
EOF
}

# The probe archive: /probe/run and the probes, laid after the image's own initramfs
# (the kernel unpacks one archive after the other into the same file system).
make_probe_archive() {
  say "building the probe archive"
  rm -rf "$run"
  mkdir -p "$run/probes/probe" "$run/image"
  strip -o "$run/probes/probe/timing_demo" "$timing_demo"
  strip -o "$run/probes/probe/pc_probe" "$pc_probe"
  write_probe_run "$run/probes/probe/run"
  chmod 755 "$run/probes/probe/run"
  (cd "$run/probes" && find . -print0 | LC_ALL=C sort -z | cpio --null -o -H newc -R 0:0 --quiet) |
    gzip -6 >"$run/probes.cpio.gz"
  # The image's 64-bit kernel and initramfs, taken out of the image as a network boot
  # would.
  xorriso -osirrox on -indev "$image" -extract /boot/vmlinuz "$run/image/vmlinuz" \
    -extract /boot/initrd.img "$run/image/initrd.img" \
    -extract /boot/modules-amd64.img "$run/image/modules-amd64.img" >"$run/image/xorriso.log" 2>&1 ||
    { cat "$run/image/xorriso.log"; setup_failed "cannot take the kernel out of $image"; }
  cat "$run/image/initrd.img" "$run/image/modules-amd64.img" "$run/probes.cpio.gz" \
    >"$run/initrd-with-probes.img"
}

# Boots the image's kernel with the probes; its serial console goes to console.log, its
# speaker to guest.wav. Sets boot_status and boot_seconds.
boot_probes() {
  say "booting the image's kernel with the probes (limit ${probe_limit} s)"
  local start=$SECONDS
  boot_status=0
  # -nic none: no network card, so no network boot ROM to wait for.
  timeout "$probe_limit" qemu-system-x86_64 -m 256 -nographic -no-reboot -nic none \
    -kernel "$run/image/vmlinuz" -initrd "$run/initrd-with-probes.img" \
    -append "console=ttyS0 quiet panic=-1" \
    -audiodev "wav,id=snd0,path=$run/guest.wav" -machine pcspk-audiodev=snd0 \
    </dev/null >"$run/console.log" 2>"$run/qemu.err" || boot_status=$?
  boot_seconds=$((SECONDS - start))
  tr -d '\r' <"$run/console.log" >"$run/console.txt"
  # QEMU that stopped with an error before the firmware printed anything never ran
  # the machine: the emulator cannot start here.
  if [ "$boot_status" -ne 0 ] && [ "$boot_status" -ne 124 ] && [ ! -s "$run/console.log" ]; then
    skip "the emulator cannot start here: $(head -n 1 "$run/qemu.err")"
  fi
  say "boot: ${boot_seconds} s, QEMU status $boot_status"
}

# section NAME: the lines the guest printed between NAME's markers. Output that did
# not end its last line leaves the end marker on that line.
section() {
  awk -v begin="@@TXB@@ begin $1 @@" -v end="@@TXB@@ end $1 @@" '
    i = index($0, end) { if (on && i > 1) print substr($0, 1, i - 1); on = 0; next }
    on { print }
    index($0, begin) { on = 1 }' "$run/console.txt"
}

# status NAME: the exit status the guest reported for case NAME (empty if none).
status() {
  awk -v key="@@TXB@@ status $1 " '
    i = index($0, key) { split(substr($0, i + length(key)), f, " "); print f[1] }' \
    "$run/console.txt"
}

extract_results() {
  local name
  for name in tones txbtest bad_port timing_demo setuid; do
    section "$name.stdout" >"$run/$name.stdout"
    section "$name.stderr" >"$run/$name.stderr"
  done
  for name in status limits own_limits; do section "setuid.$name" >"$run/setuid.$name"; done
  section ioports >"$run/ioports"
  section tones.trace >"$run/tones.trace"
  section txbtest.trace | base64 -d 2>/dev/null | gzip -dc >"$run/txbtest.trace" 2>/dev/null ||
    true
}

# ---- the checks --------------------------------------------------------------------

failures=0
# The letters of the checks to make (--only, TXB_CHECKS); empty: all of them.
only=${TXB_CHECKS:-}
# wanted LETTER: that letter's boots and checks are made.
wanted() { [ -z "$only" ] || [[ $only == *"$1"* ]]; }

# check DESCRIPTION COMMAND...: PASS when the command succeeds; otherwise FAIL with
# what the command printed. Left out when the letter the description begins with
# ("x) ...", a) for those without one) is not wanted.
check() {
  local what=$1 why letter=a
  shift
  [[ $what =~ ^([a-z])\) ]] && letter=${BASH_REMATCH[1]}
  wanted "$letter" || return 0
  if why=$("$@" 2>&1); then
    echo "PASS: $what"
  else
    echo "FAIL: $what${why:+ ($why)}"
    failures=$((failures + 1))
  fi
}

hex4() { printf '0x%04X' "$1"; }

boot_ran() {
  [ "$boot_status" -eq 0 ] || { echo "QEMU status $boot_status, see $run/console.log"; return 1; }
  grep -q '@@TXB@@ guest done' "$run/console.txt" ||
    { echo "the guest stopped before its last case, see $run/console.log"; return 1; }
}

# case_is NAME STATUS: the case ended with that status.
case_is() {
  local got
  got=$(status "$1")
  [ "$got" = "$2" ] || { echo "status ${got:-none}, expected $2; stderr: $(head -c 300 "$run/$1.stderr")"; return 1; }
}

# has FILE TEXT: FILE holds TEXT.
has() {
  grep -qF -- "$2" "$1" || { echo "no \"$2\" in $(basename "$1")"; return 1; }
}

txbtest_outcome() {
  case_is txbtest 5 &&
    has "$run/txbtest.stdout" "TXB card Timer Test version" &&
    has "$run/txbtest.stdout" "Txb card missing or not functional."
}

trace_present() {
  [ -s "$run/txbtest.trace" ] || { echo "no trace came back from the guest"; return 1; }
}

# The main line's port events of the trace: the tick handler's accesses (between tick
# and tick-end) and the pauses left out. Fields: time, in|out, port, value.
main_line() {
  awk '$2 == "tick" { t = 1; next } $2 == "tick-end" { t = 0; next }
       !t && ($2 == "in" || $2 == "out")' "$run/txbtest.trace"
}

# At each candidate: three writes of 0x00 to the base in a row, then the status read.
trace_reset_and_probe() {
  trace_present || return 1
  local b missing=()
  for b in "${candidates[@]}"; do
    main_line | awk -v base="$(hex4 "$b")" -v status="$(hex4 $((b + 2)))" '
      run == 3 && $2 == "in" && $3 == status { found = 1 }
      { run = ($2 == "out" && $3 == base && $4 == "0x00") ? run + 1 : 0 }
      END { exit found ? 0 : 1 }' || missing+=("$b")
  done
  [ "${#missing[@]}" -eq 0 ] || { echo "no reset then status read at ${missing[*]}"; return 1; }
}

# At each candidate: a one-tick check, that is a tick, the main line's reads of the
# counter port, and the tick that closes the window. (The tick handler's own reads,
# between tick and tick-end, do not count. Whether a read also falls after the closing
# tick depends on where the tick's signal lands, so it is not asked for.)
trace_counter_check() {
  trace_present || return 1
  local b missing=()
  for b in "${candidates[@]}"; do
    awk -v counter="$(hex4 $((b + 5)))" '
      $2 == "tick" { if (opened && reads) found = 1; opened = 1; reads = 0; t = 1; next }
      $2 == "tick-end" { t = 0; next }
      !t && opened && $2 == "in" && $3 == counter { reads++ }
      END { exit found ? 0 : 1 }' "$run/txbtest.trace" || missing+=("$b")
  done
  [ "${#missing[@]}" -eq 0 ] || { echo "no one-tick counter check at ${missing[*]}"; return 1; }
}

trace_mode_word_once() {
  trace_present || return 1
  local ports
  ports=$(awk '$2 == "out" && $4 == "0x93" { printf "%s%s", n++ ? " " : "", $3 }' "$run/txbtest.trace")
  [ "$ports" = "0x023F" ] || { echo "0x93 written to: ${ports:-no port}"; return 1; }
}

# Every port of the four card ranges reads 0xFF on a PC with no card.
trace_card_reads_ff() {
  trace_present || return 1
  local b i ports=""
  for b in "${candidates[@]}"; do
    for i in 0 1 2 3 4 5 6 7; do ports+=" $(hex4 $((b + i)))"; done
  done
  awk -v ports="$ports" '
    BEGIN { n = split(ports, p, " "); for (i = 1; i <= n; i++) card[p[i]] = 1 }
    $2 == "in" && ($3 in card) { reads++; if ($4 != "0xFF") { bad++; if (!example) example = $0 } }
    END {
      if (!reads) { print "no card port reads"; exit 1 }
      if (bad) { print bad " of " reads " reads not 0xFF, e.g. " example; exit 1 }
    }' "$run/txbtest.trace"
}

# No access to a port outside the granted set.
trace_granted_ports_only() {
  trace_present || return 1
  local b i ports="0x0042 0x0043 0x0061"
  for b in "${candidates[@]}"; do
    for i in 0 1 2 3 5 7; do ports+=" $(hex4 $((b + i)))"; done
  done
  awk -v ports="$ports" '
    BEGIN { n = split(ports, p, " "); for (i = 1; i <= n; i++) granted[p[i]] = 1 }
    ($2 == "in" || $2 == "out") && !($3 in granted) { bad++; if (!example) example = $0 }
    END { if (bad) { print bad " accesses outside, e.g. " example; exit 1 } }' "$run/txbtest.trace"
}

# The tick was hooked, then given back to the BIOS before the exit with status 5.
trace_tick_given_back() {
  trace_present || return 1
  awk '
    $2 == "vector" && $3 == "0x1C" { last = $4; if ($4 == "hooked") hooked = 1 }
    { final = $2 " " $3 }
    END {
      if (!hooked) { print "the tick was never hooked"; exit 1 }
      if (last != "bios") { print "the tick was not given back"; exit 1 }
      if (final != "exit 5") { print "the trace ends with \"" final "\""; exit 1 }
    }' "$run/txbtest.trace"
}

# Tones as wav_tones prints them (no comment lines).
tones_of() { "$wav_tones" "$1" | { grep -v '^#' || true; }; }

sim_tones() {
  "$pc_probe" tones --speaker "$run/sim.wav" >"$run/sim.stdout" 2>"$run/sim.stderr" ||
    { echo "pc_probe on the simulator: status $?"; return 1; }
  tones_of "$run/sim.wav" >"$run/sim.tones" || return 1
  local n
  n=$(wc -l <"$run/sim.tones")
  [ "$n" -eq "$probe_tones" ] || { echo "$n tones in the simulator's file, expected $probe_tones"; return 1; }
}

guest_tones_count() {
  case_is tones 0 || return 1
  [ -s "$run/guest.wav" ] || { echo "QEMU recorded nothing"; return 1; }
  tones_of "$run/guest.wav" >"$run/guest.tones" || return 1
  local n m
  n=$(wc -l <"$run/guest.tones")
  m=$(wc -l <"$run/sim.tones" 2>/dev/null || echo 0)
  [ "$n" -eq "$m" ] || { echo "$n tones recorded, $m on the simulator"; return 1; }
}

guest_tones_frequency() {
  [ -s "$run/guest.tones" ] && [ -s "$run/sim.tones" ] || { echo "no tones to compare"; return 1; }
  paste -d ' ' "$run/guest.tones" "$run/sim.tones" | awk '
    { d = $3 / $6 - 1; if (d < 0) d = -d
      printf "%s%.2f Hz vs %.2f Hz", (NR > 1 ? ", " : ""), $3, $6
      if (d > 0.01) bad = 1 }
    END { print ""; exit bad ? 1 : 0 }' >"$run/frequencies" || { cat "$run/frequencies"; return 1; }
}

# Each tone ended: the speaker trace shows the speaker switched on and back to what it
# was for each tone and off at the end, and the recording of each tone lasts as long
# as the trace says the speaker was on (QEMU records only while it sounds, so a tone
# left on would run on through the pause after the tones).
guest_tones_end() {
  [ -s "$run/tones.trace" ] || { echo "no speaker trace came back from the guest"; return 1; }
  awk '
    $2 == "in" && $3 == "0x0061" { found = $4 }
    $2 == "out" && $3 == "0x0061" {
      on = ($4 ~ /[37BF]$/)  # bits 0 and 1: the gate of channel 2 and the speaker
      if (on && !sounding) { sounding = 1; since = $1; tones++; was = found }
      else if (!on && sounding) {
        sounding = 0; printf "%.6f\n", ($1 - since) / 1e9
        if ($4 != was) { print "tone " tones " ended with " $4 ", found " was > "/dev/stderr"; bad = 1 }
      }
    }
    END {
      if (sounding) { print "the speaker was left on" > "/dev/stderr"; bad = 1 }
      exit bad ? 1 : 0
    }' "$run/tones.trace" >"$run/tones.on" || return 1
  local n m
  n=$(wc -l <"$run/tones.on")
  [ "$n" -eq "$probe_tones" ] || { echo "the trace shows $n tones, expected $probe_tones"; return 1; }
  m=$(wc -l <"$run/guest.tones" 2>/dev/null || echo 0)
  [ "$m" -eq "$n" ] || { echo "$m tones recorded, $n in the trace"; return 1; }
  paste -d ' ' "$run/guest.tones" "$run/tones.on" | awk '
    { d = $2 - $4; if (d < 0) d = -d
      printf "%s%.3f s recorded, %.3f s on", (NR > 1 ? ", " : ""), $2, $4
      if (d > 0.1 + 0.2 * $4) bad = 1 }
    END { print ""; exit bad ? 1 : 0 }' >"$run/lengths" || { cat "$run/lengths"; return 1; }
}

bad_port_fatal() {
  case_is bad_port 255 && has "$run/bad_port.stderr" "port 0x0080" || return 1
  ! grep -q "the read of port" "$run/bad_port.stdout" ||
    { echo "the read returned"; return 1; }
}

timing_demo_no_card() {
  case_is timing_demo 5 && has "$run/timing_demo.stdout" "no working TXB card found"
}

# e) The set-user-ID copy as /proc showed it while it ran.
setuid_standing() {
  case_is setuid 5 || return 1
  [ -s "$run/setuid.status" ] || { echo "no /proc status came back"; return 1; }
  awk '
    $1 ~ /^Cap(Inh|Prm|Eff|Bnd|Amb):$/ && $2 != "0000000000000000" { print $1 " " $2; bad = 1 }
    $1 == "Uid:" || $1 == "Gid:" { if ($2 != 65534 || $3 != 65534 || $4 != 65534 || $5 != 65534) { print $0; bad = 1 } }
    $1 ~ /^Cap/ { caps++ }
    END { if (caps < 5) { print "only " caps " capability sets shown"; bad = 1 } exit bad }' \
    "$run/setuid.status" || return 1
  [ -s "$run/setuid.limits" ] && cmp -s "$run/setuid.limits" "$run/setuid.own_limits" ||
    { echo "locked memory: $(cat "$run/setuid.limits"), the user's: $(cat "$run/setuid.own_limits")"; return 1; }
}

# ---- the image as shipped, through firmware and boot loader ---------------------------

banner="TXB card Timer Test version"
missing_card="Txb card missing or not functional."
menu_line="R run again   S several runs"
first_menu_line="R run   S several runs"  # before any run (after a settings error)
lockdown="the kernel's lockdown forbids access to I/O ports"

# start_pc NAME FIRMWARE MEDIUM IMAGE [QEMU ARGUMENTS...]: starts the PC in the
# background, FIRMWARE bios, uefi or secure (UEFI with Secure Boot on and Microsoft's
# keys enrolled), MEDIUM cd, usb (a stick on an xhci controller) or usb-ro (the same,
# write-protected), ide (a hard disk on the PC's IDE controller), sata (a disk on a
# q35 PC's AHCI controller) or net (network boot: IMAGE is the TFTP server's folder,
# QEMU's own DHCP names pxelinux.0). Its serial port and its monitor are FIFOs in
# $run/NAME, their output copied to console.log and monitor.log there. Sets pc_dir,
# pc_pid and pc_start. pc_qemu and pc_memory, set for the call, give another emulator
# (qemu-system-i386 for a 32-bit PC) or memory (MiB).
start_pc() {
  local name=$1 firmware=$2 medium=$3 img=$4
  shift 4
  pc_dir=$run/$name
  rm -rf "$pc_dir"
  mkdir -p "$pc_dir"
  local fw=() med=()
  case $firmware in
    bios) ;;
    uefi) fw=(-bios /usr/share/OVMF/OVMF_CODE.fd) ;;
    secure)
      cp /usr/share/OVMF/OVMF_VARS_4M.ms.fd "$pc_dir/vars.fd"
      fw=(-machine q35,smm=on -global driver=cfi.pflash01,property=secure,value=on
        -drive "if=pflash,format=raw,unit=0,file=/usr/share/OVMF/OVMF_CODE_4M.secboot.fd,readonly=on"
        -drive "if=pflash,format=raw,unit=1,file=$pc_dir/vars.fd")
      ;;
  esac
  case $medium in
    cd) med=(-drive "if=ide,index=2,media=cdrom,readonly=on,format=raw,file=$img") ;;
    usb | usb-ro)
      local ro=
      [ "$medium" = usb-ro ] && ro=,readonly=on
      med=(-drive "if=none,id=stick,format=raw,file=$img$ro" -device qemu-xhci,id=xhci
        -device usb-storage,bus=xhci.0,drive=stick)
      ;;
    ide) med=(-drive "if=ide,index=0,format=raw,file=$img") ;;
    sata) med=(-machine q35 -drive "if=none,id=disk,format=raw,file=$img" -device ide-hd,bus=ide.0,drive=disk) ;;
    net) med=(-boot n -nic "user,model=e1000,tftp=$img,bootfile=pxelinux.0") ;;
  esac
  local nic=(-nic none)
  [ "$medium" != net ] || nic=()
  mkfifo "$pc_dir/serial.in" "$pc_dir/serial.out" "$pc_dir/monitor.in" "$pc_dir/monitor.out"
  cat "$pc_dir/serial.out" >"$pc_dir/console.log" &
  cat "$pc_dir/monitor.out" >"$pc_dir/monitor.log" &
  pc_start=$EPOCHREALTIME
  timeout "$boot_limit" "${pc_qemu:-qemu-system-x86_64}" -m "${pc_memory:-512}" -display none -no-reboot "${nic[@]}" \
    -chardev "pipe,id=serial,path=$pc_dir/serial" -serial chardev:serial \
    -monitor "pipe:$pc_dir/monitor" "${fw[@]}" "${med[@]}" "$@" \
    </dev/null 2>"$pc_dir/qemu.err" &
  pc_pid=$!
}

# Seconds since the PC started, to a tenth.
pc_seconds() { awk -v a="$pc_start" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.1f", b - a }'; }

# wait_for TEXT: waits until the PC's serial port has shown TEXT; non-zero when the PC
# stopped or its time ran out first.
wait_for() {
  while ! grep -qaF -- "$1" "$pc_dir/console.log" 2>/dev/null; do
    kill -0 "$pc_pid" 2>/dev/null || { grep -qaF -- "$1" "$pc_dir/console.log"; return; }
    sleep 0.2
  done
}

# wait_for_nth TEXT N: the same, for TEXT's Nth showing.
wait_for_nth() {
  while [ "$(grep -aoF -- "$1" "$pc_dir/console.log" 2>/dev/null | wc -l)" -lt "$2" ]; do
    kill -0 "$pc_pid" 2>/dev/null || return 1
    sleep 0.2
  done
}

# A key on the serial line, or typed on the PC's keyboard through the monitor.
serial_key() { printf '%s' "$1" >"$pc_dir/serial.in"; }
monitor() { echo "$*" >"$pc_dir/monitor.in"; }

# The screen as a PNG, screen.png (QEMU writes PPM; netpbm converts it).
screen_shot() {
  monitor "screendump $pc_dir/screen.ppm"
  local i size=-1
  # Written once its size stays the same for a moment.
  for i in $(seq 50); do
    sleep 0.2
    [ -s "$pc_dir/screen.ppm" ] && [ "$(stat -c %s "$pc_dir/screen.ppm")" = "$size" ] && break
    size=$(stat -c %s "$pc_dir/screen.ppm" 2>/dev/null || echo -1)
  done
  pnmtopng "$pc_dir/screen.ppm" >"$pc_dir/screen.png" 2>/dev/null || rm -f "$pc_dir/screen.png"
}

# Waits for the PC to end (powered off, or its time limit) and sets pc_status.
stop_pc() {
  pc_status=0
  wait "$pc_pid" || pc_status=$?
  wait
  echo "$pc_status" >"$pc_dir/status"
  tr -d '\r' <"$pc_dir/console.log" >"$pc_dir/console.txt"
  if [ "$pc_status" -ne 0 ] && [ "$pc_status" -ne 124 ] && ! grep -qa . "$pc_dir/console.txt"; then
    skip "the emulator cannot start here: $(head -n 1 "$pc_dir/qemu.err")"
  fi
}

# The results partition of a stick image (the third), for mtools: IMAGE@@OFFSET.
results_at() {
  local start
  start=$(sfdisk -d "$1" | awk -v p="$1"3 '
    $1 == p && match($0, /start= *[0-9]+/) { v = substr($0, RSTART, RLENGTH); gsub(/[^0-9]/, "", v); print v }')
  [ -n "$start" ] || return 1
  echo "$1@@$((start * 512))"
}

# Seconds from each boot's start to the banner (Secure Boot: to the refusal).
declare -A banner_at=()

# f) The CD on BIOS; P from the serial line.
boot_bios_cd() {
  say "f) booting the image from a CD on BIOS (limit ${boot_limit} s)"
  start_pc bios-cd bios cd "$image"
  wait_for "$banner" && banner_at[bios-cd]=$(pc_seconds)
  wait_for "$menu_line" && serial_key p
  stop_pc
}

# g) The stick on BIOS; L and P typed on the PC's (PS/2) keyboard.
boot_bios_usb() {
  say "g) booting the image from a USB stick on BIOS (limit ${boot_limit} s)"
  mkdir -p "$run"
  cp "$image" "$run/stick-bios.img"
  start_pc bios-usb bios usb "$run/stick-bios.img"
  wait_for "$banner" && banner_at[bios-usb]=$(pc_seconds)
  if wait_for "$menu_line"; then
    monitor "sendkey l"
    wait_for "The last run's report" && wait_for_nth "$menu_line" 2 && screen_shot
    monitor "sendkey p"
  fi
  stop_pc
}

# h) The stick on UEFI, with a USB keyboard as well; P typed on it.
boot_uefi_usb() {
  say "h) booting the image from a USB stick on UEFI (limit ${boot_limit} s)"
  cp "$image" "$run/stick-uefi.img"
  start_pc uefi-usb uefi usb "$run/stick-uefi.img" -device usb-kbd,bus=xhci.0
  wait_for "$banner" && banner_at[uefi-usb]=$(pc_seconds)
  if wait_for "$menu_line"; then
    monitor "sendkey l"
    wait_for "The last run's report" && wait_for_nth "$menu_line" 2 && screen_shot
    monitor "sendkey p"
  fi
  stop_pc
}

# i) The stick on UEFI with Secure Boot on; P from the serial line.
boot_secure_usb() {
  say "i) booting the image from a USB stick on UEFI with Secure Boot on (limit ${boot_limit} s)"
  cp "$image" "$run/stick-secure.img"
  start_pc secure-usb secure usb "$run/stick-secure.img"
  # txbtest refuses before its banner: the refusal is what the screen shows first.
  wait_for "$lockdown" && banner_at[secure-usb]=$(pc_seconds)
  wait_for "$menu_line" && serial_key p
  stop_pc
}

# stick_with_settings FILE TEXT: a copy of the image in FILE whose results partition
# holds TEXT as TXBTEST/TXBTEST.CFG; sets `fat` to that partition (mtools' FILE@@OFFSET).
stick_with_settings() {
  cp "$image" "$1"
  fat=$(results_at "$1") || setup_failed "no results partition in $1"
  printf '%b' "$2" >"$run/TXBTEST.CFG"
  mcopy -o -i "$fat" "$run/TXBTEST.CFG" ::/TXBTEST/TXBTEST.CFG
}

# j) Two unattended runs and the power off, set in TXBTEST.CFG on the stick.
boot_unattended() {
  say "j) booting a stick whose TXBTEST.CFG asks for 2 runs and power off (limit ${boot_limit} s)"
  local fat
  stick_with_settings "$run/stick-cfg.img" 'runs=2\r\nthen=poweroff\r\n'
  start_pc unattended bios usb "$run/stick-cfg.img"
  wait_for "$banner" && banner_at[unattended]=$(pc_seconds)
  stop_pc
}

# k) A bad value in TXBTEST.CFG: its line on the screen and the menu, no run.
boot_bad_setting() {
  say "k) booting a stick whose TXBTEST.CFG has a bad value (limit ${boot_limit} s)"
  local fat
  stick_with_settings "$run/stick-bad.img" 'runs=2\nthen=halt\n'
  start_pc bad-setting bios usb "$run/stick-bad.img"
  wait_for "$first_menu_line" && serial_key p
  stop_pc
}

# l) A full stick, and m) a write-protected one, each with one unattended run: the
# screen says why the report was not saved, the run's result is shown all the same.
boot_full_stick() {
  say "l) booting a full stick (limit ${boot_limit} s)"
  local fat free
  stick_with_settings "$run/stick-full.img" 'runs=1\nthen=poweroff\n'
  free=$(mdir -i "$fat" :: | awk '/bytes free/ { gsub(/[^0-9]/, ""); print }')
  head -c "$free" /dev/zero >"$run/filler"
  mcopy -i "$fat" "$run/filler" ::/FILLER.BIN
  start_pc full-stick bios usb "$run/stick-full.img"
  stop_pc
}
boot_write_protected() {
  say "m) booting a write-protected stick (limit ${boot_limit} s)"
  local fat
  stick_with_settings "$run/stick-ro.img" 'runs=1\nthen=poweroff\n'
  # The drive is read-only to the guest: the stick's write-protect switch.
  start_pc write-protected bios usb-ro "$run/stick-ro.img"
  stop_pc
}

# n) A trace named as a device in TXBTEST.CFG: refused, no run, and the stick as it was
# (its first MiB: boot code, partition table, GRUB), booted a second time.
boot_trace_device() {
  say "n) booting a stick whose TXBTEST.CFG names /dev/sda as the trace, twice (limit ${boot_limit} s each)"
  local fat
  stick_with_settings "$run/stick-trace.img" 'options=--trace /dev/sda\r\n'
  head -c 1048576 "$run/stick-trace.img" | sha256sum >"$run/stick-trace.before"
  sfdisk -d "$run/stick-trace.img" >"$run/stick-trace.table-before" 2>&1 || true
  local n
  for n in 1 2; do
    start_pc "trace-device-$n" bios usb "$run/stick-trace.img"
    wait_for "$first_menu_line" && serial_key p
    stop_pc
  done
  head -c 1048576 "$run/stick-trace.img" | sha256sum >"$run/stick-trace.after"
  sfdisk -d "$run/stick-trace.img" >"$run/stick-trace.table-after" 2>&1 || true
}

trace_device_refused() {
  local n
  for n in 1 2; do
    # The console breaks the line between words at the screen's 80 columns.
    console_has "trace-device-$n" \
      "TXBTEST.CFG line 1: options=--trace /dev/sda: --trace '/dev/sda': a trace is a" \
      "plain file name" "No run was started" "$first_menu_line" || return 1
    ! grep -qaF -- "$banner" "$run/trace-device-$n/console.txt" || { echo "a run started (boot $n)"; return 1; }
  done
}

trace_device_stick_kept() {
  cmp -s "$run/stick-trace.before" "$run/stick-trace.after" ||
    { echo "the stick's first MiB changed"; return 1; }
  cmp -s "$run/stick-trace.table-before" "$run/stick-trace.table-after" ||
    { echo "the partition table changed: $(diff "$run/stick-trace.table-before" "$run/stick-trace.table-after" | head -n 5)"; return 1; }
  grep -q 'start=' "$run/stick-trace.table-after" || { echo "no partition table"; return 1; }
}

trace_device_powered_off() { powered_off trace-device-1 && powered_off trace-device-2; }
# ---- older and 32-bit PCs, disks and network boot -----------------------------------

result_line="Result: no working card found."
grub_32="No 64-bit processor: starting the 32-bit kernel."
grub_small="Too little memory for the 64-bit kernel: starting the 32-bit kernel."
grub_64="Starting the 64-bit kernel."
two_media="two media made from the same image are in the PC"
net_not_saved="Report not saved (booted over the network with no stick made from the image in the PC: put one in"
foreign_serial=4E4F-5431  # a FAT partition of the PC's own with a serial named on the command line

# run_to_menu: waits for the banner (its time kept) and the menu, reads the processor's
# registers through the monitor (long_mode tells the running kernel from them), and
# powers off with P from the serial line.
run_to_menu() {
  wait_for "$banner" && banner_at[$(basename "$pc_dir")]=$(pc_seconds)
  if wait_for "$menu_line"; then
    monitor "info registers"
    sleep 1
    serial_key p
  fi
  stop_pc
}

# q) A 32-bit PC (a Pentium III, no long mode) with 64 MiB, from the CD.
boot_p3_cd() {
  say "q) booting the image from a CD on a Pentium III with 64 MiB (limit ${boot_limit} s)"
  pc_qemu=qemu-system-i386 pc_memory=64 start_pc p3-cd bios cd "$image" -cpu pentium3
  run_to_menu
}

# r) The same PC from an IDE hard disk holding the image.
boot_p3_ide() {
  say "r) booting the image from an IDE hard disk on a Pentium III with 64 MiB (limit ${boot_limit} s)"
  cp "$image" "$run/disk-ide.img"
  pc_qemu=qemu-system-i386 pc_memory=64 start_pc p3-ide bios ide "$run/disk-ide.img" -cpu pentium3
  run_to_menu
}

# s) A 64-bit PC with 64 MiB, from the CD.
boot_small_cd() {
  say "s) booting the image from a CD on a 64-bit PC with 64 MiB (limit ${boot_limit} s)"
  pc_memory=64 start_pc small-cd bios cd "$image"
  run_to_menu
}

# t) A 64-bit PC (q35) from a SATA disk on its AHCI controller.
boot_sata() {
  say "t) booting the image from a SATA disk on a q35 PC (limit ${boot_limit} s)"
  cp "$image" "$run/disk-sata.img"
  start_pc sata bios sata "$run/disk-sata.img"
  run_to_menu
}

# The TFTP server's folder as docs/bench-image.md sets it up: PXELINUX and its modules
# from Debian's packages, the image's /boot in txbtest/, its menu as
# pxelinux.cfg/default.
make_tftp() {
  local t=$run/tftp m
  rm -rf "$t"
  mkdir -p "$t/pxelinux.cfg"
  cp /usr/lib/PXELINUX/pxelinux.0 "$t/"
  for m in ldlinux menu libutil libcom32 ifcpu64; do
    cp "/usr/lib/syslinux/modules/bios/$m.c32" "$t/"
  done
  xorriso -osirrox on -indev "$image" -extract /boot "$t/txbtest" >"$run/tftp.log" 2>&1 ||
    { cat "$run/tftp.log"; setup_failed "cannot take /boot out of $image"; }
  chmod -R u+w "$t/txbtest"
  cp "$t/txbtest/pxelinux.cfg" "$t/pxelinux.cfg/default"
}

# u) Network boot on a 64-bit PC, and v) on a Pentium III with 64 MiB: the PXELINUX
# menu's first entry picks the kernel.
boot_net_64() {
  say "u) booting the image's kernels over the network on a 64-bit PC with a disk made from the image (limit ${boot_limit} s)"
  make_tftp
  cp "$image" "$run/disk-net.img"
  start_pc net-64 bios net "$run/tftp" -drive "if=ide,index=0,format=raw,file=$run/disk-net.img"
  run_to_menu
}
boot_net_p3() {
  say "v) booting the image's kernels over the network on a Pentium III with 64 MiB (limit ${boot_limit} s)"
  pc_qemu=qemu-system-i386 pc_memory=64 start_pc net-p3 bios net "$run/tftp" -cpu pentium3
  run_to_menu
}

# x) A network boot whose command line names, with txbstick=, the serial of a FAT
# partition that is not a medium made from the image: the PC's own disk, with an EFI
# system partition as the first on it. Nothing is written there, and the screen says why.
boot_foreign_serial() {
  say "x) booting over the network with txbstick= naming the PC's own FAT partition (limit ${boot_limit} s)"
  local t=$run/tftp-foreign disk=$run/disk-foreign.img
  rm -rf "$t"
  cp -r "$run/tftp" "$t"
  sed -i "s/^\(  APPEND console=.*\)/\1 txbstick=$foreign_serial/" "$t/pxelinux.cfg/default"
  rm -f "$disk"
  truncate -s 64M "$disk"
  printf 'label: dos\nstart=2048, size=63488, type=ef\n' | sfdisk -q "$disk" >/dev/null
  mformat -i "$disk@@$((2048 * 512))" -T 63488 -h 64 -s 32 -N "${foreign_serial/-/}" -v SYSTEM ::
  mmd -i "$disk@@$((2048 * 512))" ::/EFI
  sha256sum <"$disk" >"$run/disk-foreign.sum"
  start_pc foreign-serial bios net "$t" -drive "if=ide,index=0,format=raw,file=$disk"
  run_to_menu
}

# w) Two IDE disks written from the image in one PC, booted from the first: nothing
# saved on either, and the screen says why.
boot_two_disks() {
  say "w) booting a PC with two disks made from the same image (limit ${boot_limit} s)"
  cp "$image" "$run/disk-first.img"
  cp "$image" "$run/disk-second.img"
  start_pc two-disks bios ide "$run/disk-first.img" \
    -drive "if=ide,index=1,format=raw,file=$run/disk-second.img"
  run_to_menu
}

# long_mode NAME yes|no: the processor's registers read while the console waited
# (the monitor's "info registers") show long mode active (EFER.LMA) or not.
long_mode() {
  local efer
  efer=$(grep -ao 'EFER=[0-9a-fA-F]*' "$run/$1/monitor.log" 2>/dev/null | tail -n 1 | cut -d= -f2)
  [ -n "$efer" ] || { echo "no EFER in the monitor's registers, see $run/$1/monitor.log"; return 1; }
  local active=no
  (((16#$efer & 0x400) != 0)) && active=yes
  [ "$active" = "$2" ] || { echo "long mode active: $active (EFER=$efer), expected $2"; return 1; }
}

# no_reports IMAGE: the disk's results partition holds no report.
no_reports() {
  local fat names
  fat=$(results_at "$1") || { echo "no results partition"; return 1; }
  names=$(mdir -b -i "$fat" ::/TXBTEST 2>/dev/null | sed 's|.*/||' | grep -i '^RUN' | tr '\n' ' ' || true)
  [ -z "$names" ] || { echo "reports on the disk: $names"; return 1; }
}

run_older_pc_checks() {
  check "q) Pentium III, 64 MiB, CD: GRUB takes the 32-bit kernel; banner, card missing, result line" \
    console_has p3-cd "$grub_32" "$banner" "$missing_card" "$result_line" \
    "Report not saved (booted from a CD"
  check "q) Pentium III, 64 MiB, CD: P from the serial line powered off" powered_off p3-cd
  check "r) Pentium III, 64 MiB, IDE disk: the 32-bit kernel, banner, card missing, report saved" \
    console_has p3-ide "$grub_32" "$banner" "$missing_card" "$result_line" \
    "Report saved on the disk: TXBTEST/RUN00001.JSON"
  check "r) Pentium III, 64 MiB, IDE disk: P powered off" powered_off p3-ide
  check "r) Pentium III, 64 MiB, IDE disk: the disk holds the run's report" \
    stick_reports "$run/disk-ide.img" 1
  check "s) 64-bit PC, 64 MiB, CD: the 32-bit kernel by itself; banner, card missing, result line" \
    console_has small-cd "$grub_small" "$banner" "$missing_card" "$result_line"
  check "s) 64-bit PC, 64 MiB, CD: long mode not active (the 32-bit kernel runs)" long_mode small-cd no
  check "s) 64-bit PC, 64 MiB, CD: P powered off" powered_off small-cd
  check "t) q35 PC, SATA disk (AHCI): the 64-bit kernel, banner, card missing, report saved" \
    console_has sata "$grub_64" "$banner" "$missing_card" "$result_line" \
    "Report saved on the disk: TXBTEST/RUN00001.JSON"
  check "t) q35 PC, SATA disk (AHCI): long mode active" long_mode sata yes
  check "t) q35 PC, SATA disk (AHCI): P powered off" powered_off sata
  check "t) q35 PC, SATA disk (AHCI): the disk holds the run's report" \
    stick_reports "$run/disk-sata.img" 1
  check "u) network boot, 64-bit PC with a disk made from the image: PXELINUX's menu, banner, card missing, result line, saved on the disk" \
    console_has net-64 "PXELINUX" "(network boot)" "$banner" \
    "$missing_card" "$result_line" "Report saved on the disk: TXBTEST/RUN00001.JSON"
  check "u) network boot, 64-bit PC: the 64-bit kernel (long mode active)" long_mode net-64 yes
  check "u) network boot, 64-bit PC: P powered off" powered_off net-64
  check "u) network boot, 64-bit PC: the disk made from the image holds the run's report" \
    stick_reports "$run/disk-net.img" 1
  check "v) network boot, Pentium III, 64 MiB, no medium: PXELINUX's menu, banner, card missing, result line, not saved" \
    console_has net-p3 "PXELINUX" "(network boot)" "$banner" \
    "$missing_card" "$result_line" "$net_not_saved"
  check "v) network boot, Pentium III, 64 MiB: P powered off" powered_off net-p3
  check "w) two disks from one image: the run's result, nothing saved, and why" \
    console_has two-disks "$banner" "$result_line" "Report not saved ($two_media"
  check "w) two disks from one image: P powered off" powered_off two-disks
  check "w) two disks from one image: no report on the first disk" no_reports "$run/disk-first.img"
  check "w) two disks from one image: no report on the second disk" no_reports "$run/disk-second.img"
  check "x) txbstick= naming the PC's own FAT partition: the result, nothing saved, and why" \
    console_has foreign-serial "$banner" "$result_line" \
    "Report not saved (sda1 has the serial number $foreign_serial but is not the results partition of a medium made from the image (it is not the third partition of a disk), so nothing is written to it); L shows it."
  check "x) txbstick= naming the PC's own FAT partition: P powered off" powered_off foreign-serial
  check "x) txbstick= naming the PC's own FAT partition: that disk is unchanged" foreign_disk_unchanged
}

foreign_disk_unchanged() {
  local now
  now=$(sha256sum <"$run/disk-foreign.img")
  [ "$now" = "$(cat "$run/disk-foreign.sum")" ] || { echo "the disk was written to"; return 1; }
}

# console_has NAME TEXT...: the serial port of that boot showed each TEXT.
console_has() {
  local d=$run/$1 t
  shift
  [ -s "$d/console.txt" ] || { echo "nothing on the serial port, see $d"; return 1; }
  # The console breaks its lines between words at the screen's width: a text is also
  # found across such a break (the line ends read as the spaces they stand for).
  tr -d '\r' <"$d/console.txt" | tr '\n' ' ' >"$d/console.joined"
  for t in "$@"; do
    grep -qaF -- "$t" "$d/console.txt" || grep -qaF -- "$t" "$d/console.joined" ||
      { echo "no \"$t\" on the serial port, see $d/console.txt"; return 1; }
  done
}

# powered_off NAME: QEMU ended by itself (the guest powered it off) within the limit.
powered_off() {
  local status
  status=$(cat "$run/$1/status" 2>/dev/null || echo none)
  case $status in
    0) ;;
    124) echo "still running after ${boot_limit} s"; return 1 ;;
    *) echo "QEMU status $status: $(head -c 300 "$run/$1/qemu.err")"; return 1 ;;
  esac
}

# stick_reports IMAGE N: the stick holds reports RUN00001.JSON to RUN0000N.JSON, each
# valid JSON with "outcome": "no card", and no other report.
stick_reports() {
  local fat names want i
  fat=$(results_at "$1") || { echo "no results partition"; return 1; }
  names=$(mdir -b -i "$fat" ::/TXBTEST 2>/dev/null | sed 's|.*/||' | grep -i '^RUN' | sort | tr '\n' ' ')
  want=""
  for i in $(seq "$2"); do want+="$(printf 'RUN%05d.JSON' "$i") "; done
  [ "$names" = "$want" ] || { echo "reports on the stick: ${names:-none}, expected $want"; return 1; }
  for i in $(seq "$2"); do
    mtype -i "$fat" "::/TXBTEST/$(printf 'RUN%05d.JSON' "$i")" >"$1.report$i.json"
    python3 -c '
import json, sys
r = json.load(open(sys.argv[1]))
if r.get("outcome") != "no card" or r.get("status") != 5 or r["platform"]["bus"] != "host":
    sys.exit("outcome %r, status %r" % (r.get("outcome"), r.get("status")))
' "$1.report$i.json" || { echo "report $i: $(head -c 200 "$1.report$i.json")"; return 1; }
  done
}

screen_kept() {
  [ -s "$run/bios-usb/screen.png" ] || { echo "no screendump came back"; return 1; }
  head -c 8 "$run/bios-usb/screen.png" | od -An -tx1 | grep -q '89 50 4e 47' ||
    { echo "screen.png is not a PNG"; return 1; }
}

run_firmware_checks() {
  check "f) CD, BIOS: the banner and the missing card on the serial port" \
    console_has bios-cd "$banner" "$missing_card"
  check "f) CD, BIOS: the report is said not to be saved" \
    console_has bios-cd "Report not saved (booted from a CD"
  check "f) CD, BIOS: P from the serial line reached the menu and powered off" powered_off bios-cd
  check "g) USB stick, BIOS: the banner and the missing card on the serial port" \
    console_has bios-usb "$banner" "$missing_card" "Report saved on the stick: TXBTEST/RUN00001.JSON"
  check "g) USB stick, BIOS: L typed on the keyboard showed the last report" \
    console_has bios-usb "The last run's report (TXBTEST/RUN00001.JSON), page 1 of 1:" "Result: no working card found (status 5)." \
    "Card: none found"
  check "g) USB stick, BIOS: P typed on the keyboard powered off" powered_off bios-usb
  check "g) USB stick, BIOS: the final screen kept (screen.png)" screen_kept
  check "g) USB stick, BIOS: the stick holds the run's report" stick_reports "$run/stick-bios.img" 1
  check "h) USB stick, UEFI: the banner and the missing card on the serial port" \
    console_has uefi-usb "$banner" "$missing_card" "Report saved on the stick: TXBTEST/RUN00001.JSON"
  check "h) USB stick, UEFI: P typed on the USB keyboard powered off" powered_off uefi-usb
  screen_checks
  check "i) Secure Boot: the image boots and shows the lockdown refusal" \
    console_has secure-usb "$lockdown" \
    "Secure Boot is on" "Turn Secure Boot"
  check "i) Secure Boot: P from the serial line powered off" powered_off secure-usb
  check "j) TXBTEST.CFG runs=2, then=poweroff: two runs on the serial port" \
    console_has unattended "Run 1 of 2: no working card found." "Run 2 of 2: no working card found." "Powering off"
  check "j) TXBTEST.CFG runs=2, then=poweroff: the PC powered off by itself" powered_off unattended
  check "j) TXBTEST.CFG runs=2, then=poweroff: two reports on the stick, \"no card\"" \
    stick_reports "$run/stick-cfg.img" 2
  check "k) TXBTEST.CFG then=halt: its line on the screen and the menu, no run" \
    bad_setting_shown
  check "k) TXBTEST.CFG then=halt: P from the serial line powered off" powered_off bad-setting
  check "l) a full stick: said on the screen, the run's result shown" \
    console_has full-stick "$missing_card" "Run 1 of 1: no working card found." \
    "Report not saved on the stick: No space left on device"
  check "l) a full stick: the PC powered off by itself" powered_off full-stick
  check "m) a write-protected stick: said on the screen, the run's result shown" \
    console_has write-protected "$missing_card" "Run 1 of 1: no working card found." \
    "Report not saved: the stick is write-protected"
  check "m) a write-protected stick: the PC powered off by itself" powered_off write-protected
  check "n) options=--trace /dev/sda: one line refuses it, no run, on both boots" trace_device_refused
  check "n) options=--trace /dev/sda: the stick keeps its first MiB and partition table" trace_device_stick_kept
  check "n) options=--trace /dev/sda: P powered off, twice" trace_device_powered_off
  run_older_pc_checks
}

# ---- what the technician reads on the screen ----------------------------------------------

# screen_size NAME: the screen's columns and lines ("80 25") from that boot's screendump:
# 720x400 is the VGA text mode's 80x25 (9x16 characters), a frame buffer's console has
# 8x16 characters.
screen_size() {
  local ppm=$run/$1/screen.ppm
  [ -s "$ppm" ] || { echo "no screendump"; return 1; }
  python3 - "$ppm" <<'PY'
import sys
data = open(sys.argv[1], "rb").read(64).split()
w, h = int(data[1]), int(data[2])
print(80 if w == 720 else w // 8, h // 16)
PY
}

# view_fits NAME COLUMNS LINES: that boot's screen has that size, and the report's view, as
# the serial port showed it from its clearing of the screen to the menu after it, fits it.
view_fits() {
  local size
  size=$(screen_size "$1") || return 1
  [ "$size" = "$2 $3" ] || { echo "the screen is ${size/ /x}, expected $2x$3"; return 1; }
  python3 - "$run/$1/console.log" "$2" "$3" "$menu_line" <<'PY'
import re, sys
log = open(sys.argv[1], "rb").read().decode("latin-1")
cols, rows, menu = int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
start = log.find("The last run's report")
clear = log.rfind("\033[H\033[2J", 0, start)
end = log.find(menu, start)
if start < 0 or clear < 0 or end < 0:
    sys.exit("no report view between a clear and the menu on the serial port")
shown = re.sub(r"\033\[[0-9;?]*[@-~]", "", log[clear:end + len(menu)]).replace("\r", "")
lines = shown.split("\n")
if len(lines) > rows:
    sys.exit("the view takes %d lines of %d" % (len(lines), rows))
wide = [l for l in lines if len(l) > cols]
if wide:
    sys.exit("a line of %d columns: %r" % (len(wide[0]), wide[0]))
PY
}

screen_checks() {
  check "g) USB stick, BIOS: why no card was found and the next step, on the screen by default" \
    console_has bios-usb "Why no card was found:" "2D8: nothing answers: every read" "Next: seat the card firmly"
  check "g) USB stick, BIOS: the report's view fits the 80x25 text screen" view_fits bios-usb 80 25
  check "h) USB stick, UEFI: why no card was found, on the screen by default" \
    console_has uefi-usb "Why no card was found:" "Next: seat the card firmly"
  check "h) USB stick, UEFI: the report's view fits the 100x37 frame buffer (screen.png kept)" view_fits uefi-usb 100 37
}

bad_setting_shown() {
  console_has bad-setting "TXBTEST.CFG line 2: then=halt: then takes menu, poweroff or reboot" \
    "No run was started" "$first_menu_line" || return 1
  ! grep -qaF -- "$banner" "$run/bad-setting/console.txt" || { echo "a run started"; return 1; }
}

run_checks() {
  check "the emulated PC booted and ran every case" boot_ran
  check "a) txbtest --bus host: banner, card missing, status 5" txbtest_outcome
  check "a) trace: reset and status read at each candidate" trace_reset_and_probe
  check "a) trace: a one-tick counter check at each candidate" trace_counter_check
  check "a) trace: the mode word 0x93 written to 0x023F once" trace_mode_word_once
  check "a) trace: every card port read gave 0xFF" trace_card_reads_ff
  check "a) trace: only granted ports accessed" trace_granted_ports_only
  check "a) trace: the tick hooked and given back before exit 5" trace_tick_given_back
  check "b) pc_probe tones on the simulator: $probe_tones tones in its --speaker file" sim_tones
  check "b) pc_probe tones --bus host: status 0, as many tones recorded" guest_tones_count
  check "b) each recorded tone within 1% of the simulator's frequency" guest_tones_frequency
  check "b) every tone ends" guest_tones_end
  check "c) pc_probe bad-port --bus host: status 255, the port named" bad_port_fatal
  check "d) timing_demo --bus host: no card found, status 5" timing_demo_no_card
  check "e) a set-user-ID copy run by a user: no capability, the user's ids and limit" setuid_standing
  run_firmware_checks
  run_uefi_memory_checks
}

# ---- z) too little memory, and just enough, on UEFI -----------------------------------

countdown="The highlighted entry will be executed automatically"

# least_of_image PATH: the least memory the image gives for PATH (BIOS, UEFI or "UEFI with
# Secure Boot"), in MiB, as its MANIFEST.TXT says it ("Least memory (...): BIOS 42 MiB,
# UEFI 126 MiB, UEFI with Secure Boot 292 MiB.").
least_of_image() {
  rm -f "$run/manifest.txt"
  xorriso -osirrox on -indev "$image" -extract /MANIFEST.TXT "$run/manifest.txt" \
    >"$run/manifest.log" 2>&1 || { cat "$run/manifest.log"; return 1; }
  chmod u+w "$run/manifest.txt"
  sed -n 's/^Least memory [^:]*:\(.*\)\.$/\1,/p' "$run/manifest.txt" | tr ',' '\n' |
    sed -n "s/^ $1 \([0-9][0-9]*\) MiB$/\1/p"
}

# short_line MIB NEED WHERE: what GRUB says on a PC with MIB MiB where its path needs NEED.
short_line() { echo "Too little memory: the PC has $1 MiB, the test needs $2 MiB$3."; }

# boot_short NAME MIB LINE SEEN FIRMWARE MEDIUM IMAGE [QEMU ARGUMENTS...]: a PC with too
# little memory: waits for LINE to show SEEN times (OVMF copies its console, the screen,
# onto the serial port: twice there; once on BIOS), keeps the screen, types ESC on the
# serial line, and waits for the menu's countdown and the line once more; then stops it.
boot_short() {
  local name=$1 mib=$2 line=$3 seen=$4
  shift 4
  pc_memory=$mib start_pc "$name" "$@"
  if wait_for "$line"; then
    wait_for_nth "$line" "$seen"
    screen_shot
    sleep 2
    serial_key $'\e'
    wait_for_nth "$countdown" 2 && wait_for_nth "$line" $((seen + 1))
    sleep 2
  fi
  kill "$pc_pid" 2>/dev/null || true
  stop_pc
}

# z) The stick on UEFI with its least memory: to the result, then P from the serial line.
# With too little: on UEFI (16 MiB less), under Secure Boot with 256 MiB (the memory a
# UEFI PC was seen to fail with), and on a Pentium III from the CD (2 MiB less than the
# BIOS path needs).
boot_uefi_memory() {
  local p
  for p in BIOS UEFI "UEFI with Secure Boot"; do
    least[$p]=$(least_of_image "$p") || setup_failed "cannot read the MANIFEST.TXT of $image"
    [ -n "${least[$p]}" ] || setup_failed "no least memory for $p in the MANIFEST.TXT of $image"
  done
  short_mib=([uefi]=$((least[UEFI] - 16)) [secure]=256 [bios]=$((least[BIOS] - 2)))
  short_lines=([uefi]="$(short_line "${short_mib[uefi]}" "${least[UEFI]}" " on UEFI")"
    [secure]="$(short_line 256 "${least[UEFI with Secure Boot]}" " with Secure Boot")"
    [bios]="$(short_line "${short_mib[bios]}" "${least[BIOS]}" "")")
  say "z) booting the image from a USB stick on UEFI with ${least[UEFI]} MiB, its least memory (limit ${boot_limit} s)"
  cp "$image" "$run/stick-uefi-floor.img"
  pc_memory=${least[UEFI]} start_pc uefi-floor uefi usb "$run/stick-uefi-floor.img"
  run_to_menu
  say "z) booting the image from a USB stick on UEFI with ${short_mib[uefi]} MiB (limit ${boot_limit} s)"
  cp "$image" "$run/stick-uefi-short.img"
  boot_short uefi-short "${short_mib[uefi]}" "${short_lines[uefi]}" 2 uefi usb "$run/stick-uefi-short.img"
  say "z) booting the image from a USB stick on UEFI with Secure Boot and 256 MiB (limit ${boot_limit} s)"
  cp "$image" "$run/stick-secure-short.img"
  boot_short secure-short 256 "${short_lines[secure]}" 2 secure usb "$run/stick-secure-short.img"
  say "z) booting the image from a CD on a Pentium III with ${short_mib[bios]} MiB (limit ${boot_limit} s)"
  pc_qemu=qemu-system-i386 boot_short bios-short "${short_mib[bios]}" "${short_lines[bios]}" 1 \
    bios cd "$image" -cpu pentium3
}
declare -A least=() short_mib=() short_lines=()

# short_shown NAME LINE SEEN: GRUB counted down, then said LINE (SEEN times before ESC),
# loaded nothing and printed no error; after ESC the countdown ran again and the line came
# back; no kernel started.
short_shown() {
  local log=$run/$1/console.txt
  [ -s "$log" ] || { echo "nothing on the serial port, see $run/$1"; return 1; }
  python3 - "$log" "$countdown" "$2" "$3" <<'PY'
import re, sys
log = re.sub(r"\033\[[0-9;?]*[@-~]", "", open(sys.argv[1], "rb").read().decode("latin-1"))
countdown, line, seen = sys.argv[2], sys.argv[3], int(sys.argv[4])
first = log.find(countdown)
said = [m.start() for m in re.finditer(re.escape(line), log)]
if first < 0:
    sys.exit("no countdown (%r) before the line" % countdown)
if len(said) < seen or said[0] < first:
    sys.exit("%r shows %d time(s) after the countdown, expected %d" % (line, len(said), seen))
again = log.find(countdown, said[seen - 1])
if again < 0:
    sys.exit("after ESC no countdown came back")
if not [p for p in said if p > again]:
    sys.exit("after the second countdown the line did not show again")
for bad in ("error:", "you need to load the kernel first", "Press any key", "EFI stub", "Linux version"):
    if bad in log:
        sys.exit("%r on the serial port" % bad)
PY
}

# The least memories as docs/bench-image.md's table of the PCs it boots and the README
# give them are the image's.
least_in_docs() {
  local docs readme
  docs=$(tr '\n' ' ' <"$root/docs/bench-image.md")
  readme=$(tr '\n' ' ' <"$root/README.md")
  local row="| Memory | BIOS: ${least[BIOS]} MiB; UEFI: ${least[UEFI]} MiB, with Secure Boot ${least[UEFI with Secure Boot]} MiB"
  [[ $docs == *"$row"* ]] || { echo "docs/bench-image.md has no \"$row\""; return 1; }
  local words="${least[BIOS]} MiB of memory on BIOS, ${least[UEFI]} MiB on UEFI and ${least[UEFI with Secure Boot]} MiB with Secure Boot"
  [[ $(tr -s ' ' <<<"$readme") == *"$words"* ]] || { echo "README.md has no \"$words\""; return 1; }
}

run_uefi_memory_checks() {
  check "z) docs/bench-image.md and README.md give the image's least memories" least_in_docs
  check "z) UEFI, ${least[UEFI]:-?} MiB (the image's least memory for UEFI): the 32-bit kernel, banner, card missing, result line" \
    console_has uefi-floor "$grub_small" "$banner" "$missing_card" "$result_line"
  check "z) UEFI, ${least[UEFI]:-?} MiB: long mode not active (the 32-bit kernel runs)" long_mode uefi-floor no
  check "z) UEFI, ${least[UEFI]:-?} MiB: P from the serial line powered off" powered_off uefi-floor
  check "z) UEFI, ${short_mib[uefi]:-?} MiB: the countdown, the one line with both memories (GRUB's and the firmware's console), no load, no error; ESC: the countdown and the line again" \
    short_shown uefi-short "${short_lines[uefi]:-}" 2
  check "z) UEFI with Secure Boot, 256 MiB: the same, with Secure Boot's figure" \
    short_shown secure-short "${short_lines[secure]:-}" 2
  check "z) BIOS, Pentium III, ${short_mib[bios]:-?} MiB: the same on BIOS" \
    short_shown bios-short "${short_lines[bios]:-}" 1
}

report() {
  say "figures"
  echo "image: $(basename "$image"), $(($(stat -c %s "$image") / 1024)) KiB"
  echo "direct boot with the probes: ${boot_seconds:-?} s; whole run: ${SECONDS} s"
  local b
  for b in bios-cd bios-usb uefi-usb secure-usb unattended p3-cd p3-ide small-cd sata net-64 net-p3 two-disks foreign-serial uefi-floor; do
    echo "$b: banner after ${banner_at[$b]:-?} s (QEMU started to the banner on the serial port)"
  done
  [ -s "$run/frequencies" ] && echo "frequencies (guest vs simulator): $(cat "$run/frequencies")"
  [ -s "$run/lengths" ] && echo "tone lengths: $(cat "$run/lengths")"
  # Drivers that claim ports in or around the card's ranges (0x238 to 0x2DF).
  local claims
  claims=$(awk -F ' : ' '{ split($1, r, "-"); s = r[1]; sub(/^ +/, "", s)
             if (s <= "02df" && r[2] >= "0238") { sub(/^ +/, ""); printf "%s%s", n++ ? "; " : "", $0 } }' \
    "$run/ioports" 2>/dev/null || true)
  [ -z "$claims" ] || echo "guest /proc/ioports around the card's ranges: $claims"
  echo "files: $run (the report's view: $run/bios-usb/screen.png, $run/uefi-usb/screen.png)"
}

main() {
  SECONDS=0
  image=
  while [ $# -gt 0 ]; do
    case $1 in
      --image) image=$(realpath "${2:?--image FILE}"); shift 2 ;;
      --only) only=${2:?--only LETTERS}; shift 2 ;;
      *) echo "usage: bash tests/emulated_pc/run.sh [--image FILE] [--only LETTERS]" >&2; exit 64 ;;
    esac
  done
  install_tools
  build_image
  if wanted a || wanted b || wanted c || wanted d || wanted e; then
    build_programs
    make_probe_archive
    boot_probes
    extract_results
  else
    mkdir -p "$run"
  fi
  wanted f && boot_bios_cd
  wanted g && boot_bios_usb
  wanted h && boot_uefi_usb
  wanted i && boot_secure_usb
  wanted j && boot_unattended
  wanted k && boot_bad_setting
  wanted l && boot_full_stick
  wanted m && boot_write_protected
  wanted n && boot_trace_device
  wanted q && boot_p3_cd
  wanted r && boot_p3_ide
  wanted s && boot_small_cd
  wanted t && boot_sata
  # boot_net_64 makes the TFTP server's folder, which boot_net_p3 and boot_foreign_serial use too.
  if { wanted v || wanted x; } && ! wanted u; then make_tftp; fi
  wanted u && boot_net_64
  wanted v && boot_net_p3
  wanted w && boot_two_disks
  wanted x && boot_foreign_serial
  wanted z && boot_uefi_memory
  say "checks"
  run_checks
  report
  if [ "$failures" -gt 0 ]; then
    echo "$failures check(s) failed"
    exit 1
  fi
  echo "all checks passed"
}

if [ "${BASH_SOURCE[0]}" = "$0" ]; then
  main "$@"
fi

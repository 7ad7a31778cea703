#!/usr/bin/env bash
# The system test on an emulated PC. It boots Debian's kernel in QEMU (software
# emulation, no KVM needed) with a busybox initramfs that holds static builds of
# txbtest, timing_demo and pc_probe, runs them once each on that PC's own I/O ports
# (--bus host), and checks what they did to it:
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
# One PASS or FAIL line per check; the status is 1 when any check failed. Where the
# emulator cannot be installed or started, one line beginning "SKIP:" and status 0.
#
#   bash tests/emulated_pc/run.sh
#
# It installs what it lacks (as root, from Debian: qemu-system-x86, busybox-static,
# cpio) and fetches the kernel package once: only its vmlinuz is kept, in
# build/emulated-pc-cache, so a second run downloads nothing. The programs are built in
# build/emulated-pc; the run's files (console log, traces, recordings) are left in
# build/emulated-pc/run for a look after a failure.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
build=$root/build/emulated-pc
cache=$root/build/emulated-pc-cache
run=$build/run
boot_limit=120   # seconds for the boot; one boot runs every case
case_limit=60    # seconds for each case inside the guest

candidates=(0x238 0x298 0x2B8 0x2D8)  # the card's base addresses, in search order
probe_tones=3                         # pc_probe tones sounds this many

say() { echo "== $*"; }
skip() {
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
  apt-get update -qq && apt_updated=1
}

is_installed() {
  dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"
}

# apt_install PACKAGE...: installs the packages; non-zero when it cannot.
apt_install() {
  if [ "$(id -u)" -ne 0 ]; then
    echo "not root, so cannot install $*" >&2
    return 1
  fi
  apt_update_once &&
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "$@" \
      >"$build/apt.log" 2>&1
}

install_tools() {
  mkdir -p "$build"
  if ! command -v qemu-system-x86_64 >/dev/null; then
    say "installing qemu-system-x86"
    apt_install qemu-system-x86 || skip "the emulator (qemu-system-x86) cannot be installed here"
  fi
  qemu-system-x86_64 --version >/dev/null 2>&1 ||
    skip "the emulator does not start here: $(qemu-system-x86_64 --version 2>&1 | head -n 1)"
  local missing=()
  # busybox-static: the busybox package's /bin/busybox is dynamic and would not run
  # in an initramfs without its libraries.
  is_installed busybox-static || missing+=(busybox-static)
  command -v cpio >/dev/null || missing+=(cpio)
  if [ "${#missing[@]}" -gt 0 ]; then
    say "installing ${missing[*]}"
    apt_install "${missing[@]}" || setup_failed "cannot install ${missing[*]}"
  fi
}

# Sets `kernel` to a vmlinuz of Debian's current kernel package, from the cache when
# one is there: `apt-get download` of the versioned package that linux-image-amd64
# depends on, of which only boot/vmlinuz-* is unpacked.
fetch_kernel() {
  mkdir -p "$cache"
  kernel=$(ls "$cache"/vmlinuz-* 2>/dev/null | sort -V | tail -n 1 || true)
  if [ -n "$kernel" ]; then
    say "kernel: $kernel (cached)"
    return
  fi
  apt_update_once || setup_failed "apt-get update failed"
  local package
  package=$(apt-cache depends linux-image-amd64 2>/dev/null |
    awk '$1 == "Depends:" && $2 ~ /^linux-image-[0-9].*-amd64$/ { print $2; exit }')
  [ -n "$package" ] || setup_failed "cannot tell which kernel package linux-image-amd64 stands for"
  say "downloading $package"
  local tmp
  tmp=$(mktemp -d "$cache/download.XXXXXX")
  # apt fetches as its own user where it may write the folder.
  chown _apt "$tmp" 2>/dev/null || true
  if ! (cd "$tmp" && apt-get download -qq "$package"); then
    rm -rf "$tmp"
    setup_failed "apt-get download $package failed"
  fi
  if ! dpkg-deb --fsys-tarfile "$tmp"/*.deb | tar -x -C "$tmp" --wildcards './boot/vmlinuz-*'; then
    rm -rf "$tmp"
    setup_failed "no boot/vmlinuz-* in $package"
  fi
  mv "$tmp"/boot/vmlinuz-* "$cache"/
  rm -rf "$tmp"
  kernel=$(ls "$cache"/vmlinuz-* | sort -V | tail -n 1)
  say "kernel: $kernel"
}

# Static builds of the programs the guest runs, and the analyser that runs here.
build_programs() {
  say "building static txbtest, timing_demo, pc_probe and wav_tones in $build"
  if ! cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DTXB_BUILD_TESTS=OFF -DTXB_BUILD_BENCH=OFF -DTXB_STATIC=ON \
    -DTXB_BUILD_EXAMPLES=ON -DTXB_BUILD_EMULATED_PC=ON >"$build/cmake.log" 2>&1 ||
    ! cmake --build "$build" -j 2 --target txbtest timing_demo pc_probe wav_tones \
      >>"$build/cmake.log" 2>&1; then
    cat "$build/cmake.log"
    setup_failed "the build failed"
  fi
  txbtest=$build/txbtest
  timing_demo=$build/examples/timing_demo/timing_demo
  pc_probe=$build/tests/emulated_pc/pc_probe
  wav_tones=$build/tests/emulated_pc/wav_tones
}

# ---- the guest -------------------------------------------------------------------

# The guest's /init. Each case prints its standard output, standard error and status
# between markers that the host looks for anywhere in a line (the firmware's terminal
# escapes can come first). Long traces travel gzip-compressed in base64.
write_init() {
  cat >"$1" <<EOF
#!/bin/busybox sh
/bin/busybox --install -s /bin
export PATH=/bin
mount -t devtmpfs dev /dev
mount -t proc proc /proc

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
run_case tones /bin/pc_probe tones --bus host --trace /tmp/tones.trace
grep -E ' (in|out) 0x00(42|43|61) | exit ' /tmp/tones.trace >/tmp/tones.speaker
section tones.trace /tmp/tones.speaker
sleep 1

run_case txbtest /bin/txbtest --bus host --trace /tmp/txbtest.trace
packed txbtest.trace /tmp/txbtest.trace
run_case bad_port /bin/pc_probe bad-port --bus host
run_case timing_demo /bin/timing_demo --bus host

# e) The set-user-ID copy, run by user 65534. Its trace goes to a FIFO that is read only
# after /proc has been looked at: once the pipe is full the run waits at a trace write,
# so that it is looked at while it runs, after it gave up its privileges.
mkdir -m 0711 /tmp/suid
cp /bin/txbtest /tmp/suid/txbtest
chmod 4755 /tmp/suid/txbtest
mkdir -m 0777 /tmp/suid/out
mkfifo -m 0666 /tmp/suid/out/trace
exec 4<>/tmp/suid/out/trace
/bin/pc_probe run-as 65534 65534 /tmp/suid/txbtest --bus host --trace /tmp/suid/out/trace \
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
poweroff -f
EOF
}

make_initramfs() {
  say "building the initramfs"
  rm -rf "$run"
  mkdir -p "$run/root/bin" "$run/root/dev" "$run/root/proc" "$run/root/tmp"
  cp /bin/busybox "$run/root/bin/busybox"
  strip -o "$run/root/bin/txbtest" "$txbtest"
  strip -o "$run/root/bin/timing_demo" "$timing_demo"
  strip -o "$run/root/bin/pc_probe" "$pc_probe"
  write_init "$run/root/init"
  chmod 755 "$run/root/init"
  (cd "$run/root" && find . -print0 | sort -z | cpio --null -o -H newc -R 0:0 --quiet) |
    gzip -6 >"$run/initrd.gz"
}

# Boots the guest once; its serial console goes to console.log, its speaker to
# guest.wav. Sets boot_status and boot_seconds.
boot_guest() {
  say "booting the emulated PC (limit ${boot_limit} s)"
  local start=$SECONDS
  boot_status=0
  # -nic none: no network card, so no network boot ROM to wait for.
  timeout "$boot_limit" qemu-system-x86_64 -m 256 -nographic -no-reboot -nic none \
    -kernel "$kernel" -initrd "$run/initrd.gz" \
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
# check DESCRIPTION COMMAND...: PASS when the command succeeds; otherwise FAIL with
# what the command printed.
check() {
  local what=$1 why
  shift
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
}

report() {
  say "figures"
  echo "boot: ${boot_seconds} s; whole run: ${SECONDS} s"
  [ -s "$run/frequencies" ] && echo "frequencies (guest vs simulator): $(cat "$run/frequencies")"
  [ -s "$run/lengths" ] && echo "tone lengths: $(cat "$run/lengths")"
  # Drivers that claim ports in or around the card's ranges (0x238 to 0x2DF).
  local claims
  claims=$(awk -F ' : ' '{ split($1, r, "-"); s = r[1]; sub(/^ +/, "", s)
             if (s <= "02df" && r[2] >= "0238") { sub(/^ +/, ""); printf "%s%s", n++ ? "; " : "", $0 } }' \
    "$run/ioports" 2>/dev/null || true)
  [ -z "$claims" ] || echo "guest /proc/ioports around the card's ranges: $claims"
  echo "files: $run"
}

main() {
  SECONDS=0
  install_tools
  fetch_kernel
  build_programs
  make_initramfs
  boot_guest
  extract_results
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

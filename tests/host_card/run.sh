#!/usr/bin/env bash
# The system test of the host bus against a card, without the card. It runs the
# unchanged txbtest binary with --bus host under host_card_tracer, which stands in for
# the kernel on this machine (whose kernel has no ioperm): it grants the program's
# ioperm calls, serves each in and out (each faults, having no permission) from the
# platform's own simulated card on the host's monotonic clock, and delivers the fault
# for a port outside the ones granted. Cases, one PASS or FAIL line each:
#   - a healthy TXB-2 at 0x238, and one at 0x2D8 (found after the three empty
#     candidates): all tests pass, status 0;
#   - a cold TXB-1 at 0x238: found as a TXB-1; its counter stood still until the mode
#     word, written once, and moved after it;
#   - a TXB-2 1% fast: tests 2 and 4 fail, status 2;
#   - a TXB-2 with a stuck counter bit, and no card at all: the card missing, status 5;
#     with no card, the trace checks of the emulated PC's test (tests/emulated_pc);
#   - pc_probe bad-port: status 255, the port named, the access never made;
#   - the tracer itself (trap_probe): each form of in and out decoded and served, an
#     access outside the granted ports, a revoked one and one that straddles the
#     granted range end by SIGSEGV, 20,000 trapped reads served.
# Every txbtest case also checks that the program asked for exactly its documented
# ports, that every access its trace shows was one the tracer served (port by port),
# that nothing faulted, and that the tick was given back before the exit; where the
# counter moves, that it stepped at the card's period, as the trace's times show.
#
# The host decides the figures: a trapped access costs tens of microseconds and a tick
# (its signal stops the program for the tracer too) more, so the program's stall watch
# usually sees the harness. A card case whose verdict is not the card's passes only
# with the program's note that the host held it off (the no-card case must be right).
# The status is 1 when a case failed; where ptrace is not allowed (or not x86-64), one
# line beginning "SKIP:" and status 0.
#
#   bash tests/host_card/run.sh
#
# The programs are built in build/host-card; each case's files (output, trace, the
# tracer's log) are left in build/host-card/run/CASE.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# The emulated PC's checks of a trace with no card (sourcing runs nothing of it).
# shellcheck source=../emulated_pc/run.sh
source "$here/../emulated_pc/run.sh"

root=$(cd "$here/../.." && pwd)
build=$root/build/host-card
runs=$build/run
case_limit=60     # seconds for each case
trap_reads=20000  # trapped reads of the cost case

# What the program asks for on the host bus, as the tracer's log writes it.
granted_ports="0x0042-0x0043 0x0061 0x0238-0x023B 0x023D 0x023F 0x0298-0x029B 0x029D 0x029F 0x02B8-0x02BB 0x02BD 0x02BF 0x02D8-0x02DB 0x02DD 0x02DF"
host_note="note: this PC held this program off"
# ...and that a verdict rests on a window still disturbed after it was measured again:
# only then may a verdict be the host's.
doubt_note=" still disturbed after "

say() { echo "== $*"; }
skip() {
  echo "SKIP: $*"
  exit 0
}
setup_failed() {
  echo "FAIL: setup: $*"
  exit 1
}

build_programs() {
  say "building txbtest, pc_probe, host_card_tracer and trap_probe in $build"
  mkdir -p "$build"
  if ! cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DTXB_BUILD_TESTS=OFF -DTXB_BUILD_BENCH=OFF -DTXB_BUILD_EMULATED_PC=ON \
    -DTXB_BUILD_HOST_CARD=ON >"$build/cmake.log" 2>&1 ||
    ! cmake --build "$build" -j 2 --target txbtest pc_probe host_card_tracer trap_probe \
      >>"$build/cmake.log" 2>&1; then
    cat "$build/cmake.log"
    setup_failed "the build failed"
  fi
  txbtest=$build/txbtest
  pc_probe=$build/tests/emulated_pc/pc_probe
  tracer=$build/tests/host_card/host_card_tracer
  trap_probe=$build/tests/host_card/trap_probe
}

can_trace() {
  [ "$(uname -m)" = x86_64 ] || skip "the tracer runs on x86-64 only, this is $(uname -m)"
  local why
  why=$("$tracer" --check 2>&1) || skip "ptrace cannot trace a program's ports here: ${why:-no reason given}"
}

# ---- running a case ------------------------------------------------------------------

# run_traced CASE TRACER-OPTIONS -- PROGRAM ARGS...: runs it under the tracer in
# $runs/CASE, leaving stdout, stderr, status, ms (its run time) and tracer.log there.
run_traced() {
  local name=$1 dir=$runs/$1 status=0 start
  shift
  rm -rf "$dir"
  mkdir -p "$dir"
  local options=()
  while [ "$1" != "--" ]; do options+=("$1"); shift; done
  shift
  start=$(date +%s%N)
  timeout "$case_limit" "$tracer" "${options[@]}" --log "$dir/tracer.log" -- "$@" \
    </dev/null >"$dir/stdout" 2>"$dir/stderr" || status=$?
  echo "$status" >"$dir/status"
  echo $(( ($(date +%s%N) - start) / 1000000 )) >"$dir/ms"
}

# txbtest_case CASE CARD: txbtest --bus host on that card, with a trace.
txbtest_case() {
  run_traced "$1" --card "$2" -- "$txbtest" --bus host --ignore-claims \
    --trace "$runs/$1/txbtest.trace"
}

# ---- checks, each quiet on success and one reason on failure ---------------------------

failures=0
# check_case CASE DESCRIPTION CHECK...: PASS when every check passes (in $runs/CASE),
# else FAIL with the first one's reason.
check_case() {
  local name=$1 what=$2 why="" c
  shift 2
  run=$runs/$name  # the emulated PC's checks read $run/txbtest.trace
  for c in "$@"; do
    if ! why=$($c 2>&1); then
      echo "FAIL: $what (${why:-$c failed})"
      failures=$((failures + 1))
      return
    fi
  done
  local note=""
  [ -s "$run/verdict_note" ] && note=" ($(cat "$run/verdict_note"))"
  echo "PASS: $what$note"
}

status_of() { cat "$run/status"; }

status_is() {
  local got
  got=$(status_of)
  [ "$got" = "$1" ] || { echo "status $got, expected $1; stderr: $(head -c 300 "$run/stderr")"; return 1; }
}

out_has() { grep -qF -- "$1" "$run/stdout" || { echo "no \"$1\" on stdout"; return 1; }; }
err_has() { grep -qF -- "$1" "$run/stderr" || { echo "no \"$1\" on stderr"; return 1; }; }
log_value() { awk -v k="$1" '$1 == k { $1 = ""; sub(/^ /, ""); print; exit }' "$run/tracer.log"; }

# The card's verdict as expected, or a wrong one that comes with the host's note that
# a verdict rests on a disturbed window (kept in verdict_note for the PASS line).
honest() {
  local why
  if why=$("$@" 2>&1); then return 0; fi
  if grep -qF -- "$host_note" "$run/stderr" && grep -qF -- "$doubt_note" "$run/stderr"; then
    echo "not the card's verdict: ${why%%; stderr:*}; with the host's note" >"$run/verdict_note"
    return 0
  fi
  echo "$why, without the host's note"
  return 1
}

# The program asked for exactly its ports, each granted; nothing faulted.
tracer_saw_ports() {
  [ -s "$run/tracer.log" ] || { echo "the tracer wrote no log"; return 1; }
  local granted refused
  granted=$(log_value granted)
  [ "$granted" = "$granted_ports" ] || { echo "granted: $granted"; return 1; }
  refused=$(awk '$1 == "ioperm" && $NF != "0"' "$run/tracer.log")
  [ -z "$refused" ] || { echo "ioperm refused: $refused"; return 1; }
  [ "$(log_value faults)" = 0 ] || { echo "$(log_value faults) accesses faulted"; return 1; }
  [ "$(log_value memory_faults)" = 0 ] || { echo "$(log_value memory_faults) memory faults"; return 1; }
}

# Every access in the trace, port by port, is one the tracer served, and no other.
served_as_traced() {
  trace_present || return 1
  local traced served
  traced=$(awk '$2 == "in" { r[$3]++; p[$3] = 1 } $2 == "out" { w[$3]++; p[$3] = 1 }
                END { for (k in p) printf "%s %d %d\n", k, r[k], w[k] }' "$run/txbtest.trace" | sort)
  served=$(awk '$1 == "port" { print $2, $3, $4 }' "$run/tracer.log" | sort)
  [ "$traced" = "$served" ] ||
    { echo "the trace and the tracer disagree: $(diff <(echo "$traced") <(echo "$served") | grep '^[<>]' | head -n 4 | tr '\n' ' ')"; return 1; }
}

# The tick hooked and given back, and the trace ends with the run's own status.
tick_given_back() {
  trace_present || return 1
  awk -v status="$(status_of)" '
    $2 == "vector" && $3 == "0x1C" { last = $4; if ($4 == "hooked") hooked = 1 }
    { final = $2 " " $3 }
    END {
      if (!hooked) { print "the tick was never hooked"; exit 1 }
      if (last != "bios") { print "the tick was not given back"; exit 1 }
      if (final != "exit " status) { print "the trace ends with \"" final "\""; exit 1 }
    }' "$run/txbtest.trace"
}

card_run_checks() { tracer_saw_ports && served_as_traced && trace_granted_ports_only && tick_given_back; }

# The four tests' results, in order: "PASSES FAILS ...".
results() { awk '$1 == "-" && ($2 == "PASSES" || $2 == "FAILS") { printf "%s%s", n++ ? " " : "", $2 }' "$run/stdout"; }

healthy_at() {  # healthy_at MODEL-TEXT BASE-HEX
  status_is 0 && out_has "Initializing $1 card at address $2 hex." && out_has "*** All tests PASSED ***"
}
healthy_238() { honest healthy_at "TXB-2 (or TXB-3)" 238; }
healthy_2d8() { honest healthy_at "TXB-2 (or TXB-3)" 2D8; }
healthy_txb1() { honest healthy_at "TXB-1" 238; }

fast_verdict() {
  status_is 2 && out_has "Initializing TXB-2 (or TXB-3) card at address 238 hex." || return 1
  local r
  r=$(results)
  [ "$r" = "PASSES FAILS PASSES FAILS" ] || { echo "results: $r"; return 1; }
}
fast_card() { honest fast_verdict; }

missing_verdict() { status_is 5 && out_has "Txb card missing or not functional."; }
stuck_bit() { honest missing_verdict; }

# A cold TXB-1's counter (0x023D) reads one value until the mode word, and moves after.
counter_started_by_mode_word() {
  trace_present || return 1
  awk '
    $2 == "out" && $3 == "0x023F" && $4 == "0x93" { started = 1; next }
    $2 == "in" && $3 == "0x023D" {
      if (!started) { before++; if (first == "") first = $4; else if ($4 != first) moved_before = 1 }
      else { if (after++ && $4 != last) moved_after = 1; last = $4 }
    }
    END {
      if (!before) { print "no counter read before the mode word"; exit 1 }
      if (moved_before) { print "the counter moved before the mode word"; exit 1 }
      if (!moved_after) { print "the counter did not move after the mode word"; exit 1 }
    }' "$run/txbtest.trace"
}

# counter_rate PORT MICROSECONDS: the counter the program read at PORT stepped at that
# period, within 0.5%. Measured from the trace's clean steps: three reads of the port in
# a row, each within 100 us of the one before, that read old, new, new (so the step fell
# between the first two, and no tick or hold-off came between); their times, chained
# while less than 50 ms apart (fewer than 256 steps, so the 8-bit counts add up), give
# the period. A 1% fast card is 1% off; the chain's ends err by tens of microseconds
# over tens of milliseconds. Where the host left too few clean steps to tell (fewer than
# 100; one measurement window holds about 230), it passes only with the host's note.
counter_rate() {
  trace_present || return 1
  local measured
  measured=$(awk -v port="$1" -v expected="$2" '
    function hex(s,   i, v) {
      v = 0; s = tolower(substr(s, 3))
      for (i = 1; i <= length(s); i++) v = v * 16 + index("0123456789abcdef", substr(s, i, 1)) - 1
      return v
    }
    $2 == "tick" { in_tick = 1; next }
    $2 == "tick-end" { in_tick = 0; next }
    in_tick || $2 != "in" || $3 != port { next }
    {
      t1 = t2; v1 = v2; t2 = t3; v2 = v3; t3 = $1; v3 = hex($4)
      if (++n < 3 || v1 == v2 || v2 != v3 || t2 - t1 > 100000 || t3 - t2 > 100000) next
      at = (t1 + t2) / 2
      if (chained && at - last_at <= 50000000) { span += at - last_at; steps += (v2 - last_v + 256) % 256 }
      chained = 1; last_at = at; last_v = v2
    }
    END {
      if (steps < 100) { printf "only %d clean steps", steps; exit 2 }
      period = span / steps / 1000
      printf "%.3f us a step over %d steps, expected %s", period, steps, expected
      exit (period > expected * 1.005 || period < expected * 0.995) ? 1 : 0
    }' "$run/txbtest.trace")
  local status=$?
  echo "$measured" >"$run/rate"
  [ "$status" -eq 0 ] && return 0
  if [ "$status" -eq 2 ] && grep -qF -- "$host_note" "$run/stderr"; then return 0; fi
  echo "the counter at $1: $measured"
  return 1
}
rate_238() { counter_rate 0x023D 238; }
rate_2d8() { counter_rate 0x02DD 238; }
rate_txb1() { counter_rate 0x023D 242; }
rate_fast() { counter_rate 0x023D 235.62; }

# Every read of the counter port has bit 2 set, as the stuck bit holds it.
bit2_stuck() {
  trace_present || return 1
  awk '$2 == "in" && $3 == "0x023D" { n++; if (index("4567CDEF", substr($4, 4, 1)) == 0) bad++ }
       END { if (!n) { print "no counter reads"; exit 1 }
             if (bad) { print bad " of " n " counter reads with bit 2 clear"; exit 1 } }' \
    "$run/txbtest.trace"
}

bad_port_refused() {
  status_is 255 && err_has "port 0x0080" || return 1
  ! grep -q "the read of port" "$run/stdout" || { echo "the read returned"; return 1; }
  [ "$(log_value accesses)" = 0 ] && [ "$(log_value faults)" = 0 ] ||
    { echo "the tracer served $(log_value accesses) accesses and faulted $(log_value faults)"; return 1; }
}

forms_served() {
  status_is 0 || return 1
  local expected
  expected=$(cat <<'EOF'
forms: in al,dx 0x023B = 0xA5
forms: in al,dx 0x023A = 0x04
forms: in al,dx keeps rax: 0x11223344556677A5
forms: in ax,dx 0x023A = 0xA504
forms: in eax,dx 0x0238 = 0x00000000A504FF00
forms: out dx,ax then in al,dx 0x023B = 0x5A
forms: in al,imm8 0x61 = 0x00
forms: ioperm(0xFFFF, 2, 1) = -1 (Invalid argument)
EOF
)
  [ "$(cat "$run/stdout")" = "$expected" ] ||
    { echo "got: $(diff <(echo "$expected") "$run/stdout" | grep '^>' | head -n 2 | tr '\n' ' ')"; return 1; }
}

# fault_at PORT SIZE: the probe ended by SIGSEGV at that access, which the tracer faulted.
fault_at() {
  status_is 139 || return 1
  ! grep -q "the read returned" "$run/stdout" || { echo "the read returned"; return 1; }
  local got
  got=$(awk '$1 == "fault"' "$run/tracer.log")
  [ "$got" = "fault $1 in $2" ] || { echo "the tracer's faults: ${got:-none}"; return 1; }
}
fault_outside() { fault_at 0x0080 1; }
fault_revoked() { fault_at 0x023D 1; }
fault_straddle() { fault_at 0x023F 2; }

cost_served() {
  status_is 0 || return 1
  [ "$(log_value reads)" = $((trap_reads + 1)) ] || { echo "$(log_value reads) reads served"; return 1; }
}

# ---- the run ---------------------------------------------------------------------------

run_cases() {
  txbtest_case healthy_238 txb2@238
  check_case healthy_238 "healthy TXB-2 at 0x238: all tests pass, status 0" card_run_checks rate_238 healthy_238
  txbtest_case healthy_2d8 txb2@2D8
  check_case healthy_2d8 "healthy TXB-2 at 0x2D8: found there, all tests pass, status 0" card_run_checks rate_2d8 healthy_2d8
  txbtest_case cold_txb1 txb1@238
  check_case cold_txb1 "cold TXB-1 at 0x238: its counter started by the mode word, found, status 0" \
    card_run_checks trace_mode_word_once counter_started_by_mode_word rate_txb1 healthy_txb1
  txbtest_case fast txb2@238,period=235.62
  check_case fast "TXB-2 1% fast: tests 2 and 4 fail, status 2" card_run_checks rate_fast fast_card
  txbtest_case stuck_bit txb2@238,fault=bit2=1
  check_case stuck_bit "TXB-2 with counter bit 2 stuck at 1: card missing, status 5" card_run_checks bit2_stuck stuck_bit
  txbtest_case none none
  check_case none "no card: card missing, status 5, the trace as on the emulated PC" \
    missing_verdict card_run_checks trace_reset_and_probe trace_counter_check \
    trace_mode_word_once trace_card_reads_ff
  run_traced bad_port --card none -- "$pc_probe" bad-port --bus host --ignore-claims
  check_case bad_port "pc_probe bad-port: status 255, port 0x0080 named, never accessed" bad_port_refused

  run_traced forms -- "$trap_probe" forms
  check_case forms "tracer: every form of in and out decoded and served" forms_served
  run_traced outside -- "$trap_probe" outside
  check_case outside "tracer: a port never granted faults (SIGSEGV)" fault_outside
  run_traced revoked -- "$trap_probe" revoked
  check_case revoked "tracer: a port whose permission was taken back faults" fault_revoked
  run_traced straddle -- "$trap_probe" straddle
  check_case straddle "tracer: a 16-bit access past the granted range faults" fault_straddle
  run_traced cost --card txb2,glitch=0 -- "$trap_probe" cost "$trap_reads"
  check_case cost "tracer: $trap_reads trapped reads served" cost_served
}

ms_of() { awk '{ printf "%.2f", $1 / 1000 }' "$runs/$1/ms"; }

report() {
  say "figures"
  local name
  [ -s "$runs/cost/stdout" ] && echo "trap cost: $(sed 's/^trap_probe: //' "$runs/cost/stdout")"
  printf '%-12s %7s %6s %-17s %-16s %-5s %s\n' case time status "stalls (worst)" "service us med/p99/max" note "counter period (trace)"
  for name in healthy_238 healthy_2d8 cold_txb1 fast stuck_bit none; do
    local dir=$runs/$name stalls service note
    stalls=$(awk '$2 == "stall" { n++; if ($3 > w) w = $3 } END { printf "%d (%.3f ms)", n, w / 1e6 }' \
      "$dir/txbtest.trace" 2>/dev/null || echo "-")
    service=$(awk '$1 == "service_us" { print $3 "/" $5 "/" $7 }' "$dir/tracer.log" 2>/dev/null)
    note=$(grep -q -F "$host_note" "$dir/stderr" 2>/dev/null && echo yes || echo no)
    printf '%-12s %6ss %6s %-17s %-16s %-5s %s\n' "$name" "$(ms_of "$name")" "$(cat "$dir/status")" \
      "$stalls" "$service" "$note" "$(cut -d ' ' -f 1-6 "$dir/rate" 2>/dev/null || echo -)"
  done
  echo "whole run: ${SECONDS} s; files: $runs"
}

main() {
  SECONDS=0
  build_programs
  can_trace
  say "cases"
  run_cases
  report
  if [ "$failures" -gt 0 ]; then
    echo "$failures case(s) failed"
    exit 1
  fi
  echo "all cases passed"
}

if [ "${BASH_SOURCE[0]}" = "$0" ]; then
  main "$@"
fi

#!/usr/bin/env bash
# Copyright (c) 2026 The TXB card Timer Test maintainers
# SPDX-License-Identifier: GPL-2.0-or-later (as the rest of emulator/: QEMU code)
# The diagnostic against the simulator's card and against the emulator's, on the same
# cases: txbtest on the simulated PC, and the same program with its card inside QEMU
# (tests/emulator/qtest_card: every card port access goes to txb-card over the qtest
# protocol, at the simulated PC's time). For each case both runs must find the same card
# (model, address, how it was told) or none, and a counter's filled bins and elapsed
# counts must agree within one count (the two cards' counters start at different
# phases; the averages are not compared). Where every figure is the same, so must be the
# verdicts, the outcome and the exit status; a figure one apart at a limit may turn its
# own verdict, and only that one. A case marked "verdicts" compares no figures: long
# glitches tear reads into extra bins, and the torn values differ between the two cards.
#
#   bash emulator/compare.sh     (after emulator/build.sh and the default build)
set -euo pipefail
cd "$(dirname "$0")/.."
qemu=build/emulator/qemu-system-x86_64
[ -x "$qemu" ] || { echo "compare.sh: no $qemu: run bash emulator/build.sh" >&2; exit 69; }
command -v python3 >/dev/null || { echo "compare.sh: python3 is missing" >&2; exit 69; }
cmake --build --preset default --target txbtest qtest_card >/dev/null
txbtest=build/default/txbtest
bridge=build/default/tests/qtest_card
work=build/emulator/compare
rm -rf "$work"
mkdir -p "$work"

# name | the simulator's --card values | the emulator's -device values [| verdicts]
cases=(
  "healthy TXB-2 at 238|txb2|txb-card"
  "TXB-3 at 2D8|txb3@2d8|txb-card,model=txb3,base=0x2d8"
  "TXB-2 at 298|txb2@298|txb-card,base=0x298"
  "TXB-2 at 2B8|txb2@2b8|txb-card,base=0x2b8"
  "cold TXB-1|txb1|txb-card,model=txb1"
  "TXB-1 set up before|txb1,ppi=ready|txb-card,model=txb1,ppi=ready"
  "1% fast|txb2,period=235.62|txb-card,period=235.62"
  "5% slow|txb2,period=250|txb-card,period=250"
  "long glitches|txb2,glitch=20000|txb-card,glitch=20000|verdicts"
  "standing counter|txb2,fault=stuck|txb-card,fault=stuck"
  "bit 7 stuck at 0|txb2,fault=bit7=0|txb-card,fault=bit7=0"
  "bit 0 stuck at 1|txb2,fault=bit0=1|txb-card,fault=bit0=1"
  "never ready|txb2,fault=busy|txb-card,fault=busy"
  "always ready|txb2,fault=ready|txb-card,fault=ready"
  "always ready at 2D8|txb3@2d8,fault=ready|txb-card,model=txb3,base=0x2d8,fault=ready"
  "two cards|txb2@298 txb3@2d8|txb-card,base=0x298 txb-card,model=txb3,base=0x2d8"
  "no card at a candidate base|none|txb-card,base=0x300"
)

failed=0
n=0
for entry in "${cases[@]}"; do
  IFS='|' read -r name specs devices only <<<"$entry"
  n=$((n + 1))
  card_args=()
  for s in $specs; do card_args+=(--card "$s"); done
  read -r -a device_args <<<"$devices"
  sim_status=0 emu_status=0
  "$txbtest" "${card_args[@]}" --report "$work/$n-sim.json" </dev/null >"$work/$n-sim.txt" 2>&1 ||
    sim_status=$?
  "$bridge" "$qemu" "${device_args[@]}" -- --report "$work/$n-emu.json" </dev/null \
    >"$work/$n-emu.txt" 2>&1 || emu_status=$?
  if [ ! -s "$work/$n-sim.json" ] || [ ! -s "$work/$n-emu.json" ]; then
    echo "FAIL  $name: no report (statuses $sim_status and $emu_status; see $work/$n-*.txt)"
    failed=$((failed + 1))
    continue
  fi
  if python3 - "$name" "$work/$n-sim.json" "$work/$n-emu.json" "$only" <<'PY'; then :; else failed=$((failed + 1)); fi
import json, sys
name, sim, emu = sys.argv[1], json.load(open(sys.argv[2])), json.load(open(sys.argv[3]))
figures_compared = sys.argv[4] != "verdicts"
problems = []
if sim["card"] != emu["card"]:
    problems.append(f"card: simulator {sim['card']!r}, emulator {emu['card']!r}")
if len(sim["tests"]) != len(emu["tests"]):
    problems.append(f"{len(sim['tests'])} tests and {len(emu['tests'])}")
figures, apart = [], False
for a, b in zip(sim["tests"], emu["tests"]):
    figures.append(f"{a['value']}/{b['value']}")
    if figures_compared:
        apart = apart or a["value"] != b["value"]
        if abs(a["value"] - b["value"]) > 1:
            problems.append(f"test {a['number']}: {a['value']} and {b['value']}, more than one apart")
    if (a["value"] == b["value"] or not figures_compared) and a["passed"] != b["passed"]:
        problems.append(f"test {a['number']}: passed {a['passed']} and {b['passed']}")
if not apart:
    for key in ("status", "outcome", "failed"):
        if sim[key] != emu[key]:
            problems.append(f"{key}: simulator {sim[key]!r}, emulator {emu[key]!r}")
shown = " ".join(figures) if figures else "no tests"
statuses = f"status {sim['status']}" + ("" if sim["status"] == emu["status"] else f"/{emu['status']}")
print(f"{'FAIL' if problems else 'ok  '}  {name}: {statuses}, {sim['outcome']}; "
      f"simulator/emulator {shown}")
for p in problems:
    print(f"      {p}")
sys.exit(1 if problems else 0)
PY
done
echo "$((n - failed)) of $n cases agree"
[ "$failed" -eq 0 ]

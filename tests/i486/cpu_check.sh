#!/usr/bin/env bash
# The 486 path's instruction check: disassembles each ELF file given (the kernel's
# vmlinux, the programs) with objdump and counts the instructions a 486 lacks or that a
# real 486 rejects: CMOVcc and FCMOVcc (from the Pentium Pro on), CMPXCHG8B (from the
# Pentium on) and the long NOP, 0F 1F (Pentium Pro on; QEMU's -cpu 486 runs it, a real
# 486 faults). Archives of ELF objects (.a) are taken too. Prints one line a file with
# its counts; fails when any count is not 0, naming the file and the count, or when a
# file is missing or no ELF file.
#
# A Linux kernel holds code it runs only where the processor has the instruction: the
# replacements its alternatives patch in at boot for a feature the processor reports
# (section .altinstr_replacement; for CMPXCHG8B the feature CX8, which no 486 has), and
# the 64-bit atomics for such processors that alternative_call chooses between
# (atomic64_*_cx8, beside the atomic64_*_386 a 486 runs). Those are counted apart and
# named, not failed.
#
#   bash tests/i486/cpu_check.sh FILE...
set -euo pipefail

[ $# -gt 0 ] || { echo "usage: tests/i486/cpu_check.sh ELF-FILE..." >&2; exit 64; }
command -v objdump >/dev/null || { echo "cpu_check.sh: objdump is missing (apt-get install binutils)" >&2; exit 1; }

failed=0
for f in "$@"; do
  magic=
  [ ! -f "$f" ] || magic=$(head -c 4 "$f" | od -An -tx1 | tr -d ' \n')
  if [ "$magic" != 7f454c46 ] && [ "$magic" != 213c6172 ]; then  # ELF, or an ar archive of them
    echo "FAIL $f: not an ELF file" >&2
    failed=1
    continue
  fi
  # objdump -d: "ADDRESS:<tab>BYTES<tab>MNEMONIC OPERANDS"; an instruction longer than
  # objdump's line goes on with lines of bytes only. The mnemonic may follow prefixes
  # (lock, cs, data16), so each word of the instruction's field is looked at.
  # Only a file with the kernel's table of alternatives (.altinstructions) has them.
  kernel=0
  if objdump -h "$f" 2>/dev/null | grep -q ' \.altinstructions '; then kernel=1; fi
  if ! counts=$(objdump -d --no-addresses "$f" 2>/dev/null | awk -F '\t' -v kernel="$kernel" '
      /^Disassembly of section / { section = $0; sub(/^Disassembly of section /, "", section); sub(/:$/, "", section) }
      /^<.*>:$/ { symbol = substr($0, 2, length($0) - 3) }
      NF >= 3 {
        bytes = $2; n = split($3, w, " "); what = ""
        for (i = 1; i <= n; i++) {
          if (w[i] ~ /^cmov/) { what = "cmov"; break }
          if (w[i] ~ /^fcmov/) { what = "fcmov"; break }
          if (w[i] ~ /^cmpxchg8b/) { what = "c8b"; break }
          if (w[i] ~ /^nop[wl]?$/ && bytes ~ /(^|[ ])0f 1f /) { what = "lnop"; break }
          if (w[i] !~ /^(lock|rep[a-z]*|cs|ds|es|fs|gs|ss|data16|data32|addr16|addr32|bnd|notrack)$/) break
        }
        if (what == "") next
        if (kernel && (section == ".altinstr_replacement" || (what == "c8b" && symbol ~ /^atomic64_.*_cx8$/))) { apart++; next }
        count[what]++
      }
      END { printf "%d %d %d %d %d\n", count["cmov"], count["fcmov"], count["c8b"], count["lnop"], apart }'); then
    echo "FAIL $f: objdump could not disassemble it" >&2
    failed=1
    continue
  fi
  read -r cmov fcmov c8b lnop apart <<<"$counts"
  line="$f: $cmov CMOV, $fcmov FCMOV, $c8b CMPXCHG8B, $lnop long NOP (0f 1f)"
  [ "$apart" -eq 0 ] || line="$line; apart: $apart in the kernel's alternatives for processors that have them"
  if [ $((cmov + fcmov + c8b + lnop)) -eq 0 ]; then
    echo "ok   $line"
  else
    echo "FAIL $line: a 486 lacks these" >&2
    failed=1
  fi
done
exit "$failed"

#!/usr/bin/env bash
# The tests that the last ctest run in each build directory skipped, each with the
# reason it gave. ctest's own summary names a skipped test and nothing more, even with
# --output-on-failure; its log (Testing/Temporary/LastTest.log) keeps the test's output,
# where GoogleTest writes the reason after the line "FILE:LINE: Skipped".
#
#   bash tests/skipped.sh [BUILD_DIR...]     (default: build/default)
#
# Prints nothing when no test was skipped; exits 1 when a directory has no ctest log.
set -euo pipefail
cd "$(dirname "$0")/.."
[ "$#" -gt 0 ] || set -- build/default
status=0
for dir in "$@"; do
  log="$dir/Testing/Temporary/LastTest.log"
  if [ ! -r "$log" ]; then
    echo "skipped.sh: $dir: no ctest log ($log); run the tests first" >&2
    status=1
    continue
  fi
  awk -v dir="$dir" '
    /^[0-9]+\/[0-9]+ Test: / { name = $0; sub(/^[0-9]+\/[0-9]+ Test: /, "", name); why = ""; taking = 0; next }
    /: Skipped$/ { taking = 1; next }
    taking && /^\[  SKIPPED \]/ { taking = 0; next }
    taking && NF { why = why (why == "" ? "" : " ") $0; next }
    /^Skip regular expression found in output/ {
      printf "%s: %s skipped: %s\n", dir, name, why == "" ? "(no reason given)" : why
    }
  ' "$log"
done
exit "$status"

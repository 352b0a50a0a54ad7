#!/usr/bin/env bash
# Prints how many tests a ctest run ran, passed, failed and skipped, how many
# pytest cases inside them skipped themselves, and each reason given for a
# skip.
#   scripts/test-summary.sh TARGET LOG
# LOG is the run's Testing/Temporary/LastTest.log; TARGET names the run.
set -euo pipefail

if [ "${1:-}" = --help ] || [ "${1:-}" = -h ]; then
  cat <<'EOF'
usage: scripts/test-summary.sh TARGET LOG

Reads a ctest log (Testing/Temporary/LastTest.log of a build folder) and
prints, for the run named TARGET, how many tests ran, passed, failed and
skipped (a googletest case that skipped itself), how many pytest cases
inside them skipped themselves, and how often each reason for a skip was
given.
EOF
  exit 0
fi
if [ $# -ne 2 ] || [[ "$1" == -* ]]; then
  echo "usage: scripts/test-summary.sh TARGET LOG" >&2
  exit 2
fi
target=$1
log=$2
[ -f "$log" ] || { echo "test-summary: no test log at $log" >&2; exit 1; }

awk -v target="$target" '
  function reason(text, n) { sub(/^[ \t]+/, "", text); if (text != "") reasons[text] += n }
  /^[0-9]+\/[0-9]+ Test: / { ran++; skip_code = 0; next }
  # A script that skips says why on a line of its own and ends with the
  # skip code, which the log shows as a pass.
  /^SKIP: / { skip_code = 1; text = $0; sub(/^SKIP: /, "", text); reason(text, 1); next }
  /^Test Passed\./ { if (skip_code) skipped++; else passed++; next }
  # A test that passes by what its output holds shows that reason instead.
  /^Required regular expression found/ { passed++; next }
  /^Test Failed/ { failed++; next }
  # A googletest case that skipped itself is a skipped test to ctest; its
  # reason follows the line that ends in "Skipped".
  /^Skip regular expression found/ { skipped++; next }
  /: Skipped$/ { gtest_reason = 1; next }
  gtest_reason { reason($0, 1); gtest_reason = 0; next }
  # pytest -rs: "SKIPPED [count] file:line: reason", and the closing counts.
  /^SKIPPED \[[0-9]+\] / {
    n = $2; gsub(/[^0-9]/, "", n)
    text = $0; sub(/^SKIPPED \[[0-9]+\] [^:]+:[0-9]+: /, "", text)
    reason(text, n); next
  }
  /^[0-9]+ (passed|failed).* skipped/ || /^[0-9]+ skipped/ {
    if (match($0, /[0-9]+ skipped/)) pycases += substr($0, RSTART, RLENGTH) + 0
  }
  END {
    printf "%s: %d tests ran: %d passed, %d failed, %d skipped; %d pytest cases skipped inside them\n",
      target, ran, passed, failed, skipped, pycases
    for (r in reasons) printf "%s: skipped %d times: %s\n", target, reasons[r], r
  }
' "$log"

#!/usr/bin/env bash
# Prints why each test of the last ctest run was skipped, one line a test, so that the reason
# shows without -V: a script's "SKIP: ..." line, or the message of a GoogleTest GTEST_SKIP.
#   skip_reasons.sh BUILD_DIR
set -euo pipefail
tmp=${1:?usage: skip_reasons.sh BUILD_DIR}/Testing/Temporary
[ -s "$tmp/LastTestsDisabled.log" ] && [ -f "$tmp/LastTest.log" ] || exit 0
echo "Skipped, and why:"
awk -F: 'FNR == NR { skipped[substr($0, index($0, ":") + 1)] = 1; next }
    /^[0-9]+\/[0-9]+ Test: / { name = $0; sub(/^[0-9]+\/[0-9]+ Test: /, "", name); why = ""; take = 0; next }
    !(name in skipped) { next }
    /^SKIP: / && why == "" { why = substr($0, 7) }
    take { if (why == "") why = $0; take = 0 }
    /: Skipped$/ { take = 1 }
    /^<end of output>$/ { printf "  %s: %s\n", name, why == "" ? "(no reason given)" : why; delete skipped[name] }
    END { for (n in skipped) printf "  %s: (not started: a setup test it needs failed, or it was disabled)\n", n }' \
    "$tmp/LastTestsDisabled.log" "$tmp/LastTest.log"

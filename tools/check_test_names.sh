#!/usr/bin/env bash
# Keeps ctest's lines within 120 columns: ctest pads every name to the longest and puts the
# counts before it and the verdict and time after it, 44 columns in all with three-digit
# counts, so no test name may be longer than 76 characters. Names the ones that are.
#   check_test_names.sh BUILD_DIR
set -euo pipefail
build=${1:?usage: check_test_names.sh BUILD_DIR}
limit=76
# ctest -N rewrites the build's Testing/Temporary/LastTest.log, the log of the run this check
# is part of (and the skip reasons read from it): list the names from a copy of the test files.
copy=$(mktemp -d)
trap 'rm -rf "$copy"' EXIT
(cd "$build" && find . -name CTestTestfile.cmake) | while read -r f; do
    mkdir -p "$copy/$(dirname "$f")"
    cp "$build/$f" "$copy/$f"
done
long=$(ctest --test-dir "$copy" -N | sed -n 's/^ *Test *#[0-9]*: //p' |
    awk -v limit="$limit" 'length($0) > limit { printf "  %d: %s\n", length($0), $0 }')
if [ -n "$long" ]; then
    echo "test names longer than $limit characters (ctest's lines would pass 120 columns):"
    echo "$long"
    exit 1
fi
echo "every test name within $limit characters"

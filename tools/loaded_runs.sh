#!/usr/bin/env bash
# Runs the whole ctest suite RUNS times in a row while stress-ng keeps every core busy at nice
# 19, as on a shared or CI machine, and reports each run's failures with the load it met.
#   loaded_runs.sh BUILD_DIR [RUNS] [CPU_WORKERS]     (defaults: 5 runs, one worker a core)
# A failed test's output stays in BUILD_DIR/loaded-run-N.log.
set -euo pipefail
build=$(cd "${1:?usage: loaded_runs.sh BUILD_DIR [RUNS] [CPU_WORKERS]}" && pwd)
runs=${2:-5}
workers=${3:-$(nproc)}
command -v stress-ng >/dev/null || { echo "stress-ng is needed (Debian: stress-ng)" >&2; exit 1; }

nice -n 19 stress-ng --cpu "$workers" --timeout 0 >/dev/null 2>&1 &
stress=$!
trap 'kill "$stress" 2>/dev/null || true' EXIT
sleep 1
failed=0
for i in $(seq "$runs"); do
    start=$(date +%s)
    load=$(cut -d' ' -f1 /proc/loadavg)
    rc=0
    ctest --test-dir "$build" --output-on-failure -j"$(nproc)" >"$build/loaded-run-$i.log" 2>&1 || rc=$?
    summary=$(grep -E 'tests passed' "$build/loaded-run-$i.log" || echo "no summary")
    echo "run $i: load $load at the start, $(($(date +%s) - start)) s: $summary"
    if [ "$rc" -ne 0 ]; then
        failed=1
        sed -n '/The following tests FAILED/,/^Errors while/p' "$build/loaded-run-$i.log" | grep -v '^Errors'
    fi
done
exit "$failed"

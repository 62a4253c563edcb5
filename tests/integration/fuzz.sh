#!/usr/bin/env bash
# The libFuzzer harnesses (tests/fuzz), each for a few seconds: builds a clang tree with the
# address and undefined-behaviour sanitizers in BUILD_DIR/fuzz (only the harnesses; the first
# build takes a minute or so, later ones rebuild what changed), then runs all harnesses at
# once from their seed corpora, at low priority so that the real-time tests beside them keep
# their pace. Any crash, sanitizer report or broken rule fails the test, and the input that
# did it is kept under BUILD_DIR/fuzz/findings.
# --build-only stops after the build (ctest's setup test, so the build runs beside the others);
# QUORVEL_SIDE_TREE_JOBS sets its jobs (default: one a core).
#   fuzz.sh BUILD_DIR [SECONDS | --build-only]   (QUORVEL_FUZZ_SECONDS also sets the time; default 5)
set -euo pipefail
build=$(cd "${1:?usage: fuzz.sh BUILD_DIR [SECONDS | --build-only]}" && pwd)
build_only=0
[ "${2:-}" = --build-only ] && { build_only=1; shift; }
seconds=${2:-${QUORVEL_FUZZ_SECONDS:-5}}
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
tree=$build/fuzz
command -v clang++ >/dev/null || { echo "SKIP: clang++ not installed (Debian: clang libclang-rt-dev)"; exit 77; }

echo "== configuring and building $tree"
CC=clang CXX=clang++ nice -n 10 cmake -S "$root" -B "$tree" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DQUORVEL_SANITIZE=address -DQUORVEL_FUZZ=ON \
    -DCMAKE_C_FLAGS=-fsanitize=fuzzer-no-link -DCMAKE_CXX_FLAGS=-fsanitize=fuzzer-no-link \
    -DQUORVEL_BUILD_BENCH=OFF -DQUORVEL_WITH_GUI=OFF -DQUORVEL_BUILD_TESTS=OFF \
    >"$tree.configure.log" 2>&1 || { cat "$tree.configure.log"; exit 1; }
nice -n 10 cmake --build "$tree" -j"${QUORVEL_SIDE_TREE_JOBS:-$(nproc)}" --target fuzz \
    >"$tree.build.log" 2>&1 || { tail -n 60 "$tree.build.log"; exit 1; }
[ "$build_only" -eq 1 ] && { echo "built"; exit 0; }

harnesses=(rtp rtcp receive decoders registry wav script)
work=$(mktemp -d "${TMPDIR:-/tmp}/qv-fuzz-XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir -p "$tree/findings"
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:${ASAN_OPTIONS:-}"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:${UBSAN_OPTIONS:-}"
pids=()
for h in "${harnesses[@]}"; do
    mkdir -p "$work/$h"
    # New inputs go to a scratch corpus; the seeds in the repository are only read.
    nice -n 10 "$tree/fuzz/fuzz_$h" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
        -max_len=2048 -print_final_stats=1 -artifact_prefix="$tree/findings/$h-" \
        "$work/$h" "$root/tests/fuzz/corpus/$h" >"$work/$h.log" 2>&1 &
    pids+=($!)
done
failed=0
for i in "${!harnesses[@]}"; do
    h=${harnesses[$i]}
    if wait "${pids[$i]}"; then
        runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$work/$h.log" | grep -o '[0-9]*$' || echo "?")
        echo "fuzz_$h: $runs inputs, nothing found"
    else
        echo "FAIL: fuzz_$h found a fault (input kept in $tree/findings):"
        tail -n 40 "$work/$h.log"
        failed=1
    fi
done
exit $failed

#!/usr/bin/env bash
# The link's start/stop race test (tests/test_link_race.cpp) and its soak, a thousand starts
# and stops while datagrams flow with descriptors, threads and heap held flat
# (tests/test_link_soak.cpp), under ThreadSanitizer: builds a second tree with
# -DQUORVEL_SANITIZE=thread in BUILD_DIR/tsan (only those tests' targets; the first build
# takes a minute or two, later ones only rebuild what changed) and runs them with
# halt_on_error, so any data race fails the test. QUORVEL_SOAK_CYCLES sets the soak's length.
# --build-only stops after the build (ctest's setup test, so the build runs beside the others);
# QUORVEL_SIDE_TREE_JOBS sets its jobs (default: one a core).
#   tsan_race.sh BUILD_DIR [--build-only]
set -euo pipefail
build=$(cd "${1:?usage: tsan_race.sh BUILD_DIR [--build-only]}" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
tree=$build/tsan

echo "== configuring and building $tree"
cmake -S "$root" -B "$tree" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUORVEL_SANITIZE=thread \
    -DQUORVEL_BUILD_BENCH=OFF -DQUORVEL_WITH_GUI=OFF -DQUORVEL_BUILD_TESTS=ON >"$tree.configure.log" 2>&1 ||
    { cat "$tree.configure.log"; exit 1; }
nice -n 10 cmake --build "$tree" -j"${QUORVEL_SIDE_TREE_JOBS:-$(nproc)}" \
    --target test_link_race test_link_soak >"$tree.build.log" 2>&1 ||
    { tail -n 60 "$tree.build.log"; exit 1; }
[ "${2:-}" = --build-only ] && { echo "built"; exit 0; }

export QUORVEL_SOAK_CYCLES=${QUORVEL_SOAK_CYCLES:-1000}
run() { TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 ${TSAN_OPTIONS:-}" "$@"; }
for bin in "$tree/tests/test_link_race" "$tree/tests/test_link_soak"; do
    echo "== running $bin under ThreadSanitizer"
    # Some kernels randomise mappings more than this sanitizer allows; without address-space
    # randomisation it runs there too.
    rc=0
    if ! out=$(run "$bin" 2>&1); then
        if grep -q "unexpected memory mapping" <<<"$out" && command -v setarch >/dev/null; then
            out=$(run setarch "$(uname -m)" -R "$bin" 2>&1) && rc=0 || rc=$?
        else
            rc=1
        fi
        if [ "${rc:-1}" -ne 0 ]; then
            echo "$out"
            exit 1
        fi
    fi
    echo "$out" | grep -E '^\[  (PASSED|FAILED) ' || true
    if grep -q "WARNING: ThreadSanitizer" <<<"$out"; then
        echo "$out"
        exit 1
    fi
done

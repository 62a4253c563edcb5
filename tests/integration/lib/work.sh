# A test's scratch directory and its background processes: start_work makes the directory and
# goes there; at exit the processes still running are killed and the directory goes.
#   start_work NAME        sets $work and $pids
#   wait_all               waits for them all; its status is the last failure's, else 0
#   wait_all_or_fail LOG   the same, then prints LOG; on a failure shows every log and exits 1
start_work() {
    work=$(mktemp -d "${TMPDIR:-/tmp}/qv-$1.XXXXXX")
    pids=()
    trap stop_work EXIT
    cd "$work"
}
stop_work() {
    local p
    for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
    rm -rf "$work"
}
wait_all() {
    local p rc=0
    for p in "${pids[@]}"; do wait "$p" || rc=$?; done
    pids=()
    return "$rc"
}
wait_all_or_fail() {
    local rc=0
    wait_all || rc=$?
    cat "$1"
    if [ "$rc" -ne 0 ]; then
        echo "a process failed with status $rc"
        tail -n 20 ./*.log
        exit 1
    fi
}

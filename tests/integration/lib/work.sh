# A test's scratch directory and its background processes: start_work makes the directory and
# goes there; at exit the processes still running are killed and the directory goes.
#   start_work NAME        sets $work and $pids
#   wait_all               waits for them all; its status is the last failure's, else 0
#   wait_all_or_fail LOG   the same, then prints LOG; on a failure shows every log and exits 1
#   wait_for_text TEXT FILE [S], wait_for_size FILE BYTES [S]   wait for a log line or a size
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
# wait_for_text TEXT FILE [SECONDS]: waits until FILE holds TEXT (a fixed string), at most
# SECONDS (default 20); status 1 when it never came. For waiting on a process's log instead
# of sleeping for as long as it takes on an idle machine.
wait_for_text() {
    local deadline=$((${EPOCHREALTIME//[.,]/} + ${3:-20} * 1000000))
    until grep -aqF -- "$1" "$2" 2>/dev/null; do
        [ "${EPOCHREALTIME//[.,]/}" -lt "$deadline" ] || return 1
        sleep 0.05
    done
}
# wait_for_size FILE BYTES [SECONDS]: the same, until FILE holds at least BYTES.
wait_for_size() {
    local deadline=$((${EPOCHREALTIME//[.,]/} + ${3:-20} * 1000000))
    until [ "$(stat -c %s "$1" 2>/dev/null || echo 0)" -ge "$2" ]; do
        [ "${EPOCHREALTIME//[.,]/}" -lt "$deadline" ] || return 1
        sleep 0.05
    done
}

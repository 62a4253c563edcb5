#!/usr/bin/env bash
# What a host is handed from outside cannot hold it or reach the terminal: a FIFO where a file
# is expected (the registry, a script, a WAV device, a log part) is refused with a clear
# message and holds nobody up, a call ends on SIGTERM at any moment of its start-up, and
# arguments echoed in messages have their control bytes escaped.
# Usage: hostile_inputs.sh BUILD_DIR
set -euo pipefail

build=$(cd "${1:?usage: hostile_inputs.sh BUILD_DIR}" && pwd)
bin="$build/hosts/quorvel"
gui="$build/hosts/quorvel-gui"
[ -x "$bin" ] || { echo "missing $bin" >&2; exit 1; }
# shellcheck source=lib/work.sh
source "$(dirname "$0")/lib/work.sh"
# shellcheck source=lib/ports.sh
source "$(dirname "$0")/lib/ports.sh"
start_work fifo
export QUORVEL_REGISTRY="$work/registry" HOME="$work" XDG_RUNTIME_DIR="$work"
unset QUORVEL_MIC QUORVEL_SPEAKER QUORVEL_LOG_TO_FILE
read -r port peer < <(free_udp_ports 2 | tr '\n' ' '; echo)

fail() { echo "FAIL: $*" >&2; exit 1; }
# refused NAME TEXT COMMAND...: the command fails within the bound and says TEXT.
refused() {
    local name=$1 text=$2 rc=0 out
    shift 2
    out=$(timeout -s KILL 20 "$@" </dev/null 2>&1) || rc=$?
    echo "$name: status $rc: $out"
    [ "$rc" -ne 137 ] || fail "$name hung on the FIFO"
    [ "$rc" -ne 0 ] || fail "$name succeeded"
    grep -Fq -- "$text" <<<"$out" || fail "$name: missing '$text'"
}
call=("$bin" call --mic null --speaker null --local "127.0.0.1:$port" --remote "127.0.0.1:$peer")
printf 'EndAudio\n' >"$work/end.qvs"

echo "--- a FIFO at the registry path"
mkfifo "$QUORVEL_REGISTRY"
reason="the registry file $QUORVEL_REGISTRY is a FIFO, not a regular file"
refused regsvr "$reason" "$bin" regsvr "$build/lib/libquorvel.so"
refused script "$reason" "$bin" script --mic null --speaker null "$work/end.qvs"
refused call "$reason" "${call[@]}" --duration 1
if [ -x "$gui" ]; then
    refused gui "$reason" env QT_QPA_PLATFORM=offscreen "$gui" --mic null --speaker null
fi
rm -f "$QUORVEL_REGISTRY" "$QUORVEL_REGISTRY.lock"
mkfifo "$QUORVEL_REGISTRY.lock"
refused "regsvr (lock)" "is a FIFO, not a regular file" "$bin" regsvr "$build/lib/libquorvel.so"
rm "$QUORVEL_REGISTRY.lock"

echo "--- a FIFO as a script or a WAV device"
mkfifo "$work/script.qvs" "$work/mic.wav" "$work/speaker.wav"
refused "script file" "cannot read $work/script.qvs: it is not a regular file" \
    "$bin" script --mic null --speaker null "$work/script.qvs"
refused "wav mic" "not a regular file" "$bin" call --mic "wav:$work/mic.wav" --speaker null \
    --local "127.0.0.1:$port" --remote "127.0.0.1:$peer" --duration 1
refused "wav speaker" "not a regular file" "$bin" call --mic null --speaker "wav:$work/speaker.wav" \
    --local "127.0.0.1:$port" --remote "127.0.0.1:$peer" --duration 1

echo "--- a FIFO as today's log part: the call runs, hears a stranger and ends on time"
# No peer address: every sender is heard, so the junk below reaches the poll and is logged.
mkdir -m 0700 "$work/log"
mkfifo "$work/log/$(date +%Y%m%d)00.log"
(cd "$work" && QUORVEL_LOG_TO_FILE=1 timeout -s KILL 20 "$bin" call --mic null --speaker null \
    --local "127.0.0.1:$port" --remote "0.0.0.0:$peer" --duration 2 </dev/null >"$work/call.out" 2>&1) &
caller=$!
for _ in $(seq 30); do echo junk >"/dev/udp/127.0.0.1/$port" 2>/dev/null || true; sleep 0.05; done
rc=0
wait "$caller" || rc=$?
cat "$work/call.out"
[ "$rc" -eq 0 ] || fail "the call with a FIFO log part ended with status $rc"
grep -Eq "rejected datagrams: header [1-9]" "$work/call.out" || fail "the stranger's junk was not heard"

echo "--- SIGTERM during start-up ends the call"
for delay in 0 0.01 0.02 0.05 0.1 0.2 0.3 0.5; do
    "${call[@]}" </dev/null >"$work/term.out" 2>&1 &
    pid=$!
    sleep "$delay"
    kill -TERM "$pid"
    # The call answers at once; the bound is for a loaded machine.
    for _ in $(seq 200); do kill -0 "$pid" 2>/dev/null || break; sleep 0.05; done
    if kill -0 "$pid" 2>/dev/null; then
        kill -KILL "$pid"
        cat "$work/term.out"
        fail "SIGTERM after ${delay}s did not end the call"
    fi
    wait "$pid" || true
done

echo "--- control bytes in echoed arguments"
esc=$'\e]0;owned\a\e[31m'
for cmd in "call --codec $esc" "call --local $esc" "devices $esc" "script --mic null --speaker null $work/$esc.qvs" "$esc"; do
    read -r -a args <<<"$cmd"
    out=$("$bin" "${args[@]}" </dev/null 2>&1) || true
    if grep -q $'\e' <<<"$out"; then fail "an escape reached the terminal from: quorvel $cmd"; fi
    grep -Fq '\x1B]0;owned\x07\x1B[31m' <<<"$out" || fail "quorvel $cmd: the argument is not shown escaped: $out"
done
echo PASS

#!/usr/bin/env bash
# `quorvel call` options: bad ones end with status 2 and nothing started. Null audio devices.
# Ports 41120 to 41127.
#   call_terminal.sh BUILD_DIR
set -euo pipefail
build=$(cd "${1:?usage: call_terminal.sh BUILD_DIR}" && pwd)
quorvel=$build/hosts/quorvel
[ -x "$quorvel" ] || { echo "missing $quorvel (build the quorvel target)" >&2; exit 1; }
command -v script >/dev/null || { echo "SKIP: script (util-linux) not installed"; exit 77; }

work=$(mktemp -d "${TMPDIR:-/tmp}/qv-call-tty.XXXXXX")
trap 'rm -rf "$work"' EXIT
status=0
fail() { echo "FAIL: $*"; status=1; }
devices=(--mic null --speaker null)

echo "== bad options"
good_local=127.0.0.1:41120
good_remote=127.0.0.1:41122
while IFS='|' read -r what args; do
    # shellcheck disable=SC2086 # the options are split on purpose
    set -- $args
    rc=0
    timeout 10 "$quorvel" call "$@" "${devices[@]}" </dev/null >"$work/bad.out" 2>"$work/bad.err" || rc=$?
    if [ "$rc" -ne 2 ] || ! grep -q '^quorvel call: ' "$work/bad.err"; then
        fail "$what: status $rc"; cat "$work/bad.err"
    elif grep -q 'opened!' "$work/bad.out"; then
        fail "$what: the call started"
    fi
done <<EOF
port 0|--local 127.0.0.1:0 --remote $good_remote
port 65536|--local $good_local --remote 127.0.0.1:65536
signed port|--local 127.0.0.1:+41120 --remote $good_remote
port with junk|--local 127.0.0.1:41120x --remote $good_remote
octal-looking address|--local 127.0.0.010:41120 --remote $good_remote
short address|--local 127.1:41120 --remote $good_remote
negative duration|--local $good_local --remote $good_remote --duration -1
hexadecimal duration|--local $good_local --remote $good_remote --duration 0x10
infinite duration|--local $good_local --remote $good_remote --duration inf
signed packet time|--local $good_local --remote $good_remote --packtime +60
codec 7|--local $good_local --remote $good_remote --codec 7
stray argument|--local $good_local --remote $good_remote junk
missing value|--local $good_local --remote
no remote|--local $good_local
EOF

[ "$status" -eq 0 ] && echo "all passed"
exit "$status"

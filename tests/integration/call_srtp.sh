#!/usr/bin/env bash
# `quorvel call` with SRTP keys: --srtp-generate's pair and its swapped copy; the key file's
# checks (another user's reading, a link, a wrong number of keys), each refused without a
# trace of the keys in what is said; and an encrypted call of two ends whose keys appear in
# no line either writes (with --verbose) and in neither process's argument list.
#   call_srtp.sh BUILD_DIR
set -euo pipefail
build=$(cd "${1:?usage: call_srtp.sh BUILD_DIR}" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
quorvel=$build/hosts/quorvel
# shellcheck source=lib/ports.sh
source "$here/lib/ports.sh"
# shellcheck source=lib/work.sh
source "$here/lib/work.sh"
[ -x "$quorvel" ] || { echo "missing $quorvel" >&2; exit 1; }
start_work call-srtp
umask 077
fail=0

"$quorvel" call --srtp-generate >pair.txt
mapfile -t lines <pair.txt
[ "${#lines[@]}" -eq 6 ] && [ "${lines[1]}" = "${lines[5]}" ] && [ "${lines[2]}" = "${lines[4]}" ] &&
    [ "${lines[1]}" != "${lines[2]}" ] || { echo "FAIL: --srtp-generate:"; cat pair.txt; fail=1; }
grep -cE '^AES_CM_128_HMAC_SHA1_80 inline:[A-Za-z0-9+/]{40}$' pair.txt | grep -qx 4 ||
    { echo "FAIL: keys not in the SDES inline form"; fail=1; }
printf '%s\n%s\n' "${lines[1]}" "${lines[2]}" >a.keys
printf '# the peer\n\n%s\n%s\n' "${lines[4]}" "${lines[5]}" >b.keys
secrets=("${lines[1]#*inline:}" "${lines[2]#*inline:}")
no_secret() {  # no_secret FILE...: none of the keys, nor a piece of one, in the files
    local s
    for s in "${secrets[@]}"; do
        if grep -qF -e "${s:0:12}" -e "${s:20:12}" "$@"; then echo "FAIL: a key in $*"; fail=1; fi
    done
}

mapfile -t ports < <(free_udp_ports 2)
refused() {  # refused NAME TEXT FILE: the call does not start and says TEXT
    if "$quorvel" call --local 127.0.0.1:"${ports[0]}" --remote 127.0.0.1:"${ports[1]}" \
        --mic null --speaker null --duration 1 --srtp-key-file "$3" >"$1.log" 2>&1 </dev/null; then
        echo "FAIL: $1: the call started"; fail=1
    fi
    grep -qF -- "$2" "$1.log" || { echo "FAIL: $1: not said: $2"; cat "$1.log"; fail=1; }
    no_secret "$1.log"
}
cp a.keys open.keys
chmod 644 open.keys
refused open "open.keys: open to its group or others (mode 0644; chmod 600 open.keys)" open.keys
ln -s a.keys link.keys
refused link "link.keys: a symbolic link" link.keys
head -n 1 a.keys >one.keys
refused one "one.keys: holds 1 keys; it needs two lines" one.keys
sed 's/inline:..../inline:/' a.keys >short.keys
refused short "SetCryptoKeys refused the send key: key and salt must be 30 bytes" short.keys

echo "--- an encrypted call"
"$quorvel" call --local 127.0.0.1:"${ports[0]}" --remote 127.0.0.1:"${ports[1]}" --mic null \
    --speaker null --duration 4 --srtp-key-file a.keys --verbose >a.log 2>&1 </dev/null &
pids+=($!)
"$quorvel" call --local 127.0.0.1:"${ports[1]}" --remote 127.0.0.1:"${ports[0]}" --mic null \
    --speaker null --duration 4 --srtp-key-file b.keys --verbose >b.log 2>&1 </dev/null &
pids+=($!)
wait_for_text "SRTP on" a.log 20
for p in "${pids[@]}"; do tr '\0' ' ' <"/proc/$p/cmdline" >>cmdlines.txt; echo >>cmdlines.txt; done
grep -q -- '--srtp-key-file a.keys' cmdlines.txt || { echo "FAIL: no argument list read"; fail=1; }
wait_all || { tail -n 20 ./*.log; exit 1; }
no_secret a.log b.log cmdlines.txt
for end in a b; do
    grep -E '^packets sent [1-9][0-9]* \(failed sends 0\), received [1-9][0-9]*' "$end.log" >/dev/null &&
        grep -q '^srtp: dropped failing authentication 0, replayed 0, other 0; not sent 0' "$end.log" ||
        { echo "FAIL: $end did not hear the other end through SRTP"; tail -n 8 "$end.log"; fail=1; }
done
[ "$fail" -eq 0 ] && echo "all passed"
exit "$fail"

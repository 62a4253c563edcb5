#!/usr/bin/env bash
# ffmpeg as a sender to `quorvel call` over SRTP (its srtp:// protocol, -srtp_out_suite and
# -srtp_out_params), with RTCP on the next port as ffmpeg sends it: the call decrypts and plays
# ffmpeg's packets with no SRTP failure, and reads its sender reports; with a wrong key it plays
# nothing and counts every packet as failing authentication. (ffmpeg paces its packets in
# bursts of its input's blocks, so the call's delay bound drops some audio: the check is on
# packets and counters here; the sample-exact checks are in interop_gstreamer.sh.)
#   interop_ffmpeg.sh BUILD_DIR
set -euo pipefail
build=$(cd "${1:?usage: interop_ffmpeg.sh BUILD_DIR}" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
quorvel=$build/hosts/quorvel
# shellcheck source=lib/ports.sh
source "$here/lib/ports.sh"
# shellcheck source=lib/work.sh
source "$here/lib/work.sh"
[ -x "$quorvel" ] || { echo "missing $quorvel" >&2; exit 1; }
command -v ffmpeg >/dev/null || { echo "SKIP: ffmpeg not installed"; exit 77; }

start_work interop-ffmpeg
umask 077
python3 "$root/tests/tools/exact_match.py" make said.wav 6
mapfile -t ports < <(free_udp_ports 12)
fail=0
n=0
# call NAME SUITE RTCP [FFMPEG_KEY]: ffmpeg sends with the call's receive key, or FFMPEG_KEY.
call() {
    local name=$1 suite=$2 rtcp=$3 q=${ports[$n]} f=${ports[$((n + 2))]}
    n=$((n + 4))  # each side takes its RTP port and the next
    "$quorvel" call --srtp-generate | sed -n 2,3p | sed "s/^AES_CM_128_HMAC_SHA1_80/$suite/" >"$name.keys"
    local theirs=${4:-$(sed -n 2p "$name.keys" | sed 's/.*inline://')}
    "$quorvel" call --local 127.0.0.1:"$q" --remote 127.0.0.1:"$f" --mic null --speaker null \
        --duration 8 --srtp-key-file "$name.keys" --rtcp "$rtcp" >"$name.q.log" 2>&1 &
    pids+=($!)
    wait_for_text "sending" "$name.q.log" 20
    timeout 20 ffmpeg -nostdin -loglevel error -re -i said.wav -c:a pcm_alaw -f rtp \
        -srtp_out_suite "$suite" -srtp_out_params "$theirs" \
        "srtp://127.0.0.1:$q?localport=$f&pkt_size=172" >"$name.ffmpeg.log" 2>&1 &
    pids+=($!)
}
# ffmpeg 5.1 gives SRTCP the short tag of AES_CM_128_HMAC_SHA1_32 as well, where RFC 4568 keeps
# the 80-bit one (libsrtp and GStreamer do): its reports then fail here, so that call has none.
call cm80 AES_CM_128_HMAC_SHA1_80 port
call cm32 AES_CM_128_HMAC_SHA1_32 off
call wrong AES_CM_128_HMAC_SHA1_80 off "$(python3 -c 'import base64, os; print(base64.b64encode(os.urandom(30)).decode())')"
wait_all || { tail -n 20 ./*.log; exit 1; }

for name in cm80 cm32; do
    echo "--- $name"
    grep -E '^packets sent [0-9]+ \(failed sends 0\), received ([2-9][0-9]{2}|[0-9]{4,}), played [1-9]' "$name.q.log" ||
        { echo "FAIL: $name: ffmpeg's packets not played"; tail -n 8 "$name.q.log"; fail=1; }
    grep -E '^srtp: dropped failing authentication 0, replayed 0, other 0' "$name.q.log" ||
        { echo "FAIL: $name: SRTP failures"; tail -n 8 "$name.q.log"; fail=1; }
done
grep -E '^rtcp: reports sent [1-9][0-9]*, received [1-9][0-9]*, refused 0' cm80.q.log ||
    { echo "FAIL: ffmpeg's reports not read"; tail -n 8 cm80.q.log; fail=1; }
echo "--- a wrong key"
grep -E '^packets sent [0-9]+ \(failed sends 0\), received 0, played 0' wrong.q.log ||
    { echo "FAIL: the call played what it could not authenticate"; tail -n 8 wrong.q.log; fail=1; }
grep -E '^srtp: dropped failing authentication ([2-9][0-9]{2}|[0-9]{4,})' wrong.q.log ||
    { echo "FAIL: ffmpeg's packets not counted as failing"; tail -n 8 wrong.q.log; fail=1; }
[ "$fail" -eq 0 ] && echo "all passed"
exit "$fail"

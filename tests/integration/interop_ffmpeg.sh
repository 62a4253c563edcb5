#!/usr/bin/env bash
# ffmpeg 5.1 as the peer of `quorvel call` over SRTP, both directions, each AES-CM suite
# (ffmpeg has no AES-GCM):
#   - ffmpeg sends (srtp:// with -srtp_out_suite/-srtp_out_params, and its sender reports on
#     the next port): the call plays ffmpeg's audio sample for sample (A-law code values under
#     the gain control's threshold), for an unbroken 3 s of the 6 s sent (all 6 s on a quiet
#     machine; under load ffmpeg's pacing slips and the buffer may take a few ms out: such
#     steps, as many as the call's playout trace shows, do not break the stretch), and
#     reads its reports. ffmpeg's -re sends its input in 256 ms bursts, so the call is given
#     a fixed playout delay that holds a burst (--playout-delay 500); the adaptive default
#     learns them only after half a second.
#     With AES_CM_128_HMAC_SHA1_32 ffmpeg tags its SRTCP with 32 bits where RFC 4568 keeps
#     80; the call takes them for that suite and says so.
#   - ffmpeg receives (an SDP file with an a=crypto line): it plays the call's audio sample
#     for sample (3 s as above); the call's SRTCP goes to its RTCP port, where ffmpeg
#     authenticates it. (ffmpeg's SDP input sends no
#     receiver reports at all, so there are none to read here.)
#   - wrong keys: the call plays nothing and counts every packet as failing authentication;
#     ffmpeg decodes nothing of the call's.
#   interop_ffmpeg.sh BUILD_DIR
set -euo pipefail
build=$(cd "${1:?usage: interop_ffmpeg.sh BUILD_DIR}" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
quorvel=$build/hosts/quorvel
match=$root/tests/tools/exact_match.py
# shellcheck source=lib/ports.sh
source "$here/lib/ports.sh"
# shellcheck source=lib/work.sh
source "$here/lib/work.sh"
[ -x "$quorvel" ] || { echo "missing $quorvel" >&2; exit 1; }
command -v ffmpeg >/dev/null || { echo "SKIP: ffmpeg not installed"; exit 77; }

start_work interop-ffmpeg
umask 077
python3 "$match" make said.wav 6
mapfile -t ports < <(free_udp_ports 12 pairs)  # each with its RTCP port above it
fail=0
n=0
random_key() { python3 -c 'import base64, os; print(base64.b64encode(os.urandom(30)).decode())'; }
# keys NAME SUITE: the call's key file; prints nothing.
keys() {
    "$quorvel" call --srtp-generate | sed -n 2,3p | sed "s/^AES_CM_128_HMAC_SHA1_80/$2/" >"$1.keys"
}
inline() { sed -n "$2p" "$1.keys" | sed 's/.*inline://'; }  # the key of line 1 (send) or 2

# to_call NAME SUITE [FFMPEG_KEY]: ffmpeg sends with the call's receive key, or FFMPEG_KEY.
to_call() {
    local name=$1 suite=$2 q=${ports[$n]} f=${ports[$((n + 1))]}
    n=$((n + 2))  # each side takes its RTP port and the next
    keys "$name" "$suite"
    local theirs=${3:-$(inline "$name" 2)}
    # ']' and '+' hold both volumes at 100 %, so the devices keep the samples as they are.
    printf ']]]]]+++++' | "$quorvel" call --local 127.0.0.1:"$q" --remote 127.0.0.1:"$f" \
        --mic null --speaker wav:"$name.heard.wav" --duration 8 --playout-delay 500 \
        --srtp-key-file "$name.keys" --rtcp port --playout-trace "$name.q.trace" \
        >"$name.q.log" 2>&1 &
    pids+=($!)
    wait_for_text "sending" "$name.q.log" 20
    timeout 20 ffmpeg -nostdin -loglevel error -re -i said.wav -c:a pcm_alaw -f rtp \
        -srtp_out_suite "$suite" -srtp_out_params "$theirs" \
        "srtp://127.0.0.1:$q?localport=$f&pkt_size=172" >"$name.ffmpeg.log" 2>&1 &
    pids+=($!)
}
# from_call NAME SUITE [FFMPEG_KEY]: ffmpeg receives with the call's send key, or FFMPEG_KEY.
from_call() {
    local name=$1 suite=$2 q=${ports[$n]} f=${ports[$((n + 1))]}
    n=$((n + 2))
    keys "$name" "$suite"
    local theirs=${3:-$(inline "$name" 1)}
    printf '%s\n' v=0 "o=- 0 0 IN IP4 127.0.0.1" s=call "c=IN IP4 127.0.0.1" "t=0 0" \
        "m=audio $f RTP/SAVP 8" "a=rtpmap:8 PCMA/8000" "a=crypto:1 $suite inline:$theirs" >"$name.sdp"
    # Until the call's 6 s are in (or, with no audio it can read, until the timeout).
    timeout 15 ffmpeg -nostdin -loglevel error -protocol_whitelist file,udp,rtp -i "$name.sdp" \
        -t 6 -c:a pcm_s16le -y "$name.heard.wav" >"$name.ffmpeg.log" 2>&1 &
    receivers+=($!)
    # ffmpeg binds its ports when it has read the SDP file; then the call may start.
    local tries=0
    until ss -Huln "sport = :$f" | grep -q .; do
        tries=$((tries + 1))
        [ "$tries" -lt 400 ] || {
            echo "FAIL: $name: ffmpeg never bound port $f"
            cat "$name.ffmpeg.log"
            break
        }
        sleep 0.05
    done
    printf ']]]]]+++++' | "$quorvel" call --local 127.0.0.1:"$q" --remote 127.0.0.1:"$f" \
        --mic wav:said.wav --speaker null --duration 8 --srtp-key-file "$name.keys" \
        --rtcp port >"$name.q.log" 2>&1 &
    pids+=($!)
}
to_call to80 AES_CM_128_HMAC_SHA1_80
to_call to32 AES_CM_128_HMAC_SHA1_32
to_call to_wrong AES_CM_128_HMAC_SHA1_80 "$(random_key)"
receivers=()
from_call from80 AES_CM_128_HMAC_SHA1_80
from_call from32 AES_CM_128_HMAC_SHA1_32
from_call from_wrong AES_CM_128_HMAC_SHA1_80 "$(random_key)"
wait_all || { tail -n 20 ./*.log; exit 1; }
# A receiving ffmpeg ends by the timeout when it had nothing to decode: no failure here.
for p in "${receivers[@]}"; do wait "$p" || true; done

for name in to80 to32; do
    echo "--- $name: the call plays ffmpeg's audio and reads its reports"
    python3 "$match" check said.wav "$name.heard.wav" 3 "$name.q.trace" ||
        { tail -n 12 "$name.q.log"; fail=1; }
    grep -E '^srtp: dropped failing authentication 0, replayed 0, other 0' "$name.q.log" ||
        { echo "FAIL: $name: SRTP failures"; tail -n 8 "$name.q.log"; fail=1; }
    grep -E '^rtcp: reports sent [1-9][0-9]*, received [1-9][0-9]*, refused 0' "$name.q.log" ||
        { echo "FAIL: $name: ffmpeg's reports not read"; tail -n 8 "$name.q.log"; fail=1; }
done
grep -qE '^rtcp: .*\([1-9][0-9]* with 32-bit SRTCP tags\)' to32.q.log ||
    { echo "FAIL: ffmpeg's 32-bit SRTCP tags not said"; fail=1; }
if grep -q 'with 32-bit SRTCP tags' to80.q.log; then
    echo "FAIL: 32-bit SRTCP tags taken for AES_CM_128_HMAC_SHA1_80"; fail=1
fi
for name in from80 from32; do
    echo "--- $name: ffmpeg plays the call's audio"
    python3 "$match" check said.wav "$name.heard.wav" 3 || { cat "$name.ffmpeg.log"; fail=1; }
    grep -E '^srtp: dropped failing authentication 0, replayed 0, other 0; not sent 0' "$name.q.log" ||
        { echo "FAIL: $name: SRTP failures"; tail -n 8 "$name.q.log"; fail=1; }
done
# ffmpeg checks the call's SRTCP as it reads it (with _32 it wants its own 32-bit tags).
if grep -q 'HMAC mismatch' from80.ffmpeg.log; then
    echo "FAIL: ffmpeg could not authenticate the call's SRTCP"; cat from80.ffmpeg.log; fail=1
fi
echo "--- a wrong key"
grep -E '^packets sent [0-9]+ \(failed sends 0\), received 0, played 0' to_wrong.q.log ||
    { echo "FAIL: the call played what it could not authenticate"; tail -n 8 to_wrong.q.log; fail=1; }
grep -E '^srtp: dropped failing authentication ([2-9][0-9]{2}|[0-9]{4,})' to_wrong.q.log ||
    { echo "FAIL: ffmpeg's packets not counted as failing"; tail -n 8 to_wrong.q.log; fail=1; }
heard=$(stat -c %s from_wrong.heard.wav 2>/dev/null || echo 0)
echo "ffmpeg with a wrong key wrote $heard bytes"
[ "$heard" -le 1000 ] || { echo "FAIL: ffmpeg decoded a call it holds the wrong key for"; fail=1; }
[ "$fail" -eq 0 ] && echo "all passed"
exit "$fail"

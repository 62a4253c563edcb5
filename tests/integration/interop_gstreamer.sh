#!/usr/bin/env bash
# GStreamer 1.22 as the peer of `quorvel call` (tests/tools/gst_peer.py, one UDP socket for
# both directions as a call has):
#   - SRTP with each suite, both directions at once: what each end plays is what the other
#     sent, sample for sample (A-law code values under the gain control's threshold, so that
#     coding keeps them), for an unbroken stretch of at least 3 s of the 7 s sent (the call:
#     but for the starts of packets that came a little late, which its trace shows it
#     concealed in their place; rtpbin's sender paces with up to 15-20 ms of jitter, and the
#     playout's target leaves a packet or so a second to that);
#   - wrong keys: neither end plays anything, and the call counts the authentication failures;
#   - RTCP on the next ports through rtpbin, plain and as SRTCP (rtpbin's encoder and decoder
#     signals): the audio as above, our sender reports and report blocks in rtpbin's
#     statistics, its reports in the call's summary.
#   interop_gstreamer.sh BUILD_DIR
set -euo pipefail
build=$(cd "${1:?usage: interop_gstreamer.sh BUILD_DIR}" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
quorvel=$build/hosts/quorvel
peer=$root/tests/tools/gst_peer.py
match=$root/tests/tools/exact_match.py
# shellcheck source=lib/ports.sh
source "$here/lib/ports.sh"
# shellcheck source=lib/work.sh
source "$here/lib/work.sh"
[ -x "$quorvel" ] || { echo "missing $quorvel" >&2; exit 1; }
/usr/bin/python3 -c 'import gi; gi.require_version("Gst", "1.0")' 2>/dev/null ||
    { echo "SKIP: GStreamer's Python bindings (gir1.2-gstreamer-1.0) are not installed"; exit 77; }
gst-inspect-1.0 srtpenc >/dev/null 2>&1 || { echo "SKIP: no srtpenc (gstreamer1.0-plugins-bad)"; exit 77; }

start_work interop-gst
umask 077
python3 "$match" make said.wav 7
key() { python3 -c "import base64, os; print('$1 inline:' + base64.b64encode(os.urandom($2)).decode())"; }
fail=0

# call SUITE BYTES NAME [PEER_KEYS]: a 7 s call and its peer; PEER_KEYS overrides the peer's file.
mapfile -t ports < <(free_udp_ports 8)
n=0
call() {
    local suite=$1 bytes=$2 name=$3 q=${ports[$n]} g=${ports[$((n + 1))]}
    n=$((n + 2))
    local a b
    a=$(key "$suite" "$bytes")
    b=$(key "$suite" "$bytes")
    printf '%s\n%s\n' "$a" "$b" >"$name.q.keys"
    if [ -n "${4:-}" ]; then printf '%s\n' "$4" >"$name.g.keys"; else printf '%s\n%s\n' "$b" "$a" >"$name.g.keys"; fi
    /usr/bin/python3 "$peer" --port "$g" --to "$q" --send said.wav --record "$name.g_heard.wav" \
        --seconds 7 --key-file "$name.g.keys" --send-log "$name.g.sends" >"$name.gst.log" 2>&1 &
    pids+=($!)
    wait_for_text ready "$name.gst.log" 20
    # ']' and '+' hold both volumes at 100 %, so the devices keep the samples as they are.
    printf ']]]]]+++++' | "$quorvel" call --local 127.0.0.1:"$q" --remote 127.0.0.1:"$g" \
        --mic wav:said.wav --speaker wav:"$name.q_heard.wav" --duration 7 \
        --srtp-key-file "$name.q.keys" --playout-trace "$name.q.trace" >"$name.q.log" 2>&1 &
    pids+=($!)
}
call AES_CM_128_HMAC_SHA1_80 30 cm80
call AES_CM_128_HMAC_SHA1_32 30 cm32
call AEAD_AES_128_GCM 28 gcm
call AES_CM_128_HMAC_SHA1_80 30 wrong "$(key AES_CM_128_HMAC_SHA1_80 30)
$(key AES_CM_128_HMAC_SHA1_80 30)"
wait_all || { tail -n 20 ./*.log; exit 1; }

for name in cm80 cm32 gcm; do
    echo "--- $name: the call plays GStreamer's audio, GStreamer plays the call's"
    python3 "$match" check said.wav "$name.q_heard.wav" 3 "$name.q.trace" ||
        { python3 "$match" sends "$name.g.sends" "$name.q.trace"; tail -n 12 "$name.q.log"; fail=1; }
    python3 "$match" check said.wav "$name.g_heard.wav" 3 || { tail -n 12 "$name.gst.log"; fail=1; }
    grep -q '^srtp: dropped failing authentication 0, replayed 0, other 0; not sent 0' "$name.q.log" ||
        { echo "FAIL: $name: SRTP failures"; tail -n 8 "$name.q.log"; fail=1; }
done

echo "--- wrong keys: nothing played, failures counted"
grep -E '^packets sent [0-9]+ \(failed sends 0\), received 0, played 0' wrong.q.log ||
    { echo "FAIL: the call played what it could not authenticate"; tail -n 8 wrong.q.log; fail=1; }
grep -E '^srtp: dropped failing authentication [1-9]' wrong.q.log ||
    { echo "FAIL: no authentication failures counted"; tail -n 8 wrong.q.log; fail=1; }
if [ "$(stat -c %s wrong.g_heard.wav 2>/dev/null || echo 0)" -gt 1000 ]; then
    echo "FAIL: GStreamer played a call it holds the wrong key for"; fail=1
fi

# RTCP on the next ports through rtpbin, plain and with SRTP and SRTCP (rtpbin's encoder and
# decoder): the audio both ways as above, our sender reports and report blocks in rtpbin's
# statistics, its reports in the call's summary.
mapfile -t rtcp_ports < <(free_udp_ports 4 pairs)
rtcp_call() {
    local name=$1 q=$2 g=$3
    local keys=() peer_keys=()
    if [ "$name" = srtcp ]; then
        printf '%s\n%s\n' "$(key AES_CM_128_HMAC_SHA1_80 30)" "$(key AES_CM_128_HMAC_SHA1_80 30)" >srtcp.q.keys
        { sed -n 2p srtcp.q.keys; sed -n 1p srtcp.q.keys; } >srtcp.g.keys
        keys=(--srtp-key-file srtcp.q.keys)
        peer_keys=(--key-file srtcp.g.keys)
    fi
    /usr/bin/python3 "$peer" --port "$g" --to "$q" --send said.wav --record "$name.g_heard.wav" \
        --seconds 9 --rtcp --stats "$name.stats" --send-log "$name.g.sends" "${peer_keys[@]}" \
        >"$name.gst.log" 2>&1 &
    pids+=($!)
    wait_for_text ready "$name.gst.log" 20
    printf ']]]]]+++++' | "$quorvel" call --local 127.0.0.1:"$q" --remote 127.0.0.1:"$g" \
        --mic wav:said.wav --speaker wav:"$name.q_heard.wav" --duration 9 --rtcp port \
        --playout-trace "$name.q.trace" "${keys[@]}" >"$name.q.log" 2>&1 &
    pids+=($!)
}
# The RTCP ports are the next ones: the two pairs must not meet.
rtcp_call rtcp "${rtcp_ports[0]}" "${rtcp_ports[1]}"
rtcp_call srtcp "${rtcp_ports[2]}" "${rtcp_ports[3]}"
wait_all || { tail -n 20 ./*rtcp.*.log; exit 1; }
for name in rtcp srtcp; do
    echo "--- $name on the next ports with rtpbin"
    python3 "$match" check said.wav "$name.q_heard.wav" 3 "$name.q.trace" ||
        { python3 "$match" sends "$name.g.sends" "$name.q.trace"; tail -n 12 "$name.q.log"; fail=1; }
    python3 "$match" check said.wav "$name.g_heard.wav" 3 || { tail -n 12 "$name.gst.log"; fail=1; }
    grep -E '^rtcp: reports sent [2-9][0-9]*, received [1-9][0-9]*, refused 0' "$name.q.log" ||
        { echo "FAIL: $name: reports not both ways"; tail -n 8 "$name.q.log"; fail=1; }
    grep -E '^peer hears: lost' "$name.q.log" || { echo "FAIL: $name: no report about our stream"; fail=1; }
    grep -q 'have-sr=(boolean)true' "$name.stats" ||
        { echo "FAIL: $name: rtpbin saw no sender report"; cat "$name.stats"; fail=1; }
    grep -qE 'rb-lsr=\(uint\)[1-9]' "$name.stats" ||
        { echo "FAIL: $name: rtpbin saw no report block from us"; cat "$name.stats"; fail=1; }
    tr ',' '\n' <"$name.stats" | grep -E 'have-sr|rb-fractionlost|rb-round-trip' | head -4
done
grep -q '^srtp: dropped failing authentication 0, replayed 0, other 0; not sent 0' srtcp.q.log ||
    { echo "FAIL: srtcp: SRTP failures"; tail -n 8 srtcp.q.log; fail=1; }

[ "$fail" -eq 0 ] && echo "all passed"
exit "$fail"

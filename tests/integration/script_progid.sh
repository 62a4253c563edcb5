#!/usr/bin/env bash
# quorvel regsvr and quorvel script end to end, on a private registry file: the built module
# registers itself, the script host creates the control by its ProgID through the registry and
# drives it by dispatch names (a link on a loopback port with the null audio devices), and
# once unregistered the control can no longer be created.
# Usage: script_progid.sh BUILD_DIR
set -euo pipefail

build=${1:?usage: script_progid.sh BUILD_DIR}
bin="$build/hosts/quorvel"
module="$build/lib/libquorvel.so"
[ -x "$bin" ] || { echo "missing $bin (build the quorvel target)" >&2; exit 1; }
[ -f "$module" ] || { echo "missing $module (build the quorvel_ctrl target)" >&2; exit 1; }

tmp=$(mktemp -d "${TMPDIR:-/tmp}/qv-script-XXXXXX")
trap 'rm -rf "$tmp"' EXIT
export QUORVEL_REGISTRY="$tmp/registry"
unset QUORVEL_MIC QUORVEL_SPEAKER

# shellcheck source=lib/ports.sh
source "$(dirname "$0")/lib/ports.sh"
port=$(free_udp_ports 1)

fail() { echo "FAIL: $*" >&2; exit 1; }
expect_line() {  # expect_line OUTPUT LINE
    grep -Fxq -- "$2" <<<"$1" || fail "missing line '$2' in:"$'\n'"$1"
}

cat >"$tmp/call.qvs" <<SCRIPT
# properties first
CodecType = 6
? CodecType
? PackTime
PackTime = 60
SetLocalAddress "127.0.0.1", $port
SetRemoteAddress("127.0.0.1", $port)
SetUserName "integration"
StartAudio
wait 200
StopAudioTrans
BeginAudioTrans
EndAudio
SCRIPT

echo "--- the version block"
out=$("$bin" --version)
echo "$out"
grep -q '^  OLESelfRegister' <<<"$out" || fail "no OLESelfRegister in the version block"
grep -q 'Kestrune ActiveX Control Module' <<<"$out" || fail "no description in the version block"

echo "--- not registered yet"
if out=$("$bin" script --mic null --speaker null "$tmp/call.qvs" 2>&1); then fail "script ran unregistered"; fi
echo "$out"
grep -q 'QUORVEL.QuorvelCtrl.1 is not registered' <<<"$out" || fail "no not-registered message"
grep -q 'quorvel regsvr' <<<"$out" || fail "the message does not say how to register"

echo "--- register"
out=$("$bin" regsvr "$module") || fail "regsvr failed: $out"
echo "$out"
expect_line "$out" "DllRegisterServer -> 0x00000000"
grep -Fq "@=\"$(realpath "$module")\"" "$QUORVEL_REGISTRY" || fail "the registry does not name the module"

echo "--- run the script on port $port"
out=$("$bin" script --mic null --speaker null "$tmp/call.qvs" 2>&1) || fail "script failed: $out"
echo "$out"
for line in "CodecType = 6" "PackTime = 60" "SetLocalAddress -> TRUE" "SetRemoteAddress -> TRUE" \
            "SetUserName -> TRUE" "StartAudio -> TRUE" "StopAudioTrans -> TRUE" \
            "BeginAudioTrans -> TRUE" "EndAudio -> TRUE"; do
    expect_line "$out" "$line"
done
[ "$(grep -c '^CodecType = 6$' <<<"$out")" -eq 2 ] || fail "the put and the get of CodecType"

echo "--- the same script from standard input, with the devices from the environment"
out=$(QUORVEL_MIC=null QUORVEL_SPEAKER=null "$bin" script - <"$tmp/call.qvs" 2>&1) || fail "stdin script failed: $out"
expect_line "$out" "StartAudio -> TRUE"
# The control's lines for people: a time, no source position; --verbose as logged.
grep -qE '^[0-9]{2}:[0-9]{2}:[0-9]{2} Audio in device opened!$' <<<"$out" || fail "the control's lines are not shown for people"
out=$(QUORVEL_MIC=null QUORVEL_SPEAKER=null "$bin" script --verbose - <"$tmp/call.qvs" 2>&1) || fail "--verbose script failed: $out"
grep -qE '^Audio in device opened!   .*capture\.cpp\([0-9]+\)'$'\r''?$' <<<"$out" || fail "--verbose did not keep the logged lines"

echo "--- a bad script runs nothing and names its lines"
printf 'StartAudio\nFoo 1\nSetUserName 5\nPackTime = "x"\nwait soon\nSetLocalAddress "localhost", 5004\n' >"$tmp/bad.qvs"
if out=$("$bin" script --mic null --speaker null "$tmp/bad.qvs" 2>&1); then fail "a bad script succeeded"; fi
echo "$out"
expect_line "$out" "$tmp/bad.qvs:2: unknown name 'Foo'"
expect_line "$out" "$tmp/bad.qvs:3: argument 1 of SetUserName (szName) must be a text"
expect_line "$out" "$tmp/bad.qvs:4: PackTime takes a 16-bit number, not \"x\""
expect_line "$out" "$tmp/bad.qvs:5: wait takes a number of milliseconds"
# A host name is refused as quorvel call refuses it, not taken and failed at the start.
expect_line "$out" "$tmp/bad.qvs:6: SetLocalAddress takes a dotted IPv4 address such as \"127.0.0.1\", not \"localhost\" (host names are not looked up)"
grep -q 'StartAudio ->' <<<"$out" && fail "a line ran although the script was bad"

echo "--- numbers are decimal or 0x hexadecimal; a leading zero does not make one octal"
printf 'PackTime = 010\n? PackTime\nPackTime = 0x1E\n? PackTime\nPackTime = -0x10\n? PackTime\n' >"$tmp/numbers.qvs"
out=$("$bin" script --mic null --speaker null "$tmp/numbers.qvs" 2>&1) || fail "numbers script failed: $out"
echo "$out"
for line in "PackTime = 10" "PackTime = 30" "PackTime = -16"; do expect_line "$out" "$line"; done
printf 'PackTime = 08\n? PackTime\n' >"$tmp/leading_zero.qvs"
out=$("$bin" script --mic null --speaker null "$tmp/leading_zero.qvs" 2>&1) || fail "08 was refused: $out"
expect_line "$out" "PackTime = 8"

echo "--- a script that cannot be read is an error, not an empty script"
mkdir "$tmp/dir.qvs"
if out=$("$bin" script --mic null --speaker null "$tmp/dir.qvs" 2>&1); then fail "a directory ran as a script"; fi
echo "$out"
grep -Fq "cannot read $tmp/dir.qvs" <<<"$out" || fail "no read error for a directory"
if out=$("$bin" script --mic null --speaker null - <"$tmp/dir.qvs" 2>&1); then fail "a directory on standard input ran as a script"; fi
grep -Fq "cannot read standard input" <<<"$out" || fail "no read error for standard input"

echo "--- regsvr refuses what is not a module"
echo "not a module" >"$tmp/text.so"
if "$bin" regsvr "$tmp/text.so"; then fail "regsvr accepted a text file"; fi
if "$bin" regsvr "$tmp/missing.so"; then fail "regsvr accepted a missing file"; fi

echo "--- unregister"
out=$("$bin" regsvr -u "$module") || fail "regsvr -u failed: $out"
echo "$out"
expect_line "$out" "DllUnregisterServer -> 0x00000000"
grep -q 'QUORVEL.QuorvelCtrl.1' "$QUORVEL_REGISTRY" && fail "the ProgID is still registered"
grep -q '7DD95801-9882-11CF-9FA9-00AA006C42C4' "$QUORVEL_REGISTRY" || fail "the category went too"
if out=$("$bin" script --mic null --speaker null "$tmp/call.qvs" 2>&1); then fail "script ran after unregistering"; fi
echo "$out"
grep -q 'QUORVEL.QuorvelCtrl.1 is not registered' <<<"$out" || fail "no not-registered message after unregistering"

echo "--- a registered module that was deleted: one hint, and regsvr -u removes its entries"
cp "$module" "$tmp/copy.so"
"$bin" regsvr "$tmp/copy.so" >/dev/null || fail "registering the copy failed"
rm "$tmp/copy.so"
if out=$("$bin" script --mic null --speaker null "$tmp/call.qvs" 2>&1); then fail "script ran on a deleted module"; fi
echo "$out"
grep -Fq "quorvel regsvr -u $tmp/copy.so" <<<"$out" || fail "no regsvr -u hint for the deleted module"
out=$("$bin" regsvr -u "$tmp/copy.so") || fail "regsvr -u of the deleted module failed: $out"
echo "$out"
grep -q "copy.so" "$QUORVEL_REGISTRY" && fail "entries of the deleted module are left"
if out=$("$bin" script --mic null --speaker null "$tmp/call.qvs" 2>&1); then fail "script ran after removing the stale entry"; fi
grep -q 'QUORVEL.QuorvelCtrl.1 is not registered' <<<"$out" || fail "no not-registered message after removing the stale entry"

echo "--- a link that cannot send stops the script at its StartAudio line"
"$bin" regsvr "$module" >/dev/null || fail "registering again failed"
printf 'SetLocalAddress "10.255.255.1", %s\nSetRemoteAddress "127.0.0.1", %s\nStartAudio\nwait 3000\nEndAudio\n' \
    "$port" "$port" >"$tmp/nosocket.qvs"
rc=0
out=$("$bin" script --mic=null --speaker=null "$tmp/nosocket.qvs" 2>&1) || rc=$?
echo "$out"
[ "$rc" -eq 1 ] || fail "a link without a socket ended the script with status $rc"
grep -q 'nosocket.qvs:3: StartAudio: the link has no socket: 10.255.255.1 is not an address of this machine' <<<"$out" ||
    fail "no one-line reason at StartAudio"
grep -q 'send RTP data failed' <<<"$out" && fail "per-packet lines from a link without a socket"
"$bin" regsvr -u "$module" >/dev/null
echo "OK"

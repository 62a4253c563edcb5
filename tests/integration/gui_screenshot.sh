#!/usr/bin/env bash
# quorvel-gui on a virtual X display, in each state a user meets: idle, a call looped back to
# itself (a tone file as the microphone drives both meters), a peer that sends nothing, the
# property page, the About box, a start that cannot send. In each, layout facts from the
# widget tree: no text cut by its widget, the window's icon, the control's face as wide as
# its box and in the window's font, the sliders in percent, Start, End and Transmit enabled
# as the state wants, the call time, packets and the peer's state; the face's two meters,
# two sliders, two labels and two pictures at the dialog template's places, in the
# screenshot as in the tree; the property page in a frame with its caption and a Close
# button. Options need no display: --help and --version without one exit 0, a bad option
# exits 2 naming it. With QUORVEL_UPDATE_SCREENSHOT=1 the screenshots replace those in docs/.
set -euo pipefail
BUILD=$(cd "${1:?usage: gui_screenshot.sh BUILD_DIR}" && pwd)
HERE=$(cd "$(dirname "$0")" && pwd)
GUI=$BUILD/hosts/quorvel-gui
[ -x "$GUI" ] || { echo "SKIP: quorvel-gui not built (Qt 6 Widgets missing)"; exit 77; }
command -v sox >/dev/null || { echo "SKIP: sox not installed"; exit 77; }

T=$(mktemp -d "${TMPDIR:-/tmp}/qv-gui.XXXXXX")
trap 'rm -rf "$T"' EXIT
export XDG_RUNTIME_DIR=$T/run HOME=$T/home
mkdir -p "$XDG_RUNTIME_DIR" "$HOME"
chmod 700 "$XDG_RUNTIME_DIR"
fail() { echo "FAIL: $*"; cat "$T/tree.txt" 2>/dev/null || true; exit 1; }
# Sanitizer builds: leaks that the desktop libraries keep for the process's life.
printf 'leak:libdbus\nleak:libfontconfig\nleak:libQt6\nleak:libxcb\n' >"$T/lsan.supp"
export LSAN_OPTIONS="suppressions=$T/lsan.supp ${LSAN_OPTIONS:-}"

run_gui() {
  if command -v xvfb-run >/dev/null; then
    timeout 60 xvfb-run -a -s "-screen 0 1024x768x24" "$GUI" "$@"
  else
    QT_QPA_PLATFORM=offscreen timeout 60 "$GUI" "$@"
  fi
}

echo "== options are read before any window: no display needed"
nodisplay() { env -u DISPLAY -u WAYLAND_DISPLAY QT_QPA_PLATFORM= timeout 20 "$GUI" "$@" >"$T/opt.out" 2>"$T/opt.err"; }
rc=0; nodisplay --help || rc=$?
[ "$rc" = 0 ] && grep -q -- '--mic <DEV>' "$T/opt.out" && [ ! -s "$T/opt.err" ] ||
  { cat "$T/opt.out" "$T/opt.err"; fail "--help without a display: status $rc"; }
rc=0; nodisplay --version || rc=$?
[ "$rc" = 0 ] && grep -q '^quorvel-gui [0-9]' "$T/opt.out" || fail "--version: status $rc"
while IFS='|' read -r what want args; do
  # shellcheck disable=SC2086 # the options are split on purpose
  rc=0; nodisplay $args || rc=$?
  [ "$rc" = 2 ] && grep -qF -- "$want" "$T/opt.err" && [ "$(wc -l <"$T/opt.err")" = 1 ] ||
    { cat "$T/opt.err"; fail "$what: status $rc"; }
done <<EOF
unknown option|unknown option '--bogus'|--bogus
mistyped option|did you mean --zoom?|--zom 2
missing value|Missing value after '--user'|--user
bad number|--codec wants a number from 1 to 6|--codec 9
device that cannot open|ALSA capture device 'NOSUCH' cannot be opened|--mic alsa:NOSUCH
EOF

sox -n -r 8000 -c 1 -b 16 -e signed "$T/tone.wav" synth 8 sine 440 vol 0.5
# shellcheck source=lib/ports.sh
source "$(dirname "$0")/lib/ports.sh"
PORT=$(free_udp_ports 1)

# Layout facts every state shares: no text cut by its widget, the window's icon, the face as
# wide as its box (within its margins) and drawn in the window's font, the sliders in percent.
common_facts() {  # common_facts WHAT
  ! grep -q 'clipped' "$T/tree.txt" || fail "$1: a text is cut: $(grep clipped "$T/tree.txt")"
  grep -q '^window icon=1$' "$T/tree.txt" || fail "$1: no window icon"
  face=$(grep '^face ' "$T/tree.txt")
  fw=$(sed -nE 's/^face ([0-9]+)x.*/\1/p' <<<"$face")
  bw=$(sed -nE 's/.* box ([0-9]+)x.*/\1/p' <<<"$face")
  font=$(sed -nE 's/.* font=(.*) window-font=.*/\1/p' <<<"$face")
  wfont=$(sed -nE 's/.* window-font=(.*)$/\1/p' <<<"$face")
  [ -n "${fw:-}" ] && [ $((fw * 100)) -ge $((bw * 90)) ] || fail "$1: the face ($fw px) does not fill its box ($bw px)"
  [ "$font" = "$wfont" ] || fail "$1: the face is drawn in $font, the window in $wfont"
  [ "$(grep -cE '^QSlider id=20[34] .* value=75 percent=75 %$' "$T/tree.txt")" = 2 ] || fail "$1: the sliders do not show 75 %"
}
buttons() {  # buttons WHAT START END TRANSMIT: enabled 1 or 0 each
  grep -q "^button Start enabled=$2 default=$2\$" "$T/tree.txt" || fail "$1: Start should be enabled=$2"
  grep -q "^button End enabled=$3 " "$T/tree.txt" || fail "$1: End should be enabled=$3"
  grep -q "^transmit enabled=$4 " "$T/tree.txt" || fail "$1: Transmit should be enabled=$4"
}

echo "== idle"
run_gui --mic null --speaker null --screenshot "$T/idle.png" --screenshot-delay 600 >"$T/tree.txt" 2>"$T/gui.err" ||
  { cat "$T/gui.err"; fail "quorvel-gui failed"; }
common_facts idle
buttons idle 1 0 0
grep -q '^callinfo No call$' "$T/tree.txt" || fail "idle: no 'No call'"
cp "$T/tree.txt" "$T/idle.txt"

echo "== a looped-back call"
run_gui --mic "wav:$T/tone.wav" --speaker null --local "127.0.0.1:$PORT" --remote "127.0.0.1:$PORT" \
  --start --zoom 2 --screenshot "$T/shot.png" --screenshot-delay 2500 >"$T/tree.txt" 2>"$T/gui.err" \
  || { cat "$T/gui.err"; fail "quorvel-gui failed"; }
cat "$T/tree.txt"
[ -s "$T/shot.png" ] && [ -s "$T/shot-face.png" ] || fail "no screenshot of the window and of its face"
common_facts "in a call"
buttons "in a call" 0 1 1
grep -qE "^callinfo Call 0:0[0-9]   sent [1-9][0-9]*, received [1-9][0-9]*, lost 0(, delay [0-9]+ ms)?   hearing 127.0.0.1:$PORT\$" "$T/tree.txt" ||
  fail "in a call: the call time, packets and peer are not shown"
[ "$(grep -c '^QProgressBar id=20[12] ' "$T/tree.txt")" = 2 ] || fail "not two meters"
grep -q '^QLabel id=208 .* text=Rmt Voice$' "$T/tree.txt" || fail "no remote label"
grep -q '^QLabel id=207 .* text=Lcl Voice$' "$T/tree.txt" || fail "no local label"
[ "$(grep -cE '^picture id=-1 .* pixmap=([0-9]+)x\1$' "$T/tree.txt")" = 2 ] || fail "not two square pictures"
# The device choosers list the choices, and the panel shows the control's lines.
for who in mic speaker; do
  grep -q "^chooser $who current=.* items=default,.*null" "$T/tree.txt" || fail "no $who chooser with default and null"
done
grep -q '^chooser mic current=wav:' "$T/tree.txt" || fail "the mic chooser does not show the WAV file"
grep -qE '^diagnostic [0-9]{2}:[0-9]{2}:[0-9]{2} Audio in device opened!$' "$T/tree.txt" || fail "no diagnostic line in the panel"
grep -q '^status Running$' "$T/tree.txt" || fail "the link is not running"
for id in 201 202; do
  v=$(awk -v id="id=$id" '$1 == "QProgressBar" && $2 == id {sub("value=", "", $5); print $5}' "$T/tree.txt")
  [ "${v:-0}" -gt 0 ] || fail "meter $id did not move"
done

if command -v convert >/dev/null; then
  echo "== the meters in the picture"
  # The filled start of a meter differs from its empty end.
  while read -r _ id at size _; do
    x=${at%,*}; y=${at#*,}; w=${size%x*}; h=${size#*x}
    filled=$(convert "$T/shot.png" -format "%[pixel:p{$((x + 3)),$((y + h / 2))}]" info:)
    empty=$(convert "$T/shot.png" -format "%[pixel:p{$((x + w - 4)),$((y + h / 2))}]" info:)
    echo "$id filled $filled empty $empty"
    [ "$filled" != "$empty" ] || fail "meter $id looks empty in the screenshot"
  done < <(grep '^QProgressBar' "$T/tree.txt")
fi

echo "== a peer that sends nothing"
SILENT=$(free_udp_ports 1)
run_gui --mic null --speaker null --local "127.0.0.1:$PORT" --remote "127.0.0.1:$SILENT" --start \
  --screenshot "$T/silent.png" --screenshot-delay 4000 >"$T/tree.txt" 2>"$T/gui.err" || { cat "$T/gui.err"; fail "quorvel-gui failed"; }
common_facts "silent peer"
buttons "silent peer" 0 1 1
grep -qE "^callinfo Call 0:0[2-9] .* no audio from 127.0.0.1:$SILENT for [2-9] s\$" "$T/tree.txt" ||
  fail "the silent peer is not shown"

echo "== the property page, from the Properties verb"
run_gui --mic null --speaker null --properties --screenshot "$T/page.png" --screenshot-delay 800 \
  >"$T/tree.txt" 2>"$T/gui.err" || { cat "$T/gui.err"; fail "quorvel-gui failed"; }
[ -s "$T/page-dialog.png" ] || fail "no screenshot of the property page"
grep -q '^dialog title=Quorvel Properties buttons=Close$' "$T/tree.txt" || fail "the property page has no caption and Close button"
grep -q '^QLabel id=-1 .* text=The host program makes every setting' "$T/tree.txt" || fail "the page's text is missing"
! grep -q clipped "$T/tree.txt" || fail "the property page cuts its text"
if command -v convert >/dev/null; then
  colours=$(convert "$T/page-dialog.png" -format '%k' info:)
  [ "$colours" -gt 2 ] || fail "the property page's picture is blank ($colours colours)"
fi

echo "== the About box"
run_gui --mic null --speaker null --about --screenshot "$T/about.png" --screenshot-delay 800 \
  >"$T/tree.txt" 2>"$T/gui.err" || { cat "$T/gui.err"; fail "quorvel-gui failed"; }
grep -q '^dialog title=About .* buttons=OK$' "$T/tree.txt" || fail "the About box has no caption or OK button"
grep -q '^QLabel id=-1 .* text=.*Version 3.0$' "$T/tree.txt" || fail "the About box has no version"
! grep -q clipped "$T/tree.txt" || fail "the About box cuts its text"

echo "== a start that cannot send stops at once and says why"
run_gui --mic null --speaker null --local "10.255.255.1:$PORT" --start --screenshot "$T/nosocket.png" \
  --screenshot-delay 800 >"$T/tree.txt" 2>"$T/gui.err" || { cat "$T/gui.err"; fail "quorvel-gui failed"; }
grep -q '^status the link has no socket' "$T/tree.txt" || fail "no reason for the failed start"
grep -qE '^diagnostic [0-9:]{8} bind failed\(WSAEADDRNOTAVAIL\)!$' "$T/tree.txt" || fail "the link's own line is not in the panel, with its time and without its source"
buttons "failed start" 1 0 0

echo "== Chinese labels"
run_gui --mic null --speaker null --lang 1 --screenshot "$T/zh.png" --screenshot-delay 500 \
  >"$T/tree.txt" 2>"$T/gui.err" || { cat "$T/gui.err"; fail "quorvel-gui failed"; }
grep -q '^QLabel id=208 .* text=远端语音$' "$T/tree.txt" || fail "no Chinese remote label"
grep -q '^QLabel id=207 .* text=本地语音$' "$T/tree.txt" || fail "no Chinese local label"

if [ "${QUORVEL_UPDATE_SCREENSHOT:-}" = 1 ]; then
  docs=$HERE/../../docs
  cp "$T/shot.png" "$docs/quorvel-gui.png"
  cp "$T/idle.png" "$docs/gui-idle.png"
  cp "$T/silent.png" "$docs/gui-silent-peer.png"
  cp "$T/shot-face.png" "$docs/gui-level-dialog.png"
  cp "$T/page-dialog.png" "$docs/gui-properties.png"
  cp "$T/about-dialog.png" "$docs/gui-about.png"
  echo "the screenshots in docs/ updated"
fi
echo "PASS"

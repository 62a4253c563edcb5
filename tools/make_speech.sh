#!/usr/bin/env bash
# Makes a short speech recording for the call demo and tests: 8 kHz, mono, 16-bit WAV, with
# half a second of silence before the speech (a call's first packets may find the far end not
# yet listening) and a little after it, peak-normalised to -1 dBFS.
#
#   make_speech.sh OUT.wav "TEXT" [VOICE]
#
# Speech comes from espeak-ng; without it a synthetic voice-like signal (a buzz with syllable
# rhythm and moving formant) stands in, so the demo still runs. sox does the conversion.
set -euo pipefail
out=${1:?usage: make_speech.sh OUT.wav TEXT [VOICE]}
text=${2:?usage: make_speech.sh OUT.wav TEXT [VOICE]}
voice=${3:-en}
command -v sox >/dev/null || { echo "make_speech.sh: sox is needed (Debian: sox)" >&2; exit 1; }

tmp=$(mktemp -d "${TMPDIR:-/tmp}/qv-speech.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
if command -v espeak-ng >/dev/null && espeak-ng -v "$voice" -s 150 -w "$tmp/raw.wav" "$text" 2>/dev/null; then
    src=$tmp/raw.wav
else
    echo "make_speech.sh: espeak-ng not available; using a synthetic voice-like signal" >&2
    # About 0.4 s per word of the text, at least 2 s.
    words=$(wc -w <<<"$text")
    secs=$(( words * 2 / 5 )); [ "$secs" -ge 2 ] || secs=2
    sox -n -r 8000 -c 1 -b 16 -e signed "$tmp/raw.wav" \
        synth "$secs" sawtooth 120-180 sine 700-1500 remix - tremolo 3.5 95 lowpass 3000
    src=$tmp/raw.wav
fi
sox "$src" -r 8000 -c 1 -b 16 -e signed "$out" pad 0.5 0.4 norm -1

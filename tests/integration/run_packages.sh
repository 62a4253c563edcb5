#!/usr/bin/env bash
# ./run's package list on three kinds of machine, told apart by what dpkg says is installed
# (a stand-in dpkg-query on PATH): where PipeWire serves ALSA (pipewire-alsa) or the
# PulseAudio protocol (pipewire-pulse without pulseaudio), pulseaudio is never asked for,
# since apt would remove pipewire-alsa for it; on a PulseAudio machine and on one with
# neither it is. PipeWire and its session manager always come without their recommends.
#   run_packages.sh BUILD_DIR
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/qv-run-packages.XXXXXX")
trap 'rm -rf "$work"' EXIT
status=0
mkdir "$work/bin"
cat >"$work/bin/dpkg-query" <<'SH'
#!/bin/sh
# dpkg-query -W -f=... PACKAGE: installed when PACKAGE is in $FAKE_INSTALLED.
for p in $FAKE_INSTALLED; do [ "$p" = "$3" ] && { echo "install ok installed"; exit 0; }; done
exit 1
SH
chmod +x "$work/bin/dpkg-query"
while IFS='|' read -r machine have want_pulse; do
    out=$(FAKE_INSTALLED="$have" PATH="$work/bin:$PATH" bash "$root/run" packages)
    first=$(head -n 1 <<<"$out")
    got=no
    tr ' ' '\n' <<<"$first" | grep -qx pulseaudio && got=yes
    if [ "$got" != "$want_pulse" ]; then
        echo "FAIL: $machine: pulseaudio asked for: $got"; echo "$out"; status=1
    fi
    grep -q '^without recommends: pipewire wireplumber' <<<"$out" || { echo "FAIL: $machine: $out"; status=1; }
    tr ' ' '\n' <<<"$first" | grep -qx pulseaudio-utils || { echo "FAIL: $machine: no pulseaudio-utils"; status=1; }
done <<LIST
PipeWire serves ALSA|pipewire pipewire-alsa pipewire-pulse wireplumber|no
PipeWire serves PulseAudio clients only|pipewire pipewire-pulse|no
PulseAudio desktop|pulseaudio pulseaudio-utils|yes
PulseAudio beside PipeWire's pulse package|pulseaudio pipewire pipewire-pulse|yes
no sound server|libasound2|yes
LIST
[ "$status" -eq 0 ] && echo "all passed"
exit "$status"

# shellcheck shell=bash
# A private sound server for tests that need real, real-time sound devices without a sound
# card: PulseAudio, or PipeWire with its PulseAudio protocol.
#
#   source "$(dirname "$0")/lib/pulse.sh"
#   pulse_start                     # exits 77 (skip) when the server or its ALSA plugin is missing
#   pulse_play mic FILE.raw         # background; pid in PULSE_LAST_PID (pulse_feed_mic FILE.raw)
#   pulse_record spk.monitor OUT    # background; pid in PULSE_LAST_PID (pulse_record_spk OUT.raw)
#   pulse_stop_pid "$PULSE_LAST_PID"
#
# Which server: QUORVEL_SOUND_SERVER=pulseaudio or pipewire; without it PipeWire where the
# machine's own sound goes through PipeWire (pipewire-alsa or pipewire-pulse installed and
# pulseaudio not) or where pulseaudio is missing, else PulseAudio. $PULSE_KIND says which.
#
# pulse_start makes a private temporary directory ($PULSE_TMP, removed at exit) holding the
# server's runtime directory, home and configuration, starts the server there with two null
# sinks, "spk" and "mic" (s16le, mono, at the graph's rate), and exports XDG_RUNTIME_DIR, HOME
# and ALSA_CONFIG_PATH so that everything started afterwards talks to it alone:
#   ALSA "default" PCM: playback -> sink spk, capture <- mic.monitor (what is played into mic)
#   ALSA "default" control: the pulse mixer (Master, 0..65536, and Capture, 0..65536)
# The server's default sink and source are spk and mic.monitor as well. Raw files are 8 kHz
# s16le mono. Streams lose a few milliseconds at their start: align before comparing.
#
# The rate: QUORVEL_GRAPH_RATE, 8000 (the default: nothing is resampled, so what goes through
# is bit-exact) or 48000 (a desktop's rate: the server converts the 8 kHz streams). It is the
# null sinks' rate, and a private PipeWire's graph clock.
#
# A private PipeWire gets its own session bus and session manager (kept off the machine's
# sound cards, cameras and Bluetooth), a graph clocked at that rate, and its PulseAudio
# protocol from a configuration of ours (the pipewire-pulse package is not needed). The
# machine's own PipeWire or PulseAudio is never touched.
#
# The ALSA plugin of the default PCM: QUORVEL_ALSA_PLUGIN=pulse (the default; libasound2-
# plugins, on either server) or pipewire (PipeWire's own, as a PipeWire desktop's programs
# use it; needs QUORVEL_SOUND_SERVER=pipewire). PipeWire's plugin is taken from
# QUORVEL_PIPEWIRE_ALSA_PLUGINS (a directory holding libasound_module_pcm_pipewire.so) when
# set, else from an installed pipewire-alsa, else the pipewire-alsa package of the installed
# PipeWire's version is fetched with apt-get download and unpacked into a cache folder
# (QUORVEL_TEST_CACHE, by default ~/.cache/quorvel-tests): installing it would remove
# pulseaudio on Debian 12. Where none can be had, the test skips and says why. The mixer is
# always the pulse plugin's. $PULSE_ALSA_PCM says which PCM plugin is in use.
#
# The server's first stream can stall for up to 2 s after start-up; pulse_start keeps a
# recorder running on each monitor and returns once both have been handed audio (pulse_warm;
# not with PULSE_WARM=0).
#
# Clean-up runs from an EXIT trap: it kills what pulse_* started and the server, and removes
# $PULSE_TMP. A script that needs clean-up of its own defines pulse_user_cleanup (called
# first) instead of setting its own EXIT trap.

PULSE_PIDS=()
PULSE_TMP=""
PULSE_SERVER_PID=""   # the process the clients talk to (pulseaudio, or PipeWire's pulse server)
PULSE_SERVER_PIDS=()  # everything the server is made of, in the order to stop it
PULSE_KIND=""
PULSE_RATE=8000       # the null sinks' rate, and a private PipeWire's graph clock
PULSE_ALSA_PCM=pulse  # the ALSA plugin of the default PCM: pulse, or pipewire's own
PULSE_LAST_PID=""
PULSE_FORMAT=(--raw --rate=8000 --channels=1 --format=s16le)

pulse_cleanup() {
  local rc=$? p
  if declare -F pulse_user_cleanup >/dev/null; then pulse_user_cleanup || true; fi
  # A private pulseaudio that ended by itself mid-test leaves only its log to say why.
  if [ "$PULSE_KIND" = pulseaudio ] && [ -n "$PULSE_SERVER_PID" ] &&
      ! kill -0 "$PULSE_SERVER_PID" 2>/dev/null; then
    echo "pulse.sh: the private pulseaudio (pid $PULSE_SERVER_PID) had ended before the clean-up; its log ends:"
    tail -n 15 "$PULSE_TMP/pulse.log" 2>/dev/null | sed 's/^/  /' || true
  fi
  for p in "${PULSE_PIDS[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${PULSE_PIDS[@]}"; do wait "$p" 2>/dev/null || true; done
  # The session manager and the protocol server before the daemon, the bus last.
  for p in "${PULSE_SERVER_PIDS[@]}"; do
    kill "$p" 2>/dev/null || true
    for _ in $(seq 50); do kill -0 "$p" 2>/dev/null || break; sleep 0.1; done
  done
  [ -n "$PULSE_TMP" ] && rm -rf "$PULSE_TMP"
  return $rc
}

pulse_skip() {
  echo "SKIP: $*"
  exit 77
}

# PipeWire's ALSA PCM plugin (see the top): sets PIPEWIRE_ALSA_MODULE to the module's path,
# or fails with PIPEWIRE_ALSA_WHY saying why there is none.
PIPEWIRE_ALSA_MODULE=""
PIPEWIRE_ALSA_WHY=""
pipewire_alsa_plugin() {
  local d=${QUORVEL_PIPEWIRE_ALSA_PLUGINS:-} m=libasound_module_pcm_pipewire.so
  if [ -n "$d" ]; then
    [ -e "$d/$m" ] || { PIPEWIRE_ALSA_WHY="QUORVEL_PIPEWIRE_ALSA_PLUGINS=$d holds no $m"; return 1; }
    PIPEWIRE_ALSA_MODULE=$d/$m
    return 0
  fi
  if installed pipewire-alsa; then
    for d in /usr/lib/*/alsa-lib /usr/lib/alsa-lib /usr/lib64/alsa-lib; do
      [ -e "$d/$m" ] && { PIPEWIRE_ALSA_MODULE=$d/$m; return 0; }
    done
  fi
  # The plugin must be of the same version as the library it loads: the installed PipeWire's.
  local version arch cache dir
  version=$(dpkg-query -W -f='${Version}' libpipewire-0.3-0 2>/dev/null) ||
    { PIPEWIRE_ALSA_WHY="no libpipewire-0.3-0 package to match pipewire-alsa to"; return 1; }
  arch=$(dpkg --print-architecture)
  cache=${QUORVEL_TEST_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/quorvel-tests}
  dir=$cache/pipewire-alsa_${version}_$arch
  if [ ! -e "$dir/ok" ]; then
    mkdir -p "$cache" || { PIPEWIRE_ALSA_WHY="cannot make the cache folder $cache"; return 1; }
    if ! (
      # One fetch at a time; whoever waited finds it done.
      flock 9
      [ -e "$dir/ok" ] && exit 0
      tmp=$(mktemp -d "$cache/fetch.XXXXXX")
      trap 'rm -rf "$tmp"' EXIT
      # apt-get checks the package against the archive's signed index before it keeps it.
      if ! (cd "$tmp" && apt-get download -q "pipewire-alsa=$version") >"$tmp/apt.log" 2>&1; then
        echo "pipewire-alsa $version could not be downloaded ($(grep -E '^E:' "$tmp/apt.log" | head -n 2 | tr '\n' ' '))"
        exit 1
      fi
      dpkg-deb -x "$tmp"/pipewire-alsa_*.deb "$tmp/x" ||
        { echo "the downloaded pipewire-alsa would not unpack"; exit 1; }
      rm -rf "$dir"
      mkdir -p "$dir"
      find "$tmp/x" -name "$m" -exec cp {} "$dir/" \;
      [ -e "$dir/$m" ] || { echo "the pipewire-alsa package holds no $m"; exit 1; }
      touch "$dir/ok"
    ) 9>"$cache/.lock" >"$cache/fetch.$$.log" 2>&1; then
      PIPEWIRE_ALSA_WHY=$(cat "$cache/fetch.$$.log")
      rm -f "$cache/fetch.$$.log"
      return 1
    fi
    rm -f "$cache/fetch.$$.log"
  fi
  PIPEWIRE_ALSA_MODULE=$dir/$m
}

pulse_plugin_present() {
  local d
  for d in /usr/lib/*/alsa-lib /usr/lib/alsa-lib /usr/lib64/alsa-lib; do
    [ -e "$d/libasound_module_pcm_pulse.so" ] && return 0
  done
  return 1
}

installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"; }

# pulseaudio or pipewire (see the top).
pulse_kind() {
  case "${QUORVEL_SOUND_SERVER:-}" in
    pulseaudio | pipewire) echo "$QUORVEL_SOUND_SERVER"; return ;;
    "") ;;
    *) echo "pulse.sh: QUORVEL_SOUND_SERVER is pulseaudio or pipewire, not '$QUORVEL_SOUND_SERVER'" >&2; return 1 ;;
  esac
  if ! command -v pulseaudio >/dev/null || { ! installed pulseaudio &&
      { installed pipewire-alsa || installed pipewire-pulse; }; }; then
    echo pipewire
  else
    echo pulseaudio
  fi
}

start_pulseaudio() {
  command -v pulseaudio >/dev/null || pulse_skip "pulseaudio not installed (Debian: pulseaudio)"
  # memfd off: under load this pulseaudio (16.1) aborts on an assertion in memblock.c when a
  # client whose memfd blocks it imported goes away ("Cannot send block reference with
  # non-registered memfd ID" just before); POSIX shared memory stays, as on many desktops.
  if ! pulseaudio --daemonize=yes -n --exit-idle-time=-1 --disallow-exit --enable-memfd=no \
      --log-target="file:$PULSE_TMP/pulse.log" --log-level=info --log-time=1 \
      --load=module-native-protocol-unix \
      --load="module-null-sink sink_name=spk rate=$PULSE_RATE format=s16le channels=1" \
      --load="module-null-sink sink_name=mic rate=$PULSE_RATE format=s16le channels=1" 2>/dev/null; then
    cat "$PULSE_TMP/pulse.log" 2>/dev/null || true
    pulse_skip "pulseaudio would not start here"
  fi
  for _ in $(seq 100); do pactl info >/dev/null 2>&1 && break; sleep 0.1; done
  pactl info >/dev/null 2>&1 || pulse_skip "pulseaudio started but does not answer"
  PULSE_SERVER_PID=$(cat "$XDG_RUNTIME_DIR/pulse/pid")
  PULSE_SERVER_PIDS+=("$PULSE_SERVER_PID")
}

start_pipewire() {
  local t
  for t in pipewire wireplumber dbus-daemon; do
    command -v "$t" >/dev/null || pulse_skip "$t not installed (Debian: pipewire wireplumber dbus)"
  done
  local conf=$PULSE_TMP/config
  mkdir -p "$conf/pipewire/pipewire.conf.d" "$conf/wireplumber/main.lua.d" \
    "$conf/wireplumber/bluetooth.lua.d" "$PULSE_TMP/state"
  export XDG_CONFIG_HOME=$conf XDG_STATE_HOME=$PULSE_TMP/state PIPEWIRE_RUNTIME_DIR=$XDG_RUNTIME_DIR
  unset PIPEWIRE_REMOTE PIPEWIRE_CONFIG_DIR DISPLAY WAYLAND_DISPLAY
  # One rate for the whole graph: the null sinks'.
  cat >"$conf/pipewire/pipewire.conf.d/90-quorvel.conf" <<CONF
context.properties = {
    default.clock.rate = $PULSE_RATE
    default.clock.allowed-rates = [ $PULSE_RATE ]
}
CONF
  # The session manager links the streams; it stays away from every real device.
  printf 'alsa_monitor.enabled = false\nv4l2_monitor.enabled = false\nlibcamera_monitor.enabled = false\n' \
    >"$conf/wireplumber/main.lua.d/90-quorvel.lua"
  printf 'bluez_monitor.enabled = false\n' >"$conf/wireplumber/bluetooth.lua.d/90-quorvel.lua"
  # Its streams' data thread real-time, as the daemon's is (and a desktop's, through RTKit):
  # without it every pulse-protocol stream is served at normal priority and falls behind on a
  # loaded machine.
  cat >"$PULSE_TMP/pipewire-pulse.conf" <<'CONF'
context.spa-libs = {
    audio.convert.* = audioconvert/libspa-audioconvert
    support.*       = support/libspa-support
}
context.modules = [
    { name = libpipewire-module-rt args = { nice.level = -11 } flags = [ ifexists nofail ] }
    { name = libpipewire-module-protocol-native }
    { name = libpipewire-module-client-node }
    { name = libpipewire-module-adapter }
    { name = libpipewire-module-metadata }
    { name = libpipewire-module-protocol-pulse args = { server.address = [ "unix:native" ] } }
]
CONF
  # A session bus of its own: the session manager needs one, and must not meet the desktop's.
  local bus
  bus=$(dbus-daemon --session --fork --nopidfile --address="unix:path=$XDG_RUNTIME_DIR/bus" \
    --print-pid) || pulse_skip "dbus-daemon would not start here"
  export DBUS_SESSION_BUS_ADDRESS="unix:path=$XDG_RUNTIME_DIR/bus"
  pipewire >"$PULSE_TMP/pipewire.log" 2>&1 &
  local daemon=$!
  for _ in $(seq 100); do [ -S "$XDG_RUNTIME_DIR/pipewire-0" ] && break; sleep 0.1; done
  [ -S "$XDG_RUNTIME_DIR/pipewire-0" ] || { cat "$PULSE_TMP/pipewire.log"; pulse_skip "pipewire would not start here"; }
  wireplumber >"$PULSE_TMP/wireplumber.log" 2>&1 &
  local manager=$!
  # Made here: the protocol server would make it too, and fails when a client polling below
  # makes it between its check and its mkdir.
  mkdir -m 700 "$XDG_RUNTIME_DIR/pulse"
  pipewire -c "$PULSE_TMP/pipewire-pulse.conf" >"$PULSE_TMP/pipewire-pulse.log" 2>&1 &
  PULSE_SERVER_PID=$!
  PULSE_SERVER_PIDS+=("$PULSE_SERVER_PID" "$manager" "$daemon" "$bus")
  for _ in $(seq 100); do pactl info >/dev/null 2>&1 && break; sleep 0.1; done
  pactl info >/dev/null 2>&1 || { cat "$PULSE_TMP"/*.log; pulse_skip "pipewire's pulse server does not answer"; }
  local sink
  for sink in spk mic; do
    pactl load-module module-null-sink sink_name=$sink rate="$PULSE_RATE" format=s16le channels=1 >/dev/null
  done
  # The sinks appear once the session manager has them.
  for _ in $(seq 100); do
    pactl list short sinks | grep -q $'\tmic\t' && pactl list short sinks | grep -q $'\tspk\t' && break
    sleep 0.1
  done
}

pulse_start() {
  local t
  PULSE_KIND=$(pulse_kind) || exit 1
  PULSE_RATE=${QUORVEL_GRAPH_RATE:-8000}
  case "$PULSE_RATE" in
    8000 | 48000) ;;
    *) echo "pulse.sh: QUORVEL_GRAPH_RATE is 8000 or 48000, not '$PULSE_RATE'" >&2; exit 1 ;;
  esac
  case "${QUORVEL_ALSA_PLUGIN:-pulse}" in
    pulse) ;;
    pipewire)
      [ "$PULSE_KIND" = pipewire ] ||
        { echo "pulse.sh: QUORVEL_ALSA_PLUGIN=pipewire needs QUORVEL_SOUND_SERVER=pipewire" >&2; exit 1; }
      # Before HOME moves to the private folder: the cache is the user's.
      pipewire_alsa_plugin || pulse_skip "PipeWire's ALSA plugin is not to be had: $PIPEWIRE_ALSA_WHY"
      ;;
    *) echo "pulse.sh: QUORVEL_ALSA_PLUGIN is pulse or pipewire, not '$QUORVEL_ALSA_PLUGIN'" >&2; exit 1 ;;
  esac
  for t in pactl paplay parecord; do
    command -v "$t" >/dev/null || pulse_skip "$t not installed (Debian: pulseaudio-utils)"
  done
  pulse_plugin_present || pulse_skip "ALSA pulse plugin not installed (Debian: libasound2-plugins)"

  PULSE_TMP=$(mktemp -d "${TMPDIR:-/tmp}/qv-pulse.XXXXXX")
  trap pulse_cleanup EXIT
  trap 'exit 130' INT TERM
  mkdir -p "$PULSE_TMP/run" "$PULSE_TMP/home"
  chmod 700 "$PULSE_TMP/run"
  export XDG_RUNTIME_DIR="$PULSE_TMP/run" HOME="$PULSE_TMP/home"
  # Nothing may steer the clients to another server.
  unset PULSE_SERVER PULSE_RUNTIME_PATH PULSE_STATE_PATH PULSE_COOKIE PULSE_SINK PULSE_SOURCE
  echo "pulse.sh: a private $PULSE_KIND at $PULSE_RATE Hz"
  "start_$PULSE_KIND"
  pactl set-default-sink spk
  pactl set-default-source mic.monitor

  # The standard configuration first (its hooks load /etc/alsa/conf.d, where Debian's pulse
  # hook sets its own default), then a second hook that loads ours over it. A plain
  # ~/.asoundrc or a second file in ALSA_CONFIG_PATH would lose to that hook.
  local playback='type pulse device "spk"' capture='type pulse device "mic.monitor"' types=""
  if [ -n "$PIPEWIRE_ALSA_MODULE" ]; then
    # PipeWire's own ALSA plugin: the PCMs a PipeWire desktop's programs use. The mixer stays
    # the pulse plugin's, as on the other path.
    playback='type pipewire playback_node "spk"'
    capture='type pipewire capture_node "mic"'
    types="pcm_type.pipewire { lib \"$PIPEWIRE_ALSA_MODULE\" }"
    PULSE_ALSA_PCM=pipewire
  fi
  cat >"$PULSE_TMP/quorvel-pulse.conf" <<CONF
$types
pcm.!default {
    type asym
    playback.pcm { $playback }
    capture.pcm { $capture }
    hint { show on description "Quorvel test server: spk / mic.monitor" }
}
ctl.!default { type pulse sink "spk" source "mic.monitor" }
CONF
  echo "pulse.sh: ALSA reaches it through the $PULSE_ALSA_PCM plugin"
  cat >"$PULSE_TMP/asound.conf" <<CONF
</usr/share/alsa/alsa.conf>
@hooks.1 { func load files [ "$PULSE_TMP/quorvel-pulse.conf" ] errors false }
CONF
  export ALSA_CONFIG_PATH="$PULSE_TMP/asound.conf"
  if command -v aplay >/dev/null && ! aplay -L 2>/dev/null | grep -q "Quorvel test server"; then
    echo "pulse.sh: ALSA does not see the private default PCM" >&2
    aplay -L >&2 || true
    return 1
  fi

  [ "${PULSE_WARM:-1}" = 0 ] || pulse_warm
}

# Warm-up: a recorder on each monitor for the whole run, and a little silence through each
# sink, so the start-up stall is over before the test begins: it is once both recorders have
# been handed audio (a few periods of it), whenever that is. pulse_start does it unless
# PULSE_WARM=0 (a test of what a fresh server does first), which leaves it to the test.
pulse_warm() {
  pulse_record spk.monitor "$PULSE_TMP/warm-spk.raw"
  pulse_record mic.monitor "$PULSE_TMP/warm-mic.raw"
  head -c 4800 /dev/zero >"$PULSE_TMP/silence.raw"
  paplay -d spk "${PULSE_FORMAT[@]}" "$PULSE_TMP/silence.raw" &
  local a=$!
  paplay -d mic "${PULSE_FORMAT[@]}" "$PULSE_TMP/silence.raw" &
  local b=$!
  wait "$a" "$b" || true
  local m
  for m in spk mic; do
    pulse_wait_for_size "$PULSE_TMP/warm-$m.raw" 3200 ||
      echo "pulse.sh: the recorder on $m.monitor got nothing in 10 s" >&2
  done
}

# pulse_wait_for_size FILE BYTES: waits (at most 10 s) until FILE holds BYTES; status 1 if not.
pulse_wait_for_size() {
  local deadline=$((${EPOCHREALTIME//[.,]/} + 10000000))
  until [ "$(stat -c %s "$1" 2>/dev/null || echo 0)" -ge "$2" ]; do
    [ "${EPOCHREALTIME//[.,]/}" -lt "$deadline" ] || return 1
    sleep 0.05
  done
}

# pulse_play SINK FILE.raw: plays a raw 8 kHz s16le mono file into a sink, in the background.
pulse_play() {
  paplay -d "$1" --latency-msec=20 "${PULSE_FORMAT[@]}" "$2" &
  PULSE_LAST_PID=$!
  PULSE_PIDS+=("$PULSE_LAST_PID")
}

# pulse_record SOURCE OUT.raw: records a source into a raw file, in the background.
pulse_record() {
  parecord -d "$1" --latency-msec=20 "${PULSE_FORMAT[@]}" >"$2" &
  PULSE_LAST_PID=$!
  PULSE_PIDS+=("$PULSE_LAST_PID")
}

pulse_feed_mic() { pulse_play mic "$1"; }
pulse_record_spk() { pulse_record spk.monitor "$1"; }

# pulse_stop_pid PID: stops a player or recorder (a recorder flushes its file first).
pulse_stop_pid() {
  kill "$1" 2>/dev/null || true
  wait "$1" 2>/dev/null || true
}

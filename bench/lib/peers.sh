# The peers that the bench scripts measure Quorvel against, installed from Debian's packages
# when they are missing: GStreamer 1.22's tools and RTP elements, and (with "mediastream")
# mediastreamer2's mediastream. sox and script(1) come along, which every bench uses.
#   bench_peers [mediastream]
bench_peers() {
    local need=() e
    command -v gst-launch-1.0 >/dev/null || need+=(gstreamer1.0-tools)
    for e in alawenc rtppcmapay rtpjitterbuffer udpsrc wavparse; do
        command -v gst-inspect-1.0 >/dev/null && gst-inspect-1.0 "$e" >/dev/null 2>&1 && continue
        need+=(gstreamer1.0-plugins-base gstreamer1.0-plugins-good)
        break
    done
    [ "${1:-}" != mediastream ] || command -v mediastream >/dev/null || need+=(libmediastreamer-tools)
    command -v sox >/dev/null || need+=(sox)
    command -v script >/dev/null || need+=(bsdutils)
    [ ${#need[@]} -gt 0 ] || return 0
    local sudo=""
    [ "$(id -u)" -ne 0 ] && sudo=sudo
    $sudo apt-get -o DPkg::Lock::Timeout=600 update -q
    $sudo env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 install -y -q "${need[@]}"
}

# A GStreamer RTP receiver of A-law on 127.0.0.1:PORT through rtpjitterbuffer (LATENCY ms), its
# audio written to OUT as raw 8 kHz samples at the moment the sink plays them (sync on), gaps
# filled and overlaps dropped by audiorate as an audio sink's ring buffer does, so that
# timeline_rec --steady can lay them out in time. Run it in the background: the subshell
# becomes the receiver, so that $! is the receiver's process id.
#   gst_receiver PORT LATENCY OUT &
gst_receiver() {
    exec gst-launch-1.0 -q udpsrc address=127.0.0.1 port="$1" \
        caps="application/x-rtp,media=audio,clock-rate=8000,encoding-name=PCMA,payload=8" ! \
        rtpjitterbuffer latency="$2" ! rtppcmadepay ! alawdec ! audiorate ! \
        filesink location="$3" sync=true async=false buffer-mode=unbuffered
}

#!/usr/bin/python3
"""A GStreamer 1.22 peer of a call: sends a WAV file as A-law RTP and records what it hears,
from one UDP socket (the port the call's --remote names), for the interoperability tests.

  gst_peer.py --port P --to Q --send IN.wav --record OUT.wav --seconds S
              [--key-file FILE] [--rtcp] [--stats OUT.txt] [--send-log OUT.txt]

--key-file holds the peer's two SDES keys as a call's key file does (send key, then receive
key); SRTP then goes through srtpenc and srtpdec. --rtcp runs the session through rtpbin with
RTCP on the next ports (P+1 to Q+1), and --stats writes what rtpbin learnt of the call's
stream (its sender reports and the report blocks about ours) at the end. With both, rtpbin
asks for its encoder and decoder (request-rtp/rtcp-encoder/decoder): SRTP and SRTCP.
--send-log writes, for each RTP packet the peer sends, its sequence number and the monotonic
time (ms) it reached the UDP sink: on a loaded machine it tells a stall of the peer's own
sender from one of the call's receive side.
"""
import argparse
import base64
import sys
import time

import gi

gi.require_version("Gst", "1.0")
gi.require_version("Gio", "2.0")
from gi.repository import Gio, GLib, Gst  # noqa: E402

SUITES = {
    "AES_CM_128_HMAC_SHA1_80": ("aes-128-icm", "hmac-sha1-80", "hmac-sha1-80"),
    "AES_CM_128_HMAC_SHA1_32": ("aes-128-icm", "hmac-sha1-32", "hmac-sha1-80"),
    "AEAD_AES_128_GCM": ("aes-128-gcm", "null", "null"),
}


def read_keys(path):
    lines = [l.strip() for l in open(path) if l.strip() and not l.startswith("#")]
    keys = []
    for line in lines[:2]:
        suite, param = line.split()[-2:]
        keys.append((suite, base64.b64decode(param[len("inline:"):].split("|")[0])))
    return keys


def bound_socket(port):
    s = Gio.Socket.new(Gio.SocketFamily.IPV4, Gio.SocketType.DATAGRAM, Gio.SocketProtocol.UDP)
    s.bind(Gio.InetSocketAddress.new_from_string("127.0.0.1", port), True)
    return s


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--port", type=int, required=True)
    ap.add_argument("--to", type=int, required=True)
    ap.add_argument("--send", required=True)
    ap.add_argument("--record", required=True)
    ap.add_argument("--seconds", type=float, required=True)
    ap.add_argument("--key-file")
    ap.add_argument("--rtcp", action="store_true")
    ap.add_argument("--stats")
    ap.add_argument("--send-log")
    a = ap.parse_args()
    Gst.init(None)

    keys = read_keys(a.key_file) if a.key_file else None
    pipe = Gst.Pipeline.new("peer")

    def make(factory, **props):
        e = Gst.ElementFactory.make(factory)
        if e is None:
            sys.exit("no GStreamer element " + factory)
        for k, v in props.items():
            e.set_property(k.rstrip("_").replace("_", "-"), v)
        pipe.add(e)
        return e

    def chain(*elements):
        for x, y in zip(elements, elements[1:]):
            if not x.link(y):
                sys.exit("cannot link %s to %s" % (x.get_name(), y.get_name()))

    rtp_socket = bound_socket(a.port)
    caps = "application/x-rtp,media=audio,clock-rate=8000,encoding-name=PCMA,payload=8"
    src = make("udpsrc", socket=rtp_socket, close_socket=False)
    sink = make("udpsink", socket=rtp_socket, close_socket=False, host="127.0.0.1", port=a.to,
                sync=True, async_=False)
    wav = make("filesrc", location=a.send)
    payloader = [make("wavparse"), make("audioconvert"), make("alawenc"),
                 make("rtppcmapay", pt=8, min_ptime=20000000, max_ptime=20000000)]
    depayloader = [make("rtpjitterbuffer", latency=100), make("rtppcmadepay"), make("alawdec"),
                   make("wavenc"), make("filesink", location=a.record)]

    enc = dec = None
    if keys:
        (send_suite, send_key), (recv_suite, recv_key) = keys
        cipher, auth, rtcp_auth = SUITES[send_suite]
        enc = make("srtpenc", key=Gst.Buffer.new_wrapped(send_key), rtp_cipher=cipher,
                   rtp_auth=auth, rtcp_cipher=cipher, rtcp_auth=rtcp_auth)
        dec = make("srtpdec")
        rc, ra, rra = SUITES[recv_suite]

        # srtpdec asks for each new SSRC's key: the call's SSRC is its own choice.
        def on_request_key(_dec, ssrc):
            return Gst.Caps.from_string(
                "application/x-srtp,ssrc=(uint)%d,srtp-key=(buffer)%s,srtp-cipher=%s,"
                "srtp-auth=%s,srtcp-cipher=%s,srtcp-auth=%s" %
                (ssrc, recv_key.hex(), rc, ra, rc, rra))

        dec.connect("request-key", on_request_key)
        src.set_property("caps", Gst.Caps.from_string(caps.replace("x-rtp", "x-srtp")))
    else:
        src.set_property("caps", Gst.Caps.from_string(caps))

    if a.rtcp:
        rtcp_socket = bound_socket(a.port + 1)
        rtpbin = make("rtpbin", latency=100)
        rtcp_src = make("udpsrc", socket=rtcp_socket, close_socket=False,
                        caps=Gst.Caps.from_string("application/x-rtcp"))
        rtcp_sink = make("udpsink", socket=rtcp_socket, close_socket=False, host="127.0.0.1",
                         port=a.to + 1, sync=False, async_=False)
        if keys:
            # One srtpenc and one srtpdec serve both kinds; rtpbin links their pads itself,
            # but looks for srtpenc's source pad before it asks for the sink pad that makes it.
            pipe.remove(enc)
            pipe.remove(dec)

            def encoder(kind):
                def give(_bin, session):
                    name = "%s_sink_%d" % (kind, session)
                    if enc.get_static_pad(name) is None:
                        enc.request_pad_simple(name)
                    return enc
                return give

            rtpbin.connect("request-rtp-encoder", encoder("rtp"))
            rtpbin.connect("request-rtcp-encoder", encoder("rtcp"))
            rtpbin.connect("request-rtp-decoder", lambda _b, _s: dec)
            rtpbin.connect("request-rtcp-decoder", lambda _b, _s: dec)
            rtcp_src.set_property("caps", Gst.Caps.from_string("application/x-srtcp"))
        chain(wav, *payloader)
        payloader[-1].link_pads("src", rtpbin, "send_rtp_sink_0")
        rtpbin.link_pads("send_rtp_src_0", sink, "sink")
        src.link_pads("src", rtpbin, "recv_rtp_sink_0")
        rtcp_src.link_pads("src", rtpbin, "recv_rtcp_sink_0")
        rtpbin.link_pads("send_rtcp_src_0", rtcp_sink, "sink")
        chain(*depayloader[1:])

        def on_pad(_bin, pad):
            if pad.get_name().startswith("recv_rtp_src_0"):
                pad.link(depayloader[1].get_static_pad("sink"))

        rtpbin.connect("pad-added", on_pad)
    elif keys:
        chain(wav, *payloader, enc, sink)
        chain(src, dec, *depayloader)
    else:
        chain(wav, *payloader, sink)
        chain(src, *depayloader)

    sends = []
    if a.send_log:
        # The RTP header is in the clear with SRTP too: its sequence number at bytes 2-3.
        def on_send(_pad, info):
            ok, m = info.get_buffer().map(Gst.MapFlags.READ)
            if ok:
                if m.size >= 4:
                    sends.append((m.data[2] << 8 | m.data[3], time.monotonic()))
                info.get_buffer().unmap(m)
            return Gst.PadProbeReturn.OK

        sink.get_static_pad("sink").add_probe(Gst.PadProbeType.BUFFER, on_send)

    loop = GLib.MainLoop()
    stats = []

    def collect():
        if not a.rtcp:
            return
        session = rtpbin.emit("get-internal-session", 0)
        st = session.get_property("stats")
        for s in st.get_value("source-stats"):
            if s.get_value("internal"):
                continue
            stats.append(s.to_string())

    def finish():
        collect()
        pipe.send_event(Gst.Event.new_eos())
        return False

    def on_message(_bus, msg):
        if msg.type in (Gst.MessageType.EOS, Gst.MessageType.ERROR):
            if msg.type == Gst.MessageType.ERROR:
                print("error:", msg.parse_error(), file=sys.stderr)
            loop.quit()

    bus = pipe.get_bus()
    bus.add_signal_watch()
    bus.connect("message", on_message)
    pipe.set_state(Gst.State.PLAYING)
    print("ready", flush=True)
    GLib.timeout_add(int(a.seconds * 1000), finish)
    GLib.timeout_add(int(a.seconds * 1000) + 3000, loop.quit)  # EOS that never comes
    loop.run()
    pipe.set_state(Gst.State.NULL)
    if a.stats:
        with open(a.stats, "w") as f:
            f.write("\n".join(stats) + "\n")
    if a.send_log:
        with open(a.send_log, "w") as f:
            f.writelines("%d %.1f\n" % (seq, t * 1000) for seq, t in sends)
    return 0


if __name__ == "__main__":
    sys.exit(main())

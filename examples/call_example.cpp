// A small host of the Quorvel control: it creates the control, sets both endpoints, the
// codec and the user name by name through the dispatch interface, starts the link, lets it
// run for a while, prints the link's counters and ends the call.
//
//   call_example LOCAL_IP PORT REMOTE_IP PORT [SECONDS [MIC [SPEAKER]]]
//   e.g. call_example 127.0.0.1 41000 127.0.0.1 41002 5 null wav:heard.wav
//
// MIC and SPEAKER: default, alsa:NAME, wav:PATH or null. The control is found by its ProgID
// when it is registered (quorvel regsvr), otherwise installed beside libquorvel-host.
#include <quorvel/quorvel.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

namespace {

// Stops on the first step that fails, saying which and why.
bool Check(const char* what, const quorvel::Status& status) {
    if (!status.Ok()) std::fprintf(stderr, "%s: %s\n", what, status.message.c_str());
    return status.Ok();
}

}  // namespace

int main(int argc, char** argv) {
    // The control writes its diagnostic lines to standard output itself: a line at a time
    // keeps ours in order with them through a pipe too.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    if (argc < 5) {
        std::fprintf(stderr, "usage: %s LOCAL_IP PORT REMOTE_IP PORT [SECONDS [MIC [SPEAKER]]]\n",
                     argv[0]);
        return 2;
    }
    const int localPort = std::atoi(argv[2]);
    const int remotePort = std::atoi(argv[4]);
    const double seconds = argc > 5 ? std::atof(argv[5]) : 5.0;
    quorvel::Devices devices;
    if (argc > 6) devices.mic = argv[6];
    if (argc > 7) devices.speaker = argv[7];

    // The backends first: sockets, timer, the audio devices, the mixer and the class registry.
    quorvel::Status status;
    std::unique_ptr<quorvel::CPlatform> platform = quorvel::CPlatform::Install(devices, &status);
    if (!Check("audio devices", status)) return 1;

    std::unique_ptr<quorvel::CControl> control = quorvel::CControl::Create({}, &status);
    if (!Check("create the control", status)) return 1;
    std::printf("control from %s%s\n", control->ModulePath().c_str(),
                control->FromRegistry() ? " (registered)" : "");

    // Settings by name; a 16-bit port above 32767 may be given as it is.
    if (!Check("CodecType", control->Put("CodecType", quorvel::codecMuLaw)) ||
        !Check("PackTime", control->Put("PackTime", std::int16_t{60})) ||
        !Check("SetLocalAddress", control->Call("SetLocalAddress", {argv[1], localPort})) ||
        !Check("SetRemoteAddress", control->Call("SetRemoteAddress", {argv[3], remotePort})) ||
        !Check("SetUserName", control->Call("SetUserName", {"example"})))
        return 1;

    // StartAudio is one of the two methods whose result says something; by DISPID here.
    quorvel::CValue started;
    if (!Check("StartAudio", control->Call(quorvel::dispidStartAudio, {}, &started))) return 1;
    if (!started.IsTrue()) {
        std::fprintf(stderr, "StartAudio returned FALSE (its diagnostic lines say why)\n");
        return 1;
    }

    // StartAudio also says TRUE for a link left without its socket (a port in use) or with a
    // codec that carries no audio: the counters tell.
    QuorvelLinkCounters counters{};
    counters.size = sizeof counters;
    if (!Check("counters", control->ReadCounters(&counters))) return 1;
    if (!counters.socketOpen || !counters.codecSupported) {
        std::fprintf(stderr, "the link cannot carry audio: %s\n",
                     !counters.socketOpen ? "it has no socket (see the lines above)"
                                          : "codec not supported");
        control->Call("EndAudio");
        return 1;
    }

    // The control's messages (meters, volume notifications) arrive on this thread.
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < end) {
        platform->PumpMessages();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }

    control->Call("EndAudio");
    if (!Check("counters", control->ReadCounters(&counters))) return 1;
    std::printf("sent %u (failed %u), received %u, played %u\n", counters.packetsSent,
                counters.sendFailures, counters.packetsReceived, counters.packetsPlayed);
    std::printf("rejected: header %u, payload type %u, empty %u, codec %u, sender %u\n",
                counters.rejectedHeader, counters.rejectedPayloadType, counters.rejectedEmpty,
                counters.rejectedCodec, counters.rejectedSender);
    std::printf("dropped: no playout buffer %u, oversize %u\n", counters.droppedNoBuffer,
                counters.droppedOversize);
    return 0;  // the control goes first, then the platform
}

// quorvel devices: what --mic and --speaker can name, and the mixer elements the volume lines
// can use, as the backends see them on this machine.
#include <cstdio>
#include <string>

#include "hosts/cli/commands.h"
#include "hosts/common/printable.h"
#include "platform/select.h"

namespace qv::cli {
namespace {

void Row(const std::string& dev, const std::string& what) {
    std::printf("  %-28s %s\n", dev.c_str(), what.c_str());
}

void Direction(bool capture, const std::vector<AudioDeviceInfo>& alsa) {
    std::printf("%s (%s DEV):\n", capture ? "Capture devices" : "Playback devices",
                capture ? "--mic" : "--speaker");
    std::string defaultWhat = "the ALSA default device (the desktop's sound server)";
    for (const AudioDeviceInfo& d : alsa)
        if (d.name == "default" && !d.description.empty()) defaultWhat = d.description;
    Row("default", defaultWhat);
    for (const AudioDeviceInfo& d : alsa)
        if (d.name != "default" && (capture ? d.capture : d.playback))
            Row("alsa:" + d.name, d.description);
    Row("wav:PATH", capture ? "an 8 kHz 16-bit mono WAV file, read in real time"
                            : "an 8 kHz 16-bit mono WAV file, written in real time");
    Row("null", capture ? "silence, in real time" : "nothing, in real time");
}

}  // namespace

int RunDevices(int argc, char** argv) {
    if (argc > 1) {
        const std::string a = argv[1];
        if (a == "--help" || a == "-h") {
            std::puts(
                "usage: quorvel devices\n  lists what --mic and --speaker can name, and the "
                "default control device's mixer elements");
            return 0;
        }
        std::fprintf(stderr, "quorvel devices: unexpected argument '%s'\n",
                     host::Printable(a).c_str());
        return 2;
    }
    const std::vector<AudioDeviceInfo> alsa = ListAlsaDevices();
    Direction(true, alsa);
    std::puts("");
    Direction(false, alsa);
    std::puts("");
    std::puts("Mixer elements of the ALSA control device 'default' (the microphone line uses Mic,");
    std::puts("else Capture; the speaker line PCM, else Master; WAV and null devices get a");
    std::puts("software mixer):");
    std::string error;
    const std::vector<MixerElementInfo> elements = ListAlsaMixerElements("default", &error);
    if (elements.empty()) Row("(none)", error.empty() ? "no elements" : "cannot open it: " + error);
    for (const MixerElementInfo& e : elements) {
        std::string what = e.playbackVolume && e.captureVolume ? "playback and capture volume"
                           : e.playbackVolume                  ? "playback volume"
                           : e.captureVolume                   ? "capture volume"
                                                               : "no volume";
        Row(e.name, what);
    }
    return 0;
}

}  // namespace qv::cli

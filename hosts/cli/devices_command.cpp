// quorvel devices: what --mic and --speaker can name, and the mixer elements the volume lines
// can use, as the backends see them on this machine.
#include <cstdio>
#include <string>

#include "hosts/cli/commands.h"
#include "hosts/common/printable.h"
#include "platform/select.h"

namespace qv::cli {
namespace {

// Prints the device report in a fixed order: capture devices, playback devices, then mixer
// elements. The arguments are read before any device is queried, so a bad one ends the run with no
// table printed. The default device kind and the device list are fetched once and handed to both
// direction tables, which therefore describe the same moment.
void Row(const std::string& dev, const std::string& what) {
    // The width is a minimum: a 40-character name prints whole and only pushes its description to
    // the right.
    std::printf("  %-28s %s\n", dev.c_str(), what.c_str());
}

// Every kind but the two desktop servers gets the ALSA text. A new server kind needs a case here
// and a place in the test before the volume note in RunDevices.
std::string DefaultText(bool capture, DeviceSpec::Kind server) {
    switch (server) {
        case DeviceSpec::Kind::PipeWire:
        case DeviceSpec::Kind::Pulse:
            return std::string("the desktop's ") + (capture ? "input" : "output") + " on " +
                   DeviceKindName(server) + " (its default " + (capture ? "source" : "sink") + ")";
        default:
            return "ALSA's default device (no PipeWire or PulseAudio server answers)";
    }
}

void Direction(bool capture, bool all, DeviceSpec::Kind server,
               const std::vector<AudioDeviceInfo>& devices) {
    std::printf("%s (%s DEV):\n", capture ? "Capture devices" : "Playback devices",
                capture ? "--mic" : "--speaker");
    Row("default", DefaultText(capture, server));
    // Each pass tests only its own direction's flag, so a device that does both is listed in both
    // tables.
    for (const AudioDeviceInfo& d : devices)
        if ((capture ? d.capture : d.playback) && (all || !d.hidden))
            Row(d.name, d.description.empty() ? "(no description)" : d.description);
    Row("wav:PATH", capture ? "an 8 kHz 16-bit mono WAV file, read in real time"
                            : "an 8 kHz 16-bit mono WAV file, written in real time");
    Row("null", capture ? "silence, in real time" : "nothing, in real time");
}

}  // namespace

int RunDevices(int argc, char** argv) {
    bool all = false;
    // Arguments act in order: "--all --help" prints the usage and returns 0, but "x --help" stops
    // at x and returns 2.
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--help" || a == "-h") {
            std::puts(
                "usage: quorvel devices [--all]\n  lists what --mic and --speaker can name (the "
                "sound server's sinks and sources,\n  then ALSA's devices) and the default "
                "control device's mixer elements;\n  --all also lists ALSA's converter and "
                "routing plugins and the servers' monitors");
            return 0;
        }
        if (a == "--all") {
            all = true;
            continue;
        }
        std::fprintf(stderr, "quorvel devices: unexpected argument '%s'\n",
                     host::Printable(a).c_str());
        return 2;
    }
    const DeviceSpec::Kind server = DefaultDeviceKind();
    const std::vector<AudioDeviceInfo> devices = ListAudioDevices();
    Direction(true, all, server, devices);
    std::puts("");
    Direction(false, all, server, devices);
    std::puts("");
    if (server == DeviceSpec::Kind::PipeWire || server == DeviceSpec::Kind::Pulse)
        std::printf(
            "On %s (default, pipewire:, pulse:) the volume lines set the call's own stream\n"
            "volumes; the desktop's sink and source volumes are left alone.\n\n",
            DeviceKindName(server));
    std::puts("Mixer elements of the ALSA control device 'default' (alsa: devices; the microphone");
    std::puts(
        "line uses Mic, else Capture; the speaker line PCM, else Master; WAV and null devices");
    std::puts("get a software mixer):");
    std::string error;
    const std::vector<MixerElementInfo> elements = ListAlsaMixerElements("default", &error);
    // An empty list has two readings, told apart by the error text: no elements, or a control
    // device that did not open. Neither changes the exit status, since the device tables are
    // already printed.
    if (elements.empty()) Row("(none)", error.empty() ? "no elements" : "cannot open it: " + error);
    for (const MixerElementInfo& e : elements) {
        // The test for both volumes must come first, or an element with both would be shown as
        // playback only.
        std::string what = e.playbackVolume && e.captureVolume ? "playback and capture volume"
                           : e.playbackVolume                  ? "playback volume"
                           : e.captureVolume                   ? "capture volume"
                                                               : "no volume";
        Row(e.name, what);
    }
    return 0;
}

}  // namespace qv::cli

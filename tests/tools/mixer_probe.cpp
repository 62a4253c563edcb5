// mixer_probe: a control on the real backends, for the mixer integration test and for trying
// a sound card's mixer by hand. Runs its steps in order, printing one line per result:
//
//   mixer_probe [--mic DEV] [--speaker DEV] STEP...
//     lines      the mixer table: devices, destinations, sources and VOLUME controls
//     start      StartAudio; prints "mic VALUE/MAX spk VALUE/MAX" from the volume lines
//     mic:P      SetMicVolume(P); prints "mic VALUE/MAX"
//     spk:P      SetSpkVolume(P); prints "spk VALUE/MAX"
//     watch:S    for S seconds pumps messages and prints "notice mic|spk VALUE" for each
//                change notice that reaches a line (another program moving a volume)
//     end        EndAudio
//
// DEV is default, alsa:NAME, wav:PATH or null. Exit status 1 when a step fails.
#include <unistd.h>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "control/quorvel_ctrl.h"
#include "platform/mixer.h"
#include "platform/select.h"
#include "volume/volume_line.h"

using namespace qv;

namespace {

// A null line and a line without a volume control both print "none", so a step can pass whatever
// pointer the control holds, even when no start step came before it.
void PrintLine(const char* what, const CMixerVolumeLine* line) {
    if (!line || !line->HasVolumeControl()) {
        std::printf("%s none\n", what);
        return;
    }
    std::printf("%s %d/%d\n", what, line->GetValue(), line->GetMaxValue());
}

// Change sink that the watch step installs on both lines. The user value is the tag given to
// SetChangeSink there, 1 for the microphone line and 2 for the speaker line, and it is the only
// way to tell them apart here.
void Notice(std::uint32_t value, std::uint32_t user) {
    std::printf("notice %s %u\n", user == 1 ? "mic" : "spk", value);
    std::fflush(stdout);
}

// Names just the line types this probe cares about; a line of another type still gets its row in
// the table, marked "other".
const char* TypeName(DWORD t) {
    switch (t) {
        case MIXERLINE_COMPONENTTYPE_DST_SPEAKERS:
            return "DST_SPEAKERS";
        case MIXERLINE_COMPONENTTYPE_DST_WAVEIN:
            return "DST_WAVEIN";
        case MIXERLINE_COMPONENTTYPE_SRC_MICROPHONE:
            return "SRC_MICROPHONE";
        case MIXERLINE_COMPONENTTYPE_SRC_WAVEOUT:
            return "SRC_WAVEOUT";
        case MIXERLINE_COMPONENTTYPE_SRC_LINE:
            return "SRC_LINE";
        default:
            return "other";
    }
}

// Works in two calls: the first finds the line's volume control by type and gives its ID and
// bounds, the second reads the current value through that ID. The line must come from
// mixerGetLineInfoA on the same handle, since its dwLineID and channel count drive both calls.
void PrintVolume(HMIXER h, const MIXERLINEA& line) {
    MIXERCONTROLA c{};
    MIXERLINECONTROLSA lc{};
    lc.cbStruct = sizeof lc;
    lc.dwLineID = line.dwLineID;
    lc.dwControlType = MIXERCONTROL_CONTROLTYPE_VOLUME;
    // Room for one control is enough, because ONEBYTYPE asks for a single control of the type set
    // above.
    lc.cControls = 1;
    lc.cbmxctrl = sizeof c;
    lc.pamxctrl = &c;
    if (mixerGetLineControlsA(reinterpret_cast<HMIXEROBJ>(h), &lc,
                              MIXER_OBJECTF_HMIXER | MIXER_GETLINECONTROLSF_ONEBYTYPE) != 0) {
        std::printf("      no volume\n");
        return;
    }
    DWORD values[8] = {};
    MIXERCONTROLDETAILS d{};
    d.cbStruct = sizeof d;
    d.dwControlID = c.dwControlID;
    // One DWORD is filled per channel, so the count must not pass the 8 slots of values. A line
    // with more channels is asked as one channel, which the mixer API takes as a uniform value for
    // them all. Only the first value is printed.
    d.cChannels = line.cChannels <= 8 ? line.cChannels : 1;
    d.cbDetails = 4;
    d.paDetails = values;
    mixerGetControlDetailsA(reinterpret_cast<HMIXEROBJ>(h), &d, MIXER_OBJECTF_HMIXER);
    std::printf("      volume %u: %u..%u, value %u\n", c.dwControlID, c.Bounds.dwMinimum,
                c.Bounds.dwMaximum, values[0]);
}

void PrintLines() {
    const UINT n = mixerGetNumDevs();
    std::printf("mixers %u\n", n);
    for (UINT id = 0; id < n; ++id) {
        HMIXER h = nullptr;
        // A mixer that does not open is skipped, and the later ones are still listed.
        if (mixerOpen(&h, id, 0, 0, 0) != 0) continue;
        // No destination count is fetched: the index rises until mixerGetLineInfoA refuses it,
        // which ends this mixer's list.
        for (DWORD d = 0;; ++d) {
            MIXERLINEA dest{};
            dest.cbStruct = sizeof dest;
            dest.dwDestination = d;
            if (mixerGetLineInfoA(reinterpret_cast<HMIXEROBJ>(h), &dest,
                                  MIXER_OBJECTF_HMIXER | MIXER_GETLINEINFOF_DESTINATION) != 0)
                break;
            std::printf("  mixer %u destination %u %s \"%s\" %uch\n", id, d,
                        TypeName(dest.dwComponentType), dest.szName, dest.cChannels);
            PrintVolume(h, dest);
            for (DWORD s = 0; s < dest.cConnections; ++s) {
                MIXERLINEA src{};
                src.cbStruct = sizeof src;
                src.dwDestination = d;
                src.dwSource = s;
                if (mixerGetLineInfoA(reinterpret_cast<HMIXEROBJ>(h), &src,
                                      MIXER_OBJECTF_HMIXER | MIXER_GETLINEINFOF_SOURCE) != 0)
                    break;
                std::printf("    source %u %s \"%s\" %uch\n", s, TypeName(src.dwComponentType),
                            src.szName, src.cChannels);
                PrintVolume(h, src);
            }
        }
        mixerClose(h);
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    BackendChoice choice;
    int i = 1;
    // Options come in pairs, and i is left at the first step. With "--mic null start", i goes from
    // 1 to 3 and argv[3] is "start".
    for (; i + 1 < argc && argv[i][0] == '-'; i += 2) {
        std::string error;
        DeviceSpec* spec = std::strcmp(argv[i], "--mic") == 0       ? &choice.mic
                           : std::strcmp(argv[i], "--speaker") == 0 ? &choice.speaker
                                                                    : nullptr;
        if (!spec || !ParseDeviceSpec(argv[i + 1], spec, &error)) {
            std::fprintf(stderr, "mixer_probe: bad option %s %s %s\n", argv[i], argv[i + 1],
                         error.c_str());
            return 2;
        }
    }
    std::string error;
    // The result is kept in a local of main so that it outlives the control, which is made in the
    // inner block and destroyed at its end.
    auto backends = InstallRealBackends(choice, &error);
    if (!backends) {
        std::fprintf(stderr, "mixer_probe: %s\n", error.c_str());
        return 1;
    }
    int status = 0;
    {
        CQuorvelCtrl control;
        control.CreateControlWindow(nullptr, RECT{0, 0, 200, 100});
        // Gives an even local port from 20000 to 59998, with the odd one above it as remote.
        // Process 12345 gets 20000 + 24690 = 44690 and 44691, so probes running side by side
        // rarely share a pair.
        const int port = 20000 + static_cast<int>(getpid() % 20000) * 2;
        control.SetLocalAddress("127.0.0.1", static_cast<SHORT>(port));
        control.SetRemoteAddress("127.0.0.1", static_cast<SHORT>(port + 1));
        for (; i < argc; ++i) {
            const std::string step = argv[i];
            if (step == "lines") {
                PrintLines();
            } else if (step == "start") {
                if (!control.StartAudio()) {
                    std::printf("start failed\n");
                    // A failed start does not stop the run; the lines are still printed and later
                    // steps still go ahead.
                    status = 1;
                }
                PrintLine("mic", control.m_pMicLine.get());
                PrintLine("spk", control.m_pSpeakerLine.get());
            } else if (step.rfind("mic:", 0) == 0) {
                control.SetMicVolume(static_cast<SHORT>(std::stoi(step.substr(4))));
                PrintLine("mic", control.m_pMicLine.get());
            } else if (step.rfind("spk:", 0) == 0) {
                control.SetSpkVolume(static_cast<SHORT>(std::stoi(step.substr(4))));
                PrintLine("spk", control.m_pSpeakerLine.get());
            } else if (step.rfind("watch:", 0) == 0) {
                // Lines may be missing before a start step, and the watch then just waits out its
                // time. The sinks are not removed afterwards.
                if (control.m_pMicLine) control.m_pMicLine->SetChangeSink(&Notice, 1);
                if (control.m_pSpeakerLine) control.m_pSpeakerLine->SetChangeSink(&Notice, 2);
                std::printf("watching\n");
                // Fractions of a second work: watch:0.5 gives 500 ms. The steady clock keeps the
                // length right if the system time is changed meanwhile.
                const auto until =
                    std::chrono::steady_clock::now() +
                    std::chrono::milliseconds(static_cast<int>(std::stod(step.substr(6)) * 1000));
                while (std::chrono::steady_clock::now() < until) {
                    PumpMessages();
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
                }
            } else if (step == "end") {
                control.EndAudio();
                std::printf("ended\n");
            } else {
                std::fprintf(stderr, "mixer_probe: unknown step %s\n", step.c_str());
                // Overrides a 1 left by a failed start, and the remaining steps are dropped.
                status = 2;
                break;
            }
        }
        // Reached after an unknown step too, so audio is ended while the control still exists.
        // After an end step this is a second call.
        control.EndAudio();
    }
    return status;
}

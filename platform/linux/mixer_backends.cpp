// The process's mixer: one table of mixer devices for the wave-in and wave-out directions.
// A direction played through a WAV file or the null device gets the software mixer; one on
// ALSA gets the simple mixer of its control device (the default one, or the card of a named
// PCM). Both directions on the same control device share one mixer, as on a sound card.
#include <cstdio>

#include "platform/linux/mixer_devices.h"
#include "platform/select.h"

namespace qv {

namespace {
bool IsSoft(const DeviceSpec& spec) {
    return spec.kind == DeviceSpec::Kind::Wav || spec.kind == DeviceSpec::Kind::Null;
}
std::string ControlNameOf(const DeviceSpec& spec) {
    return spec.kind == DeviceSpec::Kind::Alsa ? mixerdev::AlsaControlNameFor(spec.name)
                                               : std::string("default");
}
}  // namespace

std::unique_ptr<IMixer> MakeMixer(const DeviceSpec& mic, const DeviceSpec& speaker) {
    auto table = std::make_unique<CMixerTable>();
    int captureMixer = -1, playbackMixer = -1;
    const bool softMic = IsSoft(mic), softSpeaker = IsSoft(speaker);
    if (softMic || softSpeaker) {
        const int id =
            static_cast<int>(table->AddDevice(mixerdev::MakeSoftDevice(softMic, softSpeaker)));
        if (softMic) captureMixer = id;
        if (softSpeaker) playbackMixer = id;
    }
    std::string micCtl, speakerCtl;
    if (!softMic) micCtl = ControlNameOf(mic);
    if (!softSpeaker) speakerCtl = ControlNameOf(speaker);
    auto addAlsa = [&](const std::string& ctl) -> int {
        CMixerTable::Device d;
        std::string error;
        if (!mixerdev::MakeAlsaDevice(ctl, &d, &error)) {
            // No mixer for this direction: the volume lines report it when a link starts.
            std::fprintf(stderr, "quorvel: no mixer for ALSA control '%s' (%s)\n", ctl.c_str(),
                         error.c_str());
            return -1;
        }
        return static_cast<int>(table->AddDevice(std::move(d)));
    };
    if (!micCtl.empty()) captureMixer = addAlsa(micCtl);
    if (!speakerCtl.empty())
        playbackMixer =
            speakerCtl == micCtl && captureMixer >= 0 ? captureMixer : addAlsa(speakerCtl);
    table->SetWaveMixers(captureMixer, playbackMixer);
    return table;
}

}  // namespace qv

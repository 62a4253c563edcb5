// Every choice of a Linux backend, in one place: the families with one backend each, and the
// table of audio device kinds, each with how its streams are made and which mixer serves it.
// A host's device options name a row; everything else follows from the row.
#include "platform/select.h"

#include <atomic>
#include <cstdio>

#include "platform/linux/mixer_devices.h"
#include "platform/linux/wave_backend.h"
#include "platform/mixer.h"
#include "platform/registry.h"

namespace qv {

namespace {

using Kind = DeviceSpec::Kind;

// Makes (after checking up front what can be checked, so that a host refuses a bad option
// before any call starts) the maker of one direction's streams.
using StreamChoice = bool (*)(bool capture, const DeviceSpec& spec, wavedev::StreamMaker* out,
                              std::string* error);

enum class MixerKind { Alsa, Soft };

struct DeviceBackend {
    Kind kind;
    const char* prefix;  // the option's text: the whole of it, or before the name
    bool named;          // the option carries a name after the prefix
    StreamChoice streams;
    MixerKind mixer;
};

const char* Role(bool capture) {
    return capture ? "microphone" : "speaker";
}

bool AlsaStreams(bool capture, const DeviceSpec& spec, wavedev::StreamMaker* out,
                 std::string* error) {
    if (!wavedev::AlsaAvailable()) {
        if (error) *error = std::string(Role(capture)) + ": this build has no ALSA support";
        return false;
    }
    const std::string name = spec.kind == Kind::Default ? "default" : spec.name;
    const std::string why = wavedev::CheckAlsaDevice(capture, name);
    if (!why.empty()) {
        const std::string option = capture ? "--mic" : "--speaker";
        if (error)
            *error = std::string(Role(capture)) + ": " + why + "; use " + option + " null, " +
                     option +
                     " wav:PATH, or start a sound server (PipeWire or "
                     "PulseAudio); `quorvel devices` lists the devices";
        return false;
    }
    *out = [capture, name] { return wavedev::MakeAlsaIo(capture, name); };
    return true;
}

bool WavStreams(bool capture, const DeviceSpec& spec, wavedev::StreamMaker* out,
                std::string* error) {
    const std::string why = capture ? wavedev::CheckWavCaptureFile(spec.name)
                                    : wavedev::CheckWavPlaybackPath(spec.name);
    if (!why.empty()) {
        if (error) *error = std::string(Role(capture)) + ": " + why;
        return false;
    }
    const std::string path = spec.name;
    if (capture) {
        *out = [path] { return wavedev::MakeWavCaptureIo(path); };
    } else {
        auto busy = std::make_shared<std::atomic<bool>>(false);
        *out = [path, busy] { return wavedev::MakeWavPlaybackIo(path, busy); };
    }
    return true;
}

bool NullStreams(bool capture, const DeviceSpec&, wavedev::StreamMaker* out, std::string*) {
    *out = [capture] { return wavedev::MakeNullIo(capture); };
    return true;
}

// The device kinds, in the order the usage text names them.
const DeviceBackend kDeviceBackends[] = {
    {Kind::Default, "default", false, &AlsaStreams, MixerKind::Alsa},
    {Kind::Alsa, "alsa:", true, &AlsaStreams, MixerKind::Alsa},
    {Kind::Wav, "wav:", true, &WavStreams, MixerKind::Soft},
    {Kind::Null, "null", false, &NullStreams, MixerKind::Soft},
};

const DeviceBackend* Find(Kind kind) {
    for (const DeviceBackend& b : kDeviceBackends)
        if (b.kind == kind) return &b;
    return nullptr;
}

bool Streams(bool capture, const DeviceSpec& spec, wavedev::StreamMaker* out, std::string* error) {
    const DeviceBackend* b = Find(spec.kind);
    if (!b) {
        if (error) *error = std::string(Role(capture)) + ": unknown device kind";
        return false;
    }
    return b->streams(capture, spec, out, error);
}

bool SoftMixed(const DeviceSpec& spec) {
    const DeviceBackend* b = Find(spec.kind);
    return b && b->mixer == MixerKind::Soft;
}

std::string ControlNameOf(const DeviceSpec& spec) {
    return spec.kind == Kind::Alsa ? mixerdev::AlsaControlNameFor(spec.name)
                                   : std::string("default");
}

}  // namespace

bool ParseDeviceSpec(const std::string& text, DeviceSpec* out, std::string* error) {
    for (const DeviceBackend& b : kDeviceBackends) {
        const std::string prefix = b.prefix;
        const bool match =
            b.named ? text.size() > prefix.size() && text.rfind(prefix, 0) == 0 : text == prefix;
        if (!match) continue;
        DeviceSpec spec;
        spec.kind = b.kind;
        if (b.named) spec.name = text.substr(prefix.size());
        *out = spec;
        return true;
    }
    if (error) *error = "unknown device '" + text + "' (use default, alsa:NAME, wav:PATH or null)";
    return false;
}

std::unique_ptr<IWaveDevices> MakeWaveDevices(const DeviceSpec& mic, const DeviceSpec& speaker,
                                              std::string* error) {
    try {
        wavedev::StreamMaker capture, playout;
        if (!Streams(true, mic, &capture, error)) return nullptr;
        if (!Streams(false, speaker, &playout, error)) return nullptr;
        return wavedev::MakeStreamWaveDevices(std::move(capture), std::move(playout));
    } catch (...) {
        if (error) *error = "out of memory";
        return nullptr;
    }
}

// The process's mixer: one table of mixer devices for the wave-in and wave-out directions.
// A direction on a software-mixed device gets the software mixer; one on ALSA gets the simple
// mixer of its control device (the default one, or the card of a named PCM). Both directions
// on the same control device share one mixer, as on a sound card.
std::unique_ptr<IMixer> MakeMixer(const DeviceSpec& mic, const DeviceSpec& speaker) {
    auto table = std::make_unique<CMixerTable>();
    int captureMixer = -1, playbackMixer = -1;
    const bool softMic = SoftMixed(mic), softSpeaker = SoftMixed(speaker);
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

CRealBackends::~CRealBackends() {
    CurrentPlatform() = m_saved;
}

// The families: sockets, the socket wait, the timer and the registry have one Linux backend each;
// the wave devices and the mixer follow the device table above.
std::unique_ptr<CRealBackends> InstallRealBackends(const BackendChoice& choice,
                                                   std::string* error) {
    std::unique_ptr<CRealBackends> b(new CRealBackends());
    b->m_sockets = MakePosixSockets();
    b->m_timer = MakeThreadTimer();
    b->m_socketWait = MakePollSocketWait();
    b->m_wave = MakeWaveDevices(choice.mic, choice.speaker, error);
    if (!b->m_wave) return nullptr;
    b->m_mixer = MakeMixer(choice.mic, choice.speaker);
    b->m_registry = MakeFileRegistry();
    b->m_platform.sockets = b->m_sockets.get();
    b->m_platform.timer = b->m_timer.get();
    b->m_platform.socketWait = b->m_socketWait.get();
    b->m_platform.wave = b->m_wave.get();
    b->m_platform.mixer = b->m_mixer.get();
    b->m_platform.registry = b->m_registry.get();
    b->m_saved = CurrentPlatform();
    CurrentPlatform() = b->m_platform;
    return b;
}

}  // namespace qv

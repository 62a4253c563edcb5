// Every choice of a Linux backend, in one place: the families with one backend each, and the
// table of audio device kinds, each with how its streams are made and which mixer serves it.
// A host's device options name a row; everything else follows from the row.
#include "platform/select.h"

#include <atomic>
#include <cstdio>

#include "platform/linux/mixer_devices.h"
#include "platform/linux/server_stream.h"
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

// Alsa: the simple mixer of the device's control device; Soft: the software mixer; Stream:
// the call's own stream volumes on a sound server.
enum class MixerKind { Alsa, Soft, Stream };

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

// A sound server's streams: checked up front (the server answers, the device is there).
bool ServerStreams(const wavedev::ServerBackend* server, const char* name, bool capture,
                   const DeviceSpec& spec, wavedev::StreamMaker* out, std::string* error) {
    const std::string why = server ? server->check(capture, spec.name)
                                   : std::string("this build has no ") + name + " support";
    if (!why.empty()) {
        if (error)
            *error =
                std::string(Role(capture)) + ": " + why + "; `quorvel devices` lists the devices";
        return false;
    }
    const std::string device = spec.name;
    const auto make = server->make;
    *out = [make, capture, device] { return make(capture, device); };
    return true;
}

bool PipeWireStreams(bool capture, const DeviceSpec& spec, wavedev::StreamMaker* out,
                     std::string* error) {
    return ServerStreams(wavedev::PipeWireBackend(), "PipeWire", capture, spec, out, error);
}

bool PulseStreams(bool capture, const DeviceSpec& spec, wavedev::StreamMaker* out,
                  std::string* error) {
    return ServerStreams(wavedev::PulseBackend(), "PulseAudio", capture, spec, out, error);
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

// The device kinds, in the order the usage text names them. `default` is resolved to one of
// the others (DefaultDeviceKind) before its row is used.
const DeviceBackend kDeviceBackends[] = {
    {Kind::Default, "default", false, &AlsaStreams, MixerKind::Alsa},
    {Kind::PipeWire, "pipewire:", true, &PipeWireStreams, MixerKind::Stream},
    {Kind::PipeWire, "pipewire", false, &PipeWireStreams, MixerKind::Stream},
    {Kind::Pulse, "pulse:", true, &PulseStreams, MixerKind::Stream},
    {Kind::Pulse, "pulse", false, &PulseStreams, MixerKind::Stream},
    {Kind::Alsa, "alsa:", true, &AlsaStreams, MixerKind::Alsa},
    {Kind::Wav, "wav:", true, &WavStreams, MixerKind::Soft},
    {Kind::Null, "null", false, &NullStreams, MixerKind::Soft},
};

const DeviceBackend* Find(Kind kind) {
    for (const DeviceBackend& b : kDeviceBackends)
        if (b.kind == kind) return &b;
    return nullptr;
}

// `default` as what it reaches here.
DeviceSpec Resolved(const DeviceSpec& spec) {
    if (spec.kind != Kind::Default) return spec;
    DeviceSpec r;
    r.kind = DefaultDeviceKind();
    if (r.kind == Kind::Alsa) r.name = "default";
    return r;
}

bool Streams(bool capture, const DeviceSpec& asked, wavedev::StreamMaker* out, std::string* error) {
    const DeviceSpec spec = Resolved(asked);
    const DeviceBackend* b = Find(spec.kind);
    if (!b) {
        if (error) *error = std::string(Role(capture)) + ": unknown device kind";
        return false;
    }
    if (b->streams(capture, spec, out, error)) return true;
    if (asked.kind == Kind::Default && error)
        *error += " (no PipeWire or PulseAudio server answers, so `default` is ALSA's)";
    return false;
}

MixerKind MixerOf(const DeviceSpec& spec) {
    const DeviceBackend* b = Find(Resolved(spec).kind);
    return b ? b->mixer : MixerKind::Soft;
}

std::string ControlNameOf(const DeviceSpec& asked) {
    const DeviceSpec spec = Resolved(asked);
    return spec.kind == Kind::Alsa ? mixerdev::AlsaControlNameFor(spec.name)
                                   : std::string("default");
}

// ALSA's converter and routing plugins: each stands in front of another PCM.
const char* const kAlsaPluginPrefixes[] = {"lavrate", "samplerate", "speexrate", "jack",
                                           "oss",     "upmix",      "vdownmix",  "usbstream",
                                           "speex",   "a52",        "dcaenc",    "vdpau"};

}  // namespace

DeviceSpec::Kind DefaultDeviceKind() {
    static const Kind kind = [] {
        const wavedev::ServerBackend* pipewire = wavedev::PipeWireBackend();
        if (pipewire && pipewire->answers()) return Kind::PipeWire;
        const wavedev::ServerBackend* pulse = wavedev::PulseBackend();
        if (pulse && pulse->answers()) return Kind::Pulse;
        return Kind::Alsa;
    }();
    return kind;
}

const char* DeviceKindName(Kind kind) {
    switch (kind) {
        case Kind::PipeWire:
            return "PipeWire";
        case Kind::Pulse:
            return "PulseAudio";
        case Kind::Alsa:
            return "ALSA";
        case Kind::Wav:
            return "WAV file";
        case Kind::Null:
            return "null";
        case Kind::Default:
            break;
    }
    return "default";
}

bool IsAlsaPluginPcm(const std::string& name) {
    for (const char* p : kAlsaPluginPrefixes) {
        const std::string prefix = p;
        if (name.rfind(prefix, 0) == 0 &&
            (name.size() == prefix.size() || name[prefix.size()] == ':' ||
             name[prefix.size()] == '_' || name[prefix.size()] == '-'))
            return true;
    }
    return false;
}

std::vector<AudioDeviceInfo> ListAudioDevices() {
    std::vector<AudioDeviceInfo> out;
    const Kind server = DefaultDeviceKind();
    if (server != Kind::Alsa) {
        std::string error;
        const wavedev::ServerBackend* b =
            server == Kind::PipeWire ? wavedev::PipeWireBackend() : wavedev::PulseBackend();
        const std::string prefix = server == Kind::PipeWire ? "pipewire:" : "pulse:";
        for (const wavedev::ServerDeviceInfo& d : b->list(&error))
            out.push_back({prefix + d.name, d.description, d.capture, d.playback, d.monitor});
    }
    for (AudioDeviceInfo d : ListAlsaDevices()) {
        d.hidden = IsAlsaPluginPcm(d.name);
        d.name = "alsa:" + d.name;
        out.push_back(d);
    }
    return out;
}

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
    if (error)
        *error = "unknown device '" + text +
                 "' (use default, pipewire:NODE, pulse:NAME, alsa:NAME, wav:PATH or null)";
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
// A direction on a software-mixed device gets the software mixer; one on a sound server the
// call's own stream volumes; one on ALSA gets the simple mixer of its control device (the default
// one, or the card of a named PCM). Both directions on the same control device share one mixer, as
// on a sound card.
std::unique_ptr<IMixer> MakeMixer(const DeviceSpec& mic, const DeviceSpec& speaker) {
    auto table = std::make_unique<CMixerTable>();
    int captureMixer = -1, playbackMixer = -1;
    const MixerKind micMixer = MixerOf(mic), speakerMixer = MixerOf(speaker);
    const bool softMic = micMixer == MixerKind::Soft, softSpeaker = speakerMixer == MixerKind::Soft;
    if (softMic || softSpeaker) {
        const int id =
            static_cast<int>(table->AddDevice(mixerdev::MakeSoftDevice(softMic, softSpeaker)));
        if (softMic) captureMixer = id;
        if (softSpeaker) playbackMixer = id;
    }
    const bool streamMic = micMixer == MixerKind::Stream,
               streamSpeaker = speakerMixer == MixerKind::Stream;
    if (streamMic || streamSpeaker) {
        const int id = static_cast<int>(table->AddDevice(
            serverdev::MakeStreamVolumeDevice(streamMic, streamSpeaker, "Sound Server Streams")));
        if (streamMic) captureMixer = id;
        if (streamSpeaker) playbackMixer = id;
    }
    std::string micCtl, speakerCtl;
    if (micMixer == MixerKind::Alsa) micCtl = ControlNameOf(mic);
    if (speakerMixer == MixerKind::Alsa) speakerCtl = ControlNameOf(speaker);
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

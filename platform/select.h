// Backend selection for hosts: the one place that decides which real backend serves each
// family. Tests never come here; they install fakes with ScopedPlatform.
#pragma once
#include <memory>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace qv {

// A host's audio device option: "default" (the desktop's sound server), "pipewire[:NODE]",
// "pulse[:NAME]", "alsa:NAME", "wav:PATH" or "null".
struct DeviceSpec {
    enum class Kind { Default, PipeWire, Pulse, Alsa, Wav, Null };
    Kind kind = Kind::Default;
    std::string name;  // server device, ALSA PCM name or WAV path ("": the server's default)
};
bool ParseDeviceSpec(const std::string& text, DeviceSpec* out, std::string* error);

// What a host can offer for DEV: ALSA's PCMs (pass "alsa:" + name; "default" is the
// system's default device) and the mixer elements of a control device.
struct AudioDeviceInfo {
    std::string name;
    std::string description;  // one line
    bool capture = false;
    bool playback = false;
    bool hidden = false;  // listed only when all are asked for (plugins, monitors)
};
struct MixerElementInfo {
    std::string name;
    bool playbackVolume = false;
    bool captureVolume = false;
};
std::vector<AudioDeviceInfo> ListAlsaDevices();
// Empty with `error` set when the control device cannot be opened.
std::vector<MixerElementInfo> ListAlsaMixerElements(const std::string& control, std::string* error);

// What `default` reaches on this machine: PipeWire when its server answers, else
// PulseAudio, else ALSA's default PCM (asked once per process).
DeviceSpec::Kind DefaultDeviceKind();
const char* DeviceKindName(DeviceSpec::Kind kind);
// Every device a host can offer, as the option's text ("pipewire:NAME", "pulse:NAME",
// "alsa:NAME") in `name`: the default server's sinks and sources by description, then ALSA's
// PCMs, with ALSA's converter and routing plugins and the servers' monitors hidden.
std::vector<AudioDeviceInfo> ListAudioDevices();
// ALSA PCMs that only convert or route for another (lavrate, samplerate, jack, upmix ...).
bool IsAlsaPluginPcm(const std::string& name);

struct BackendChoice {
    DeviceSpec mic;
    DeviceSpec speaker;
};

// Owns the real backends and keeps them installed as the current platform while alive.
class CRealBackends {
public:
    ~CRealBackends();
    const Platform& platform() const { return m_platform; }

private:
    friend std::unique_ptr<CRealBackends> InstallRealBackends(const BackendChoice&, std::string*);
    CRealBackends() = default;
    std::unique_ptr<ISockets> m_sockets;
    std::unique_ptr<ITimer> m_timer;
    std::unique_ptr<ISocketWait> m_socketWait;
    std::unique_ptr<IWaveDevices> m_wave;
    std::unique_ptr<IMixer> m_mixer;
    std::unique_ptr<IRegistry> m_registry;
    Platform m_platform;
    Platform m_saved;
};

// Returns null with `error` filled when a backend cannot be made.
std::unique_ptr<CRealBackends> InstallRealBackends(const BackendChoice& choice, std::string* error);

// Factories of the Linux backends (platform/linux/).
std::unique_ptr<ISockets> MakePosixSockets();
std::unique_ptr<ITimer> MakeThreadTimer();
std::unique_ptr<ISocketWait> MakePollSocketWait();
std::unique_ptr<IRegistry> MakeFileRegistry();
// The wave devices and the mixer for a host's device options, by the device table
// (platform/select.cpp).
std::unique_ptr<IWaveDevices> MakeWaveDevices(const DeviceSpec& mic, const DeviceSpec& speaker,
                                              std::string* error);
std::unique_ptr<IMixer> MakeMixer(const DeviceSpec& mic, const DeviceSpec& speaker);

}  // namespace qv

#include "platform/select.h"

#include "platform/mixer.h"
#include "platform/registry.h"

namespace qv {

bool ParseDeviceSpec(const std::string& text, DeviceSpec* out, std::string* error) {
    DeviceSpec spec;
    if (text == "default") {
        spec.kind = DeviceSpec::Kind::Default;
    } else if (text == "null") {
        spec.kind = DeviceSpec::Kind::Null;
    } else if (text.rfind("alsa:", 0) == 0 && text.size() > 5) {
        spec.kind = DeviceSpec::Kind::Alsa;
        spec.name = text.substr(5);
    } else if (text.rfind("wav:", 0) == 0 && text.size() > 4) {
        spec.kind = DeviceSpec::Kind::Wav;
        spec.name = text.substr(4);
    } else {
        if (error)
            *error = "unknown device '" + text + "' (use default, alsa:NAME, wav:PATH or null)";
        return false;
    }
    *out = spec;
    return true;
}

CRealBackends::~CRealBackends() { CurrentPlatform() = m_saved; }

std::unique_ptr<CRealBackends> InstallRealBackends(const BackendChoice& choice, std::string* error) {
    std::unique_ptr<CRealBackends> b(new CRealBackends());
    b->m_sockets = MakePosixSockets();
    b->m_timer = MakeThreadTimer();
    b->m_wave = MakeWaveDevices(choice.mic, choice.speaker, error);
    if (!b->m_wave) return nullptr;
    b->m_mixer = MakeMixer(choice.mic, choice.speaker);
    b->m_registry = MakeFileRegistry();
    b->m_platform.sockets = b->m_sockets.get();
    b->m_platform.timer = b->m_timer.get();
    b->m_platform.wave = b->m_wave.get();
    b->m_platform.mixer = b->m_mixer.get();
    b->m_platform.registry = b->m_registry.get();
    b->m_saved = CurrentPlatform();
    CurrentPlatform() = b->m_platform;
    return b;
}

}  // namespace qv

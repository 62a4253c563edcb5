// The real backends of the link for integration tests on real threads: POSIX loopback
// sockets, the thread timer, the receive side's socket wait and the null wave devices (paced in
// real time, no sound card), installed as the process's platform while the object lives.
#pragma once
#include <memory>
#include <string>

#include "platform/mixer.h"
#include "platform/platform.h"
#include "platform/select.h"

namespace qv::test {

class CRealPlatform {
public:
    CRealPlatform() {
        DeviceSpec null;
        null.kind = DeviceSpec::Kind::Null;
        std::string error;
        m_sockets = MakePosixSockets();
        m_timer = MakeThreadTimer();
        m_socketWait = MakePollSocketWait();
        m_wave = MakeWaveDevices(null, null, &error);
        m_mixer = MakeMixer(null, null);
        Platform p;
        p.sockets = m_sockets.get();
        p.timer = m_timer.get();
        p.socketWait = m_socketWait.get();
        p.wave = m_wave.get();
        p.mixer = m_mixer.get();
        m_scope = std::make_unique<ScopedPlatform>(p);
    }
    bool Complete() const { return m_sockets && m_timer && m_socketWait && m_wave; }

private:
    std::unique_ptr<ISockets> m_sockets;
    std::unique_ptr<ITimer> m_timer;
    std::unique_ptr<ISocketWait> m_socketWait;
    std::unique_ptr<IWaveDevices> m_wave;
    std::unique_ptr<IMixer> m_mixer;
    std::unique_ptr<ScopedPlatform> m_scope;
};

}  // namespace qv::test

// The process's current platform: one backend per family. A host installs the real backends at
// start-up (platform/select.h), a test installs fakes. Set before any control is made; read
// without a lock afterwards.
#pragma once
#include "platform/socket_wait.h"
#include "platform/sockets.h"
#include "platform/timer.h"
#include "platform/wave.h"

namespace qv {

class IMixer;     // platform/mixer.h
class IRegistry;  // platform/registry.h

struct Platform {
    ISockets* sockets = nullptr;
    ITimer* timer = nullptr;
    ISocketWait* socketWait = nullptr;
    IWaveDevices* wave = nullptr;
    IMixer* mixer = nullptr;
    IRegistry* registry = nullptr;
};

Platform& CurrentPlatform();

// Installs `p` for the life of the returned guard and restores the previous one afterwards.
class ScopedPlatform {
public:
    explicit ScopedPlatform(const Platform& p) : m_saved(CurrentPlatform()) {
        CurrentPlatform() = p;
    }
    ~ScopedPlatform() { CurrentPlatform() = m_saved; }
    ScopedPlatform(const ScopedPlatform&) = delete;
    ScopedPlatform& operator=(const ScopedPlatform&) = delete;

private:
    Platform m_saved;
};

}  // namespace qv

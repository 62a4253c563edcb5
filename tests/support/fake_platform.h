// A test fixture piece: the fake sockets, timer and wave devices installed as the current
// platform for the life of the object, with the shared call log cleared.
#pragma once
#include <memory>
#include <string>
#include <vector>

#include "platform/fake/call_log.h"
#include "platform/fake/fake_socket_wait.h"
#include "platform/fake/fake_sockets.h"
#include "platform/fake/fake_timer.h"
#include "platform/fake/fake_wave.h"
#include "platform/platform.h"

namespace qv::test {

// The tests' clock: each Tick moves the fake clock on by 10 ms, fires the live timers, and
// gives each live receive wait one pass, as a datagram or a playout deadline would wake it.
// Returns the callbacks run in all.
class CTestClock : public fake::CFakeTimer {
public:
    explicit CTestClock(fake::CFakeSocketWait& wait) : m_wait(wait) {}
    int Tick() { return CFakeTimer::Tick() + m_wait.Fire(); }
    int Tick(int count) {
        int ran = 0;
        for (int i = 0; i < count; ++i) ran += Tick();
        return ran;
    }

private:
    fake::CFakeSocketWait& m_wait;
};

class CFakePlatform {
public:
    CFakePlatform() : m_scope(Make()) { fake::Calls().Clear(); }
    fake::CFakeSockets sockets;
    fake::CFakeSocketWait socketWait;
    CTestClock timer{socketWait};
    fake::CFakeWave wave;

    // The recorded calls whose names start with one of `prefixes`, names only.
    static std::vector<std::string> Names(const std::vector<std::string>& prefixes) {
        std::vector<std::string> out;
        for (const auto& e : fake::Calls().Filtered(prefixes))
            out.push_back(e.substr(0, e.find('(')));
        return out;
    }

private:
    Platform Make() {
        Platform p;
        p.sockets = &sockets;
        p.timer = &timer;
        p.socketWait = &socketWait;
        p.wave = &wave;
        return p;
    }
    ScopedPlatform m_scope;
};

}  // namespace qv::test

// Scriptable socket wait for logic tests. No thread: Fire() runs the live waits' callbacks on
// the calling thread, as if a datagram or a deadline had woken them, and keeps the timeout
// each returned. Calls are written to the call log ("WSAPollStart(3)", "WSAPollStop(1)") and
// can be made to fail through Failures() (WSAPollStart then returns 0).
#pragma once
#include <mutex>
#include <vector>

#include "platform/fake/call_log.h"
#include "platform/socket_wait.h"

namespace qv::fake {

class CFakeSocketWait : public ISocketWait {
public:
    explicit CFakeSocketWait(CCallLog& log = Calls()) : m_log(log) {}
    UINT WSAPollStart(SOCKET s, LPSOCKETWAITPROC callback, DWORD_PTR user) override;
    MMRESULT WSAPollStop(UINT waitId) override;

    // Runs every live wait's callback once; returns how many ran.
    int Fire();
    // The timeout the last callback asked for (WAIT_FOREVER before any).
    INT LastTimeout() const;
    std::size_t LiveWaits() const;
    CFailures& Failures() { return m_failures; }

private:
    struct Wait {
        UINT id;
        SOCKET socket;
        LPSOCKETWAITPROC callback;
        DWORD_PTR user;
    };
    CCallLog& m_log;
    CFailures m_failures;
    mutable std::mutex m_mutex;
    std::vector<Wait> m_waits;
    UINT m_nextId = 1;
    INT m_lastTimeout = WAIT_FOREVER;
};

}  // namespace qv::fake

/*
 * Holds a list of registered waits and runs their callbacks when a test calls Fire, so no thread
 * or real socket is involved. One mutex guards the list, the id counter and the last timeout.
 */
#include "platform/fake/fake_socket_wait.h"

#include <algorithm>
#include <string>

namespace qv::fake {

UINT CFakeSocketWait::WSAPollStart(SOCKET s, LPSOCKETWAITPROC callback, DWORD_PTR user) {
    m_log.Add("WSAPollStart(" + std::to_string(s) + ")");
    // Ids start at 1, which leaves 0 to mean failure. A refused call uses up no id.
    if (m_failures.ShouldFail("WSAPollStart", nullptr) || !callback) return 0;
    std::lock_guard<std::mutex> lock(m_mutex);
    const UINT id = m_nextId++;
    m_waits.push_back({id, s, callback, user});
    return id;
}

MMRESULT CFakeSocketWait::WSAPollStop(UINT id) {
    m_log.Add("WSAPollStop(" + std::to_string(id) + ")");
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it =
        std::find_if(m_waits.begin(), m_waits.end(), [&](const Wait& w) { return w.id == id; });
    if (it == m_waits.end()) return MMSYSERR_INVALPARAM;
    m_waits.erase(it);
    return MMSYSERR_NOERROR;
}

int CFakeSocketWait::Fire() {
    std::vector<Wait> waits;
    {
        // Callbacks run on a copy, without the lock, so they may start or stop waits themselves.
        std::lock_guard<std::mutex> lock(m_mutex);
        waits = m_waits;
    }
    for (const Wait& w : waits) {
        const INT timeout = w.callback(w.user);
        std::lock_guard<std::mutex> lock(m_mutex);
        // With several waits, the one started last leaves its timeout here.
        m_lastTimeout = timeout;
    }
    return static_cast<int>(waits.size());
}

INT CFakeSocketWait::LastTimeout() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_lastTimeout;
}

std::size_t CFakeSocketWait::LiveWaits() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_waits.size();
}

}  // namespace qv::fake

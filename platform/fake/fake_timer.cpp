/*
 * Keeps the set timers, the begun periods and a millisecond clock behind one mutex, and runs
 * callbacks from Tick() alone. The period and event calls write to the log first, then ask
 * m_failures, then check their arguments, so a refused call still shows in the log. m_timers holds
 * the timers in the order they were set. Tick() takes a snapshot of their ids and looks each one
 * up again just before its callback, which runs with the lock released.
 */
#include "platform/fake/fake_timer.h"

#include <algorithm>
#include <string>

namespace qv::fake {

// Period and delay bounds of the desktop timer service.
constexpr UINT kMinPeriod = 1;
constexpr UINT kMaxPeriod = 1000000;

MMRESULT CFakeTimer::timeBeginPeriod(UINT periodMs) {
    m_log.Add("timeBeginPeriod(" + std::to_string(periodMs) + ")");
    int code = 0;
    if (m_failures.ShouldFail("timeBeginPeriod", &code)) return static_cast<MMRESULT>(code);
    if (periodMs < kMinPeriod || periodMs > kMaxPeriod) return TIMERR_NOCANDO;
    std::lock_guard<std::mutex> lock(m_mutex);
    m_periods.push_back(periodMs);
    return TIMERR_NOERROR;
}

MMRESULT CFakeTimer::timeEndPeriod(UINT periodMs) {
    m_log.Add("timeEndPeriod(" + std::to_string(periodMs) + ")");
    int code = 0;
    if (m_failures.ShouldFail("timeEndPeriod", &code)) return static_cast<MMRESULT>(code);
    std::lock_guard<std::mutex> lock(m_mutex);
    // Erases a single matching entry, so a period begun twice must be ended twice. The value must
    // match exactly: ending 5 after beginning 10 is refused.
    auto it = std::find(m_periods.begin(), m_periods.end(), periodMs);
    if (it == m_periods.end()) return TIMERR_NOCANDO;  // never begun
    m_periods.erase(it);
    return TIMERR_NOERROR;
}

UINT CFakeTimer::timeSetEvent(UINT delayMs, UINT resolutionMs, LPTIMECALLBACK callback,
                              DWORD_PTR user, UINT flags) {
    m_log.Add("timeSetEvent(" + std::to_string(delayMs) + ", " + std::to_string(resolutionMs) +
              ", " + ((flags & TIME_PERIODIC) ? "periodic" : "oneshot") + ")");
    // Zero is the failure result here, so there is no error code to fetch.
    if (m_failures.ShouldFail("timeSetEvent", nullptr)) return 0;
    if (!callback || delayMs < kMinPeriod || delayMs > kMaxPeriod) return 0;
    std::lock_guard<std::mutex> lock(m_mutex);
    const UINT id = m_nextId++;
    // Id 0 would read as a failure, so the counter skips it when it wraps from 4294967295.
    if (m_nextId == 0) m_nextId = 1;
    m_timers.push_back({id, delayMs, resolutionMs, callback, user, flags});
    return id;
}

MMRESULT CFakeTimer::timeKillEvent(UINT timerId) {
    m_log.Add("timeKillEvent(" + std::to_string(timerId) + ")");
    int code = 0;
    if (m_failures.ShouldFail("timeKillEvent", &code)) return static_cast<MMRESULT>(code);
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = std::find_if(m_timers.begin(), m_timers.end(),
                           [&](const TimerInfo& t) { return t.id == timerId; });
    if (it == m_timers.end()) return MMSYSERR_INVALPARAM;
    m_timers.erase(it);
    return TIMERR_NOERROR;
}

void CFakeTimer::Advance(DWORD ms) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_nowMs += ms;
}

DWORD CFakeTimer::timeGetTime() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_nowMs;
}

int CFakeTimer::Tick() {
    std::vector<UINT> ids;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Working from ids fixed up front means a timer set by a callback waits for the next tick.
        for (const auto& t : m_timers) ids.push_back(t.id);
        // Taken from the first timer alone: with delays of 20 and 10, both fire once and the clock
        // moves on by 20.
        m_nowMs += m_timers.empty() ? 10 : m_timers.front().delayMs;
    }
    int ran = 0;
    for (UINT id : ids) {
        TimerInfo t{};
        {
            // A callback earlier in this tick may have killed this one.
            std::lock_guard<std::mutex> lock(m_mutex);
            auto it = std::find_if(m_timers.begin(), m_timers.end(),
                                   [&](const TimerInfo& x) { return x.id == id; });
            if (it == m_timers.end()) continue;
            // The copy keeps the callback and its user value usable after the entry is erased or
            // the vector reallocates.
            t = *it;
            // Erased before its callback runs, so a one-shot that kills itself from inside gets
            // MMSYSERR_INVALPARAM.
            if (!(t.flags & TIME_PERIODIC)) m_timers.erase(it);
        }
        t.callback(t.id, 0, t.user, 0, 0);
        ++ran;
    }
    return ran;
}

int CFakeTimer::Tick(int count) {
    int ran = 0;
    // Ticks with no live timers still move the clock: Tick(3) with a single 10 ms one-shot returns
    // 1 and advances 30 ms. A count of zero or less does nothing.
    for (int i = 0; i < count; ++i) ran += Tick();
    return ran;
}

std::size_t CFakeTimer::LiveTimers() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_timers.size();
}

bool CFakeTimer::IsLive(UINT timerId) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return std::any_of(m_timers.begin(), m_timers.end(),
                       [&](const TimerInfo& t) { return t.id == timerId; });
}

std::vector<CFakeTimer::TimerInfo> CFakeTimer::Timers() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_timers;
}

std::vector<UINT> CFakeTimer::ActivePeriods() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_periods;
}

}  // namespace qv::fake

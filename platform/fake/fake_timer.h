// Scriptable multimedia timer for logic tests. Nothing runs on its own: Tick() fires the live
// timers' callbacks on the calling thread, so a test decides exactly when each 10 ms tick
// happens. Every call is written to the call log ("timeBeginPeriod(10)",
// "timeSetEvent(10, 10, periodic)", "timeKillEvent(1)") and can be made to fail through
// Failures() with the operation's name (timeSetEvent then returns 0 whatever the code).
//
// Thread use: any thread may call it; the lock is never held while a callback runs, so a
// callback may kill its own or another timer.
#pragma once
#include <atomic>
#include <ctime>
#include <mutex>
#include <vector>

#include "platform/fake/call_log.h"
#include "platform/timer.h"

namespace qv::fake {

class CFakeTimer : public ITimer {
public:
    struct TimerInfo {
        UINT id;
        UINT delayMs;
        UINT resolutionMs;
        LPTIMECALLBACK callback;
        DWORD_PTR user;
        UINT flags;
    };

    explicit CFakeTimer(CCallLog& log = Calls()) : m_log(log) {}

    MMRESULT timeBeginPeriod(UINT periodMs) override;
    MMRESULT timeEndPeriod(UINT periodMs) override;
    UINT timeSetEvent(UINT delayMs, UINT resolutionMs, LPTIMECALLBACK callback, DWORD_PTR user,
                      UINT flags) override;
    MMRESULT timeKillEvent(UINT timerId) override;
    // The fake's clock: it stands still but for Tick(), which moves it on by the period of
    // the first live timer (10 ms when none) before the callbacks run. Not recorded.
    DWORD timeGetTime() override;
    // The calendar time: time() until a test gives a clock of its own (nullptr: time() again).
    std::time_t CurrentTime() override {
        const auto clock = m_wallClock.load(std::memory_order_acquire);
        return clock ? clock() : std::time(nullptr);
    }
    void SetWallClock(std::time_t (*clock)()) { m_wallClock.store(clock); }

    // Fires every live timer once, in the order they were set, on the calling thread; a
    // one-shot timer is gone after its tick. Returns how many callbacks ran.
    int Tick();
    // Tick() `count` times; returns the callbacks run in all.
    int Tick(int count);
    // Moves the clock on by `ms` without running any callback.
    void Advance(DWORD ms);

    std::size_t LiveTimers() const;
    bool IsLive(UINT timerId) const;
    std::vector<TimerInfo> Timers() const;
    // Periods begun and not yet ended (one entry per outstanding timeBeginPeriod).
    std::vector<UINT> ActivePeriods() const;

    CFailures& Failures() { return m_failures; }

private:
    CCallLog& m_log;
    std::atomic<std::time_t (*)()> m_wallClock{nullptr};
    CFailures m_failures;
    mutable std::mutex m_mutex;
    std::vector<TimerInfo> m_timers;
    std::vector<UINT> m_periods;
    UINT m_nextId = 1;
    DWORD m_nowMs = 0;
};

}  // namespace qv::fake

// Multimedia timer family.
//
// timeSetEvent's callback (LPTIMECALLBACK) runs on the timer's own thread, one tick at a
// time. Ticks keep to absolute deadlines, so a slow tick does not shift the ones after it;
// ticks missed while the callback ran long come as one. Inside it:
//   - it may: poll a non-blocking socket, queue wave buffers (platform/wave.h), store to
//     atomics, write a diagnostic line for a rare event, and kill its own timer (that returns
//     at once; the timer's thread ends when the callback returns).
//   - it may not: set a timer, begin or end a period, kill another timer (that waits for the
//     other timer's callback), allocate, take a lock, sleep or wait for another thread.
// timeKillEvent, called from any other thread, returns only after the callback has left for
// good; no callback runs after it.
#pragma once
#include <ctime>

#include "platform/wintypes.h"

namespace qv {

using LPTIMECALLBACK = void (*)(UINT timerId, UINT msg, DWORD_PTR user, DWORD_PTR dw1,
                                DWORD_PTR dw2);
constexpr UINT TIME_ONESHOT = 0x0000;
constexpr UINT TIME_PERIODIC = 0x0001;

class ITimer {
public:
    virtual ~ITimer() = default;
    virtual MMRESULT timeBeginPeriod(UINT periodMs) = 0;
    virtual MMRESULT timeEndPeriod(UINT periodMs) = 0;
    // Returns the timer id, or 0 when no timer could be started.
    virtual UINT timeSetEvent(UINT delayMs, UINT resolutionMs, LPTIMECALLBACK callback,
                              DWORD_PTR user, UINT flags) = 0;
    virtual MMRESULT timeKillEvent(UINT timerId) = 0;
    // Milliseconds on a monotonic clock (wrapping at 2^32); any thread, never blocks.
    virtual DWORD timeGetTime() = 0;
    // The calendar time in seconds, as time() gives it: what log stamps and the daily log
    // files' dates read. Any thread, never blocks.
    virtual std::time_t CurrentTime() { return std::time(nullptr); }
    // A fine monotonic clock in ticks of kPerformanceFrequency; any thread, never blocks. By
    // default the millisecond clock's, so a fake timer steps it with its ticks.
    virtual BOOL QueryPerformanceCounter(std::int64_t* count) {
        *count = std::int64_t{timeGetTime()} * (kPerformanceFrequency / 1000);
        return TRUE;
    }
    static constexpr std::int64_t kPerformanceFrequency = 10000000;  // 100 ns ticks
};

MMRESULT timeBeginPeriod(UINT periodMs);
MMRESULT timeEndPeriod(UINT periodMs);
UINT timeSetEvent(UINT delayMs, UINT resolutionMs, LPTIMECALLBACK callback, DWORD_PTR user,
                  UINT flags);
MMRESULT timeKillEvent(UINT timerId);
DWORD timeGetTime();
BOOL QueryPerformanceCounter(std::int64_t* count);  // 0 and FALSE without a timer
std::time_t CurrentTime();                          // time() without a timer

}  // namespace qv

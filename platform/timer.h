// Multimedia timer family. timeSetEvent's callback runs on the timer's own thread; it must not
// allocate, lock or block. timeKillEvent returns only after the callback has left for good.
#pragma once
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
};

MMRESULT timeBeginPeriod(UINT periodMs);
MMRESULT timeEndPeriod(UINT periodMs);
UINT timeSetEvent(UINT delayMs, UINT resolutionMs, LPTIMECALLBACK callback, DWORD_PTR user,
                  UINT flags);
MMRESULT timeKillEvent(UINT timerId);

}  // namespace qv

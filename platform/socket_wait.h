// Socket wait family: the receive side's own thread, which sleeps in WSAPoll on the link's
// socket until a datagram is waiting or the deadline that its callback last asked for has
// come, and then runs the callback. Nothing wakes it otherwise, so an idle link costs nothing.
//
// The callback (LPSOCKETWAITPROC) runs on the wait's thread, one pass at a time; it returns
// how long to wait next in milliseconds (0: look again at once; -1: until a datagram). Inside
// it the rules of the timer callback hold (platform/timer.h): it may read the socket without
// blocking, queue wave buffers and store to atomics; it may not allocate, lock, sleep or wait
// for another thread, nor stop its own wait.
// WSAPollStop, called from any other thread, wakes the wait and returns only after the
// callback has left for good; the socket is not polled after it returns.
#pragma once
#include "platform/sockets.h"
#include "platform/wintypes.h"

namespace qv {

using LPSOCKETWAITPROC = INT (*)(DWORD_PTR user);
constexpr INT WAIT_FOREVER = -1;

class ISocketWait {
public:
    virtual ~ISocketWait() = default;
    // Starts the wait on `s` (INVALID_SOCKET: deadlines only) with a first pass at once.
    // Returns its id, or 0 when no thread could be started.
    virtual UINT WSAPollStart(SOCKET s, LPSOCKETWAITPROC callback, DWORD_PTR user) = 0;
    virtual MMRESULT WSAPollStop(UINT waitId) = 0;
};

UINT WSAPollStart(SOCKET s, LPSOCKETWAITPROC callback, DWORD_PTR user);
MMRESULT WSAPollStop(UINT waitId);

}  // namespace qv

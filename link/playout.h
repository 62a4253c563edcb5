// Receive-and-playout path. ReceivePoll runs on the multimedia timer thread: each tick reads
// what waits on the socket (a bounded number of datagrams), and costs one recvfrom when
// nothing does. PlayoutCallback runs on the wave-out device's thread. Neither allocates,
// locks or blocks. OpenPlayout and ClosePlayout run on the user-interface thread.
#pragma once
#include "platform/wave.h"

namespace qv {

// Opens the wave-out device with five buffers prepared to `packTime` milliseconds (held to 1
// to 120); 0 on success, 1 on failure.
int OpenPlayout(SHORT packTime);
int ClosePlayout();  // always 0
void PlayoutCallback(HWAVEOUT device, UINT msg, DWORD_PTR instance, DWORD_PTR param1,
                     DWORD_PTR param2);
void ReceivePoll();

}  // namespace qv

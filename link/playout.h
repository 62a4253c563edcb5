// Receive-and-playout path. ReceivePoll runs on the multimedia timer thread: each tick reads
// what waits on the socket (a bounded number of datagrams), and costs one recvfrom when
// nothing does. PlayoutCallback runs on the wave-out device's thread. Neither allocates,
// locks or blocks. ClosePlayout runs on the user-interface thread. (OpenPlayout reads the control's
// PackTime and is a method of the control: control/quorvel_ctrl.h.)
#pragma once
#include "platform/wave.h"

namespace qv {

int ClosePlayout();  // always 0
void PlayoutCallback(HWAVEOUT device, UINT msg, DWORD_PTR instance, DWORD_PTR param1,
                     DWORD_PTR param2);
void ReceivePoll();

}  // namespace qv

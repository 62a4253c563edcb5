// Receive-and-playout path. ReceivePoll runs on the multimedia timer thread: each tick reads
// what waits on the socket (a bounded number of datagrams), and costs one recvfrom when
// nothing does. PlayoutCallback runs on the wave-out device's thread. Neither allocates,
// locks or blocks. OpenPlayout and ClosePlayout run on the user-interface thread.
#pragma once
#include "platform/wave.h"

namespace qv {

struct LinkState;
struct RtpPayload;

// Opens the wave-out device with five buffers prepared to `packTime` milliseconds (held to 1
// to 120); 0 on success, 1 on failure.
int OpenPlayout(SHORT packTime);
int ClosePlayout();  // always 0
void PlayoutCallback(HWAVEOUT device, UINT msg, DWORD_PTR instance, DWORD_PTR param1,
                     DWORD_PTR param2);
void ReceivePoll();

// Where a packet's sequence number puts it in the peer's stream, as the statistics saw it.
enum class PacketOrder {
    First,    // the first packet, or the first of another source
    Next,     // the one after the newest (or a repeat of it)
    Gap,      // newer, with packets missing before it
    Late,     // older than the newest: it was counted lost when a newer one came
    Restart,  // a jump that cannot be loss: the sender started over (link/sequence.h)
};
// Loss, reordering and jitter from the peer's header `p`, arrived at link.receive.nowSample:
// updates packetsLost, packetsReordered and jitterSamples. Timer thread (the poll).
PacketOrder UpdateStatistics(LinkState& link, const RtpPayload& p);

}  // namespace qv

// Receive-and-playout path. It runs on the receive side's own thread (platform/socket_wait.h),
// which sleeps until a datagram is waiting or the device will soon need audio:
//   - ReceiveWake, the wait's callback: one ReceivePoll, then how long to sleep;
//   - ReceivePoll: reads what waits on the socket (a bounded amount), checks each datagram and
//     queues its payload in the playout buffer (link/playout_buffer.h), then writes to the
//     device what the buffer has for it, a piece at a time: a packet's audio as it comes, and
//     more whenever the device falls to a small low mark. What the device holds is its own
//     word where it tells its position (waveOutGetPosition), so the device plays on its own
//     clock from a shallow queue; elsewhere it is reckoned by the receive clock, and never
//     less than the buffers the device has not given back.
// PlayoutCallback runs on the wave-out device's thread and only marks buffers free. None of
// these allocates, locks or blocks. OpenPlayout and ClosePlayout run on the user-interface
// thread.
#pragma once
#include "platform/socket_wait.h"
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
// The socket wait's callback: a pass, then the milliseconds until the next playout deadline
// (WAIT_FOREVER when nothing is to be played, 0 when datagrams may still be waiting).
INT ReceiveWake(DWORD_PTR user);
// Sets the playout buffer up for a new run (the link's start, before the wait runs).
void ResetPlayout();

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

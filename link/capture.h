// Capture-and-send path. OpenCapture/CloseCapture run on the user-interface thread (start and
// stop of the link); CaptureCallback runs on the wave-in device's thread for each filled
// buffer and allocates nothing, takes no lock and never blocks (logging a rare line aside).
#pragma once
#include <cstdint>

#include "platform/sockets.h"
#include "platform/wave.h"

namespace qv {

int OpenCapture();   // 0 on success, 1 on failure
int CloseCapture();  // always 0
void CaptureCallback(HWAVEIN device, UINT msg, DWORD_PTR instance, DWORD_PTR param1,
                     DWORD_PTR param2);
// Frames the held-back payload and `payload` into one packet and sends it to the peer.
void SendPacket(const std::uint8_t* payload, std::uint32_t length);

struct LineLimit;
// Counts a failure of the send side; the number of failures the line now due stands for, or 0
// while the last such line is less than a second old (by timeGetTime). Capture thread only.
std::uint32_t SendLineDue(LineLimit& limit);

// Mean absolute sample value of the first bytes/2 samples; `bytes` must not be 0.
std::uint32_t MeanAbsLevel(const std::int16_t* samples, std::uint32_t bytes);
// Meter position 0..100 of a level.
std::uint32_t MeterPercent(std::uint32_t level);

// The capture and playout format: PCM, mono, 8000 samples/s, 16 bits.
WAVEFORMATEX LinkAudioFormat();

// The audio threads' use of the link's socket (sendto on the capture thread, recvfrom on the
// receive thread) is counted from before udpSocket is read until the call has returned, so the
// stop, which marks the socket gone first, can wait for the uses in flight before it closes
// the descriptor (whose number could otherwise be reused under them). Neither audio thread
// ever waits; only WaitForSocketUsers does, on the user-interface thread, for a few
// non-blocking calls at most.
SOCKET BeginSocketUse();  // the current udpSocket, counted; always pair with EndSocketUse
void EndSocketUse();
void WaitForSocketUsers();  // after udpSocket has been set to -1, before closesocket

}  // namespace qv

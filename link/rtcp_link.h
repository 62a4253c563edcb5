// The link's RTCP: reports sent at RFC 3550's randomised interval, a BYE at the end, and the
// peer's reports read into the counters.
//
// Threads: OpenRtcp, SendRtcpBye and CloseRtcp run on the user-interface thread (start and
// stop). RtcpCaptureTick runs on the capture thread for every captured buffer: reports ride
// on wake-ups the link has anyway, so RTCP adds none. RtcpNoteRtp and ReadRtcp run on the
// receive thread. None of the audio-thread calls allocates, locks or waits.
#pragma once
#include <cstdint>

#include "link/link_state.h"
#include "link/rtp.h"

namespace qv {

// Starts RTCP in the mode of Link().rtcpMode after the link's socket is open: for mode 1 a
// second socket on the local port + 1. A failure is logged and the link runs without reports.
void OpenRtcp();
// The last report with a BYE, before the stop closes the sockets; stops the reports.
void SendRtcpBye();
// After the stop marked the sockets gone and waited for their users: closes mode 1's socket.
void CloseRtcp();

// A report when one is due (capture thread).
void RtcpCaptureTick(LinkState& link);
// The receiver statistics follow an accepted RTP packet (receive thread).
void RtcpNoteRtp(LinkState& link, const RtpPayload& packet);

enum class RtcpReceipt : std::uint8_t {
    Accepted,
    AuthFailed,  // SRTCP: as for SRTP
    Replayed,
    Other,
    Malformed,  // not a valid compound packet
};
// A compound packet from the peer (decrypted first when keys are set), read into the counters
// (receive thread). The caller counts and reports what is not accepted.
RtcpReceipt ReadRtcp(LinkState& link, std::uint8_t* data, int length);

// Bandwidth of a two-way call on `codecType` at `packTime` ms, headers included, in bit/s.
std::uint32_t RtcpSessionBandwidth(std::uint16_t codecType, std::uint16_t packTime);

}  // namespace qv

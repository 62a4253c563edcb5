// RTP framing of the link's audio (version 2, no RTCP): the writer used by the capture path and
// the reader used by the receive path.
//
// BuildRtpPacket runs on the capture callback thread, the only writer of the sequence number
// and the timestamp while capture runs; ParseRtpPacket runs on the timer thread. Neither
// allocates, locks or blocks; a rejection writes one diagnostic line.
#pragma once
#include <cstdint>

#include "link/link_state.h"

namespace qv {

constexpr int kRtpHeaderBytes = 12;
constexpr int kRtpNameBytes = 16;  // the CSRC list that carries the user name (CC 4)
// The sender's packet area: the header with its CSRC list and the largest payload.
constexpr int kSendAreaBytes = kRtpHeaderBytes + kRtpNameBytes + kMaxPayloadBytes;  // 1948
// The receiver's datagram area: a bare header and the largest payload.
constexpr int kReceiveAreaBytes = kRtpHeaderBytes + kMaxPayloadBytes;  // 1932

// RTP payload type of a codec type (1 to 6); 0xFF for any other.
std::uint8_t RtpPayloadType(std::uint16_t codecType);

// Advances link.sequenceNumber by 1 and link.timestamp by packTime x 8, then clears `packet`
// (kSendAreaBytes) and lays out header, the user name's first 16 bytes when it is not empty,
// and the payload. Returns the datagram's length. A codec type outside 1 to 6 builds nothing,
// advances nothing and returns 0. A payload over kMaxPayloadBytes is cut to that size so it
// never runs past the area.
int BuildRtpPacket(const std::uint8_t* payload, std::uint32_t length, LinkState& link,
                   std::uint8_t* packet);

struct RtpPayload {
    int offset;  // 12 + 4 x CC
    int length;  // to the end of the datagram
};

// Checks version 2, no padding, no extension and a complete header (12 + 4 x CC bytes), then a
// payload type of 0, 2, 4, 8 or 18 (the marker bit is ignored). On success fills `out` and
// returns true; otherwise logs the rejection's line, counts it in Link().counters and returns
// false. Nothing else in the header is looked at.
bool ParseRtpPacket(const std::uint8_t* datagram, int length, RtpPayload* out);

}  // namespace qv

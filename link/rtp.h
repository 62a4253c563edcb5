// RTP framing of the link's audio (version 2, no RTCP): the writer used by the capture path and
// the reader used by the receive path.
//
// BuildRtpPacket runs on the capture callback thread, the only writer of the sequence number
// and the timestamp while capture runs; ParseRtpPacket runs on the receive thread. Neither
// allocates, locks or blocks.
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

// Advances link.sequenceNumber by 1 and link.timestamp by the number of samples the payload
// carries (by the codec type's frame size), then clears `packet` (kSendAreaBytes) and lays out
// header, the user name's first 16 bytes when it is not empty, and the payload. Returns the
// datagram's length. A codec type outside 1 to 6 builds nothing, advances nothing and returns
// 0. A payload over kMaxPayloadBytes is cut to that size so it never runs past the area.
int BuildRtpPacket(const std::uint8_t* payload, std::uint32_t length, LinkState& link,
                   std::uint8_t* packet);

struct RtpPayload {
    int offset;  // after the header, its CSRC list and its extension
    int length;  // up to the padding, or to the end of the datagram
    std::uint8_t payloadType;
    std::uint16_t sequenceNumber;
    std::uint32_t timestamp;
    std::uint32_t ssrc;  // the four bytes as they came, in memory order
};

enum class RtpVerdict { Accepted, BadHeader, BadPayloadType };

// Reads a datagram as RTP version 2: skips the CSRC list and a header extension, strips
// padding, and accepts payload types 0, 2, 4, 8 and 18 (the marker bit is ignored). A header,
// CSRC list or extension running past the datagram, or a pad count of 0 or beyond the
// payload, is a bad header. Fills `out` only when accepted. Logs and counts nothing: the
// caller decides how a rejection is reported. Pure; any thread.
RtpVerdict ParseRtpPacket(const std::uint8_t* datagram, int length, RtpPayload* out);

}  // namespace qv

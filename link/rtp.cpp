#include "link/rtp.h"

#include <cstring>

#include "diag/log.h"

namespace qv {

std::uint8_t RtpPayloadType(std::uint16_t codecType) {
    switch (codecType) {
        case 1:
            return 0;  // PCMU
        case 2:
            return 8;  // PCMA
        case 3:
            return 2;  // our IMA ADPCM stream
        case 4:
        case 5:
            return 4;  // no codec
        case 6:
            return 18;  // G.729
        default:
            return 0xFF;
    }
}

int BuildRtpPacket(const std::uint8_t* payload, std::uint32_t length, LinkState& link,
                   std::uint8_t* packet) {
    if (!packet) return 0;
    // Read once: the user-interface thread may change it while this packet is built.
    const std::uint8_t payloadType = RtpPayloadType(link.codecType.load(std::memory_order_relaxed));
    if (payloadType == 0xFF) return 0;
    if (!payload) length = 0;
    if (length > static_cast<std::uint32_t>(kMaxPayloadBytes)) length = kMaxPayloadBytes;

    const std::uint32_t step =
        static_cast<std::uint32_t>(link.packTime.load(std::memory_order_relaxed)) * 8u;
    const std::uint16_t sequence =
        static_cast<std::uint16_t>(link.sequenceNumber.fetch_add(1, std::memory_order_relaxed) + 1);
    const std::uint32_t timestamp =
        link.timestamp.fetch_add(step, std::memory_order_relaxed) + step;
    const std::uint32_t ssrc = link.ssrc.load(std::memory_order_relaxed);

    std::memset(packet, 0, kSendAreaBytes);
    char name[kUserNameBytes];
    link.userName.Copy(name);
    const int cc = name[0] != '\0' ? 4 : 0;

    packet[0] = static_cast<std::uint8_t>(0x80 | cc);
    packet[1] = payloadType;
    packet[2] = static_cast<std::uint8_t>(sequence >> 8);
    packet[3] = static_cast<std::uint8_t>(sequence);
    packet[4] = static_cast<std::uint8_t>(timestamp >> 24);
    packet[5] = static_cast<std::uint8_t>(timestamp >> 16);
    packet[6] = static_cast<std::uint8_t>(timestamp >> 8);
    packet[7] = static_cast<std::uint8_t>(timestamp);
    // The SSRC goes out in the host's memory order, as both ends of a link have always sent it;
    // no receiver reads it.
    std::memcpy(packet + 8, &ssrc, 4);
    if (cc) std::memcpy(packet + kRtpHeaderBytes, name, kRtpNameBytes);

    const int offset = kRtpHeaderBytes + 4 * cc;
    if (length) std::memcpy(packet + offset, payload, length);
    return offset + static_cast<int>(length);
}

bool ParseRtpPacket(const std::uint8_t* datagram, int length, RtpPayload* out) {
    LinkCounters& counters = Link().counters;
    // Version 2 (bits 10), no padding, no extension, and the whole header with its CSRC list
    // present: a shorter datagram has no payload start inside it.
    if (!datagram || length < 1 || (datagram[0] & 0xC0) != 0x80 || (datagram[0] & 0x30) != 0 ||
        length < kRtpHeaderBytes + 4 * (datagram[0] & 0x0F)) {
        counters.rejectedHeader.fetch_add(1, std::memory_order_relaxed);
        LogMessage("RTP Header is not valid!!!  %s(%d)", __FILE__, __LINE__);
        return false;
    }
    switch (datagram[1] & 0x7F) {
        case 0:
        case 2:
        case 4:
        case 8:
        case 18:
            break;
        default:
            counters.rejectedPayloadType.fetch_add(1, std::memory_order_relaxed);
            LogMessage("RTP Header payload type is not valid!!!  %s(%d)", __FILE__, __LINE__);
            return false;
    }
    const int offset = kRtpHeaderBytes + 4 * (datagram[0] & 0x0F);
    if (out) {
        out->offset = offset;
        out->length = length - offset;
    }
    return true;
}

}  // namespace qv

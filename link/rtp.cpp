#include "link/rtp.h"

#include <cstring>

#include "codecs/codec_table.h"

namespace qv {

std::uint8_t RtpPayloadType(std::uint16_t codecType) {
    const CodecInfo* codec = CodecByType(codecType);
    return codec ? codec->payloadType : 0xFF;
}

int BuildRtpPacket(const std::uint8_t* payload, std::uint32_t length, LinkState& link,
                   std::uint8_t* packet) {
    if (!packet) return 0;
    // Read once: the user-interface thread may change it while this packet is built.
    const CodecInfo* codec = CodecByType(link.codecType.load(std::memory_order_relaxed));
    if (!codec) return 0;
    const std::uint8_t payloadType = codec->payloadType;
    if (!payload) length = 0;
    if (length > static_cast<std::uint32_t>(kMaxPayloadBytes)) length = kMaxPayloadBytes;

    // The timestamp counts the samples carried, so receivers that pace by it stay in step
    // whatever PackTime is.
    const std::uint32_t step = codec->SamplesIn(length);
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

RtpVerdict ParseRtpPacket(const std::uint8_t* d, int length, RtpPayload* out) {
    if (!d || length < kRtpHeaderBytes || (d[0] & 0xC0) != 0x80) return RtpVerdict::BadHeader;
    int offset = kRtpHeaderBytes + 4 * (d[0] & 0x0F);
    if (length < offset) return RtpVerdict::BadHeader;
    if (d[0] & 0x10) {
        // A profile word and a length in 32-bit words, then that many words, skipped unread.
        if (length < offset + 4) return RtpVerdict::BadHeader;
        offset += 4 + 4 * (d[offset + 2] << 8 | d[offset + 3]);
        if (length < offset) return RtpVerdict::BadHeader;
    }
    int end = length;
    if (d[0] & 0x20) {
        // The last byte counts the padding, itself included.
        const int pad = d[length - 1];
        if (pad == 0 || pad > length - offset) return RtpVerdict::BadHeader;
        end -= pad;
    }
    const std::uint8_t payloadType = d[1] & 0x7F;
    switch (payloadType) {
        case 0:
        case 2:
        case 4:
        case 8:
        case 18:
            break;
        default:
            return RtpVerdict::BadPayloadType;
    }
    if (out) {
        out->offset = offset;
        out->length = end - offset;
        out->payloadType = payloadType;
        out->sequenceNumber = static_cast<std::uint16_t>(d[2] << 8 | d[3]);
        out->timestamp =
            std::uint32_t{d[4]} << 24 | std::uint32_t{d[5]} << 16 | std::uint32_t{d[6]} << 8 | d[7];
        std::memcpy(&out->ssrc, d + 8, 4);
    }
    return RtpVerdict::Accepted;
}

}  // namespace qv

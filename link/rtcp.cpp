/*
 * Turns reports into RTCP wire bytes and back, and does the arithmetic around them.
 * BuildRtcpCompound and ParseRtcpCompound share one block layout through PutBlock and GetBlock:
 * numbers are big-endian, SSRC words are copied untouched. RtcpSourceStats::Note gathers the
 * counts that FillRtcpLoss turns into a block's loss fields, and RtcpRoundTrip reads the timing a
 * peer sends back. All state that lasts between calls lives in objects the caller holds.
 */
#include "link/rtcp.h"

#include <cstring>

namespace qv {

namespace {

constexpr int kBlockBytes = 24;
constexpr std::uint8_t kCnameItem = 1;
constexpr std::uint8_t kNameItem = 2;
// A jump this large is a source that started over, not loss (RFC 3550 A.1's MAX_DROPOUT).
constexpr std::uint16_t kMaxDropout = 3000;
constexpr std::uint16_t kMaxMisorder = 100;

void Put32(std::uint8_t* p, std::uint32_t v) {
    p[0] = static_cast<std::uint8_t>(v >> 24);
    p[1] = static_cast<std::uint8_t>(v >> 16);
    p[2] = static_cast<std::uint8_t>(v >> 8);
    p[3] = static_cast<std::uint8_t>(v);
}

std::uint32_t Get32(const std::uint8_t* p) {
    return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}

void PutWord(std::uint8_t* p, std::uint32_t word) {
    std::memcpy(p, &word, 4);
}

std::uint32_t GetWord(const std::uint8_t* p) {
    std::uint32_t w;
    std::memcpy(&w, p, 4);
    return w;
}

// The common header of a packet of `bytes` (a multiple of 4).
void PutHeader(std::uint8_t* p, std::uint8_t count, std::uint8_t type, int bytes) {
    p[0] = static_cast<std::uint8_t>(0x80 | (count & 0x1F));
    p[1] = type;
    // The length field counts 32-bit words less one: a sender report with one block has 52 bytes
    // and gives 52 / 4 - 1 = 12.
    p[2] = static_cast<std::uint8_t>((bytes / 4 - 1) >> 8);
    p[3] = static_cast<std::uint8_t>(bytes / 4 - 1);
}

void PutBlock(std::uint8_t* p, const RtcpBlock& b) {
    PutWord(p, b.ssrc);
    std::int32_t lost = b.cumulativeLost;
    // Clamped, not just masked: 0x800000 cut to 24 bits would read back as a negative loss.
    if (lost > 0x7FFFFF) lost = 0x7FFFFF;
    if (lost < -0x800000) lost = -0x800000;
    Put32(p + 4,
          (std::uint32_t{b.fractionLost} << 24) | (static_cast<std::uint32_t>(lost) & 0xFFFFFFu));
    Put32(p + 8, b.highestSequence);
    Put32(p + 12, b.jitter);
    Put32(p + 16, b.lsr);
    Put32(p + 20, b.dlsr);
}

RtcpBlock GetBlock(const std::uint8_t* p) {
    RtcpBlock b;
    b.ssrc = GetWord(p);
    b.fractionLost = p[4];
    // The word's top byte is the fraction, which the mask drops. 0xFFFFFE then extends to
    // 0xFFFFFFFE, which is -2.
    std::uint32_t lost = Get32(p + 4) & 0xFFFFFFu;
    if (lost & 0x800000u) lost |= 0xFF000000u;  // 24-bit two's complement
    b.cumulativeLost = static_cast<std::int32_t>(lost);
    b.highestSequence = Get32(p + 8);
    b.jitter = Get32(p + 12);
    b.lsr = Get32(p + 16);
    b.dlsr = Get32(p + 20);
    return b;
}

// An SDES item's length is a single byte, so longer text is cut at 255; null counts as empty.
std::size_t ItemLength(const char* text) {
    const std::size_t n = text ? std::strlen(text) : 0;
    return n > 255 ? 255 : n;
}

}  // namespace

int BuildRtcpCompound(const RtcpReport& r, std::uint8_t* out, int room) {
    const int blocks = r.haveBlock ? 1 : 0;
    const int reportBytes = (r.sender ? 28 : 8) + kBlockBytes * blocks;
    const std::size_t cname = ItemLength(r.cname), name = ItemLength(r.name);
    // SSRC, the items, and an end marker padded to a word (at least one zero byte).
    const std::size_t items = 2 + cname + (name ? 2 + name : 0);
    // A 16-byte CNAME without a name makes 18 item bytes; (18 + 4) / 4 * 4 = 20, so two zero bytes
    // end the list and the packet has 28 bytes.
    const int sdesBytes = 8 + static_cast<int>((items + 1 + 3) / 4 * 4);
    const int byeBytes = r.bye ? 8 : 0;
    const int total = reportBytes + sdesBytes + byeBytes;
    if (total > room) return 0;
    // These zeros are the SDES end marker and padding; no later line writes them.
    std::memset(out, 0, static_cast<std::size_t>(total));

    std::uint8_t* p = out;
    PutHeader(p, static_cast<std::uint8_t>(blocks),
              r.sender ? kRtcpSenderReport : kRtcpReceiverReport, reportBytes);
    PutWord(p + 4, r.ssrc);
    std::uint8_t* next = p + 8;
    if (r.sender) {
        Put32(p + 8, static_cast<std::uint32_t>(r.ntp >> 32));
        Put32(p + 12, static_cast<std::uint32_t>(r.ntp));
        Put32(p + 16, r.rtpTimestamp);
        Put32(p + 20, r.packetCount);
        Put32(p + 24, r.octetCount);
        next = p + 28;
    }
    if (blocks) PutBlock(next, r.block);
    p += reportBytes;

    PutHeader(p, 1, kRtcpSdes, sdesBytes);
    PutWord(p + 4, r.ssrc);
    std::uint8_t* item = p + 8;
    *item++ = kCnameItem;
    *item++ = static_cast<std::uint8_t>(cname);
    if (cname) std::memcpy(item, r.cname, cname);
    item += cname;
    if (name) {
        *item++ = kNameItem;
        *item++ = static_cast<std::uint8_t>(name);
        std::memcpy(item, r.name, name);
    }
    p += sdesBytes;

    if (r.bye) {
        PutHeader(p, 1, kRtcpBye, byeBytes);
        PutWord(p + 4, r.ssrc);
    }
    return total;
}

bool ParseRtcpCompound(const std::uint8_t* data, int length, std::uint32_t ourSsrc,
                       RtcpPeerReport* out) {
    if (!data || length < 8) return false;
    RtcpPeerReport r;
    int at = 0;
    while (at < length) {
        if (length - at < 4) return false;
        const std::uint8_t* p = data + at;
        const int count = p[0] & 0x1F;
        const bool padded = (p[0] & 0x20) != 0;
        const std::uint8_t type = p[1];
        // A length field of 0 still means 4 bytes, so each round moves forward. The check below
        // keeps the packet inside the datagram before its body is read.
        const int bytes = ((p[2] << 8 | p[3]) + 1) * 4;
        if ((p[0] & 0xC0) != 0x80 || bytes > length - at) return false;
        const bool last = at + bytes == length;
        if (padded && !last) return false;
        int body = bytes;
        if (padded) {
            // The last byte counts the padding bytes, itself included; they may not reach into the
            // 4-byte header.
            const int pad = p[bytes - 1];
            if (pad == 0 || pad > bytes - 4) return false;
            body -= pad;
        }
        if (r.packets == 0 &&
            (padded || (type != kRtcpSenderReport && type != kRtcpReceiverReport)))
            return false;
        if (type == kRtcpSenderReport || type == kRtcpReceiverReport) {
            const int fixed = type == kRtcpSenderReport ? 28 : 8;
            // Bounds the reads that follow: one block in a sender report needs 28 + 24 = 52 bytes
            // without padding.
            if (body < fixed + kBlockBytes * count) return false;
            // Only a sender report at the front fills these fields; a later one still has its
            // blocks searched.
            if (type == kRtcpSenderReport && r.packets == 0) {
                r.haveSenderReport = true;
                r.senderSsrc = GetWord(p + 4);
                r.ntp = std::uint64_t{Get32(p + 8)} << 32 | Get32(p + 12);
                r.rtpTimestamp = Get32(p + 16);
                r.packetCount = Get32(p + 20);
                r.octetCount = Get32(p + 24);
            }
            for (int i = 0; i < count; ++i) {
                const std::uint8_t* b = p + fixed + kBlockBytes * i;
                if (GetWord(b) == ourSsrc && !r.haveBlock) {
                    r.haveBlock = true;
                    r.block = GetBlock(b);
                }
            }
        } else if (type == kRtcpBye) {
            if (body < 4 + 4 * count) return false;
            r.bye = true;
        }
        ++r.packets;
        at += bytes;
    }
    *out = r;
    return true;
}

// RTP keeps its marker bit and payload type in this byte, so the range costs RTP only payload
// types 64 to 95 with the marker set.
bool IsRtcpDatagram(const std::uint8_t* data, int length) {
    return data && length >= 2 && data[1] >= 192 && data[1] <= 223;
}

void RtcpSourceStats::Note(std::uint32_t packetSsrc, std::uint16_t sequence) {
    // The packet that starts a source is counted, so received and the expected number both begin
    // at 1.
    auto startOver = [&] {
        started = true;
        ssrc = packetSsrc;
        maxSequence = sequence;
        cycles = 0;
        baseSequence = sequence;
        received = 1;
    };
    if (!started || packetSsrc != ssrc) return startOver();
    // The 16-bit difference sees through a wrap: from 65535 to 2 it is 3. As 2 is below 65535 a
    // cycle is added, and the extended highest goes from 65535 to 65538.
    const std::uint16_t delta = static_cast<std::uint16_t>(sequence - maxSequence);
    if (delta < kMaxDropout) {
        if (sequence < maxSequence) cycles += 65536;  // wrapped
        maxSequence = sequence;
    } else if (delta <= 65536 - kMaxMisorder) {
        // With the highest at 5000, sequence 4901 gives 65437 and is merely late; 4900 gives 65436
        // and starts the source over.
        return startOver();
    }  // else late or duplicated: counted, the highest stays
    ++received;
}

void FillRtcpLoss(std::uint32_t baseSequence, std::uint32_t extendedHighest, std::uint32_t received,
                  std::uint32_t* expectedPrior, std::uint32_t* receivedPrior, RtcpBlock* block) {
    const std::uint32_t expected = extendedHighest - baseSequence + 1;
    std::int64_t lost = std::int64_t{expected} - received;
    if (lost > 0x7FFFFF) lost = 0x7FFFFF;
    if (lost < -0x800000) lost = -0x800000;
    // The fraction covers only the time since the last report. Base 100, highest 199, 95 received
    // and priors of 0 give 100 expected, 5 lost and 5 * 256 / 100 = 12. Duplicates count as
    // received, so the loss can be negative; the fraction is then 0.
    const std::int64_t expectedInterval = std::int64_t{expected} - *expectedPrior;
    const std::int64_t lostInterval = expectedInterval - (std::int64_t{received} - *receivedPrior);
    *expectedPrior = expected;
    *receivedPrior = received;
    block->cumulativeLost = static_cast<std::int32_t>(lost);
    block->highestSequence = extendedHighest;
    std::int64_t fraction =
        expectedInterval <= 0 || lostInterval <= 0 ? 0 : (lostInterval << 8) / expectedInterval;
    // Losing the whole interval gives 256, one more than the byte holds.
    block->fractionLost = static_cast<std::uint8_t>(fraction > 255 ? 255 : fraction);
}

std::uint64_t RtcpInterval(bool initial, std::uint32_t bandwidthBps, std::uint32_t averageBytes,
                           double random) {
    // Two parties: the senders' share of RFC 3550 6.3.1 never applies (each is half).
    const double minimum = initial ? 2.5 : 5.0;
    const double rtcpBytesPerSecond = bandwidthBps / 8.0 * 0.05;
    // At 128000 bit/s RTCP gets 800 bytes a second, so two 100-byte reports need 0.25 s and the 5
    // s minimum wins; with random at 1.0 the result is about 4.1 s. No bandwidth at all also means
    // the minimum.
    double t = rtcpBytesPerSecond > 0 ? 2.0 * averageBytes / rtcpBytesPerSecond : minimum;
    if (t < minimum) t = minimum;
    if (random < 0.5) random = 0.5;
    if (random >= 1.5) random = 1.5;
    t = t * random / 1.21828;  // e - 3/2: the timer reconsideration's compensation
    return static_cast<std::uint64_t>(t * 65536.0);
}

std::uint32_t RtcpRoundTrip(const RtcpBlock& block, std::uint32_t arrival) {
    if (block.lsr == 0) return 0;
    // Unsigned subtraction survives a wrap of the 32-bit time. Arrival 0x50000, LSR 0x20000 and
    // DLSR 0x28000 leave 0x8000, half a second. A DLSR longer than the time that passed comes out
    // negative and is reported as 0.
    const std::uint32_t rtt = arrival - block.lsr - block.dlsr;
    return static_cast<std::int32_t>(rtt) < 0 ? 0 : rtt;
}

}  // namespace qv

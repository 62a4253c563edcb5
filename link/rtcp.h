// RTCP (RFC 3550): the compound packets the link sends (a sender or receiver report, SDES with
// CNAME and NAME, BYE at the end), the reading of a peer's compound packets, the receiver
// statistics a report carries and the randomised report interval.
//
// Pure: no clock, no socket, no allocation, no lock; any thread. SSRC words are kept as their
// four bytes stand in the packets (memory order), as the RTP header's are (link/rtp.h).
#pragma once
#include <cstdint>

namespace qv {

constexpr int kRtcpMaxBytes = 256;  // the link's largest compound: SR, one block, SDES, BYE
constexpr std::uint8_t kRtcpSenderReport = 200;
constexpr std::uint8_t kRtcpReceiverReport = 201;
constexpr std::uint8_t kRtcpSdes = 202;
constexpr std::uint8_t kRtcpBye = 203;

struct RtcpBlock {
    std::uint32_t ssrc = 0;             // the source it is about
    std::uint8_t fractionLost = 0;      // x/256 since the previous report
    std::int32_t cumulativeLost = 0;    // 24 bits signed on the wire
    std::uint32_t highestSequence = 0;  // extended: cycles << 16 | highest
    std::uint32_t jitter = 0;           // timestamp units
    std::uint32_t lsr = 0;              // middle 32 bits of the last SR's NTP time, 0: none
    std::uint32_t dlsr = 0;             // 1/65536 s since that SR arrived
};

struct RtcpReport {
    std::uint32_t ssrc = 0;
    bool sender = false;    // SR (with the four fields below) rather than RR
    std::uint64_t ntp = 0;  // NTP format: seconds << 32 | fraction
    std::uint32_t rtpTimestamp = 0;
    std::uint32_t packetCount = 0;
    std::uint32_t octetCount = 0;
    bool haveBlock = false;
    RtcpBlock block;
    const char* cname = "";  // at most 255 bytes each are sent
    const char* name = "";   // not sent when empty
    bool bye = false;
};

// Lays out the compound packet (report, SDES, then BYE when asked) in `out`; returns its length,
// or 0 when `room` is too small.
int BuildRtcpCompound(const RtcpReport& report, std::uint8_t* out, int room);

// What a peer's compound packet tells: its sender report, the report block about `ourSsrc`,
// and whether it said BYE.
struct RtcpPeerReport {
    int packets = 0;
    bool haveSenderReport = false;
    std::uint32_t senderSsrc = 0;
    std::uint64_t ntp = 0;
    std::uint32_t rtpTimestamp = 0;
    std::uint32_t packetCount = 0;
    std::uint32_t octetCount = 0;
    bool haveBlock = false;
    RtcpBlock block;
    bool bye = false;
};

// RFC 3550's validity checks of a compound packet: version 2 throughout, a report first and
// without padding, padding only in the last packet, the lengths adding up exactly to the
// datagram, report counts that fit their packet. Packet types it does not use are skipped.
// Fills `out` only when valid.
bool ParseRtcpCompound(const std::uint8_t* data, int length, std::uint32_t ourSsrc,
                       RtcpPeerReport* out);

// Whether a datagram on a multiplexed port is RTCP (RFC 5761: second byte 192 to 223).
bool IsRtcpDatagram(const std::uint8_t* data, int length);

// The receiver statistics of one peer source (RFC 3550 appendix A.1 and A.3).
struct RtcpSourceStats {
    bool started = false;
    std::uint32_t ssrc = 0;
    std::uint16_t maxSequence = 0;
    std::uint32_t cycles = 0;  // count of wraps, << 16
    std::uint32_t baseSequence = 0;
    std::uint32_t received = 0;
    // Follows one accepted packet; a new SSRC, or a jump beyond 3000, starts the source over.
    void Note(std::uint32_t packetSsrc, std::uint16_t sequence);
    std::uint32_t ExtendedHighest() const { return cycles + maxSequence; }
};

// A report block's loss fields from a source's counts (RFC 3550 A.3). `expectedPrior` and
// `receivedPrior` hold the previous report's counts (0 for a source's first) and move on.
void FillRtcpLoss(std::uint32_t baseSequence, std::uint32_t extendedHighest, std::uint32_t received,
                  std::uint32_t* expectedPrior, std::uint32_t* receivedPrior, RtcpBlock* block);

// RFC 3550 6.3.1 for two parties: the deterministic interval (at least 5 s, 2.5 s before the
// first report) for `bandwidthBps` of session bandwidth, 5 % of it for RTCP, `averageBytes` per
// report, times `random` in [0.5, 1.5) and divided by e - 3/2. In 1/65536 s.
std::uint64_t RtcpInterval(bool initial, std::uint32_t bandwidthBps, std::uint32_t averageBytes,
                           double random);

// Round trip from a report block received at `arrival` (middle 32 bits of NTP time): 0 when it
// carries no LSR, and never less than 0. In 1/65536 s.
std::uint32_t RtcpRoundTrip(const RtcpBlock& block, std::uint32_t arrival);

}  // namespace qv

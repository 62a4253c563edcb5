/*
 * Runs RTCP for the one global link. OpenRtcp resets the state, takes the clock bases and raises
 * reporting last, which lets RtcpCaptureTick send a report whenever one is due. On the receiving
 * side RtcpNoteRtp and ReadRtcp publish the peer's counts and its last sender report as atomics in
 * RtcpShared, where BuildReport picks them up for the next block. sendClaim keeps the periodic
 * report and SendRtcpBye from using RtcpSender at the same time. SendRtcpBye has to come before
 * CloseRtcp, since it sends nothing once rtcpRunning is 0.
 */
#include "link/rtcp_link.h"

#include <cstdio>
#include <cstring>
#include <random>
#include <thread>

#include "codecs/codec_table.h"
#include "diag/log.h"
#include "link/capture.h"
#include "link/udp.h"
#include "platform/sockets.h"
#include "platform/timer.h"

namespace qv {

namespace {

constexpr std::uint64_t kNtpUnixOffset = 2208988800u;  // 1900 to 1970, in seconds
constexpr std::uint32_t kAverageReportBytes = 100;     // our compound with UDP/IP headers
constexpr std::int64_t kTicks = ITimer::kPerformanceFrequency;
char g_cname[24];  // this run's CNAME: random, as RFC 7022 advises (user-interface thread)

std::int64_t Now() {
    std::int64_t count = 0;
    QueryPerformanceCounter(&count);
    return count;
}

// Adds the ticks since OpenRtcp to the time taken there, so a change of the wall clock during a
// call does not move our NTP time. Whole seconds and the rest are converted apart because shifting
// the full tick count by 32 bits would overflow in time; a rest of kTicks / 2 becomes 0x80000000.
std::uint64_t NtpAt(const RtcpShared& shared, std::int64_t counter) {
    const std::int64_t delta = counter - shared.counterBase;
    const std::uint64_t seconds = static_cast<std::uint64_t>(delta / kTicks);
    const std::uint64_t fraction =
        (static_cast<std::uint64_t>(delta % kTicks) << 32) / static_cast<std::uint64_t>(kTicks);
    return shared.ntpBase + (seconds << 32) + fraction;
}

// When the kernel took in the datagram just read from the socket of RTCP mode `mode`: our
// thread may come to it later under load, and RFC 3550's arrival time (of a report for the
// round trip, of a sender report for DLSR) is the datagram's, not our reading's.
std::int64_t ArrivalOfLastRead(const LinkState& link, int mode) {
    const std::int64_t now = Now();
    std::int64_t ageUs = 0;
    DWORD returned = 0;
    BeginSocketUse();  // the stop closes no socket meanwhile
    // Mode 1 has a socket for RTCP alone; otherwise reports share the RTP socket.
    const SOCKET s = mode == 1 ? link.rtcpSocket.load() : link.udpSocket.load();
    const bool known = IsSocket(s) && WSAIoctl(s, SIO_DATAGRAM_AGE, nullptr, 0, &ageUs,
                                               sizeof ageUs, &returned, nullptr, nullptr) == 0;
    EndSocketUse();
    if (!known || ageUs < 0 || ageUs > 1000000) return now;  // a second is not this call's pace
    return now - ageUs * kTicks / 1000000;
}

// The short form used by LSR and DLSR: 16 bits of seconds and 16 of fraction. 5.5 s, 0x580000000,
// becomes 0x58000; the value wraps every 65536 s.
std::uint32_t Middle(std::uint64_t ntp) {
    return static_cast<std::uint32_t>(ntp >> 16);
}

// [0.5, 1.5) from the sender's own generator (xorshift: no allocation, no lock).
double Random(RtcpSender& sender) {
    std::uint64_t x = sender.random;
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    sender.random = x;
    // The top 53 bits divided by 2^53 give [0, 1) without rounding, as a double holds 53 bits
    // exactly.
    return 0.5 + static_cast<double>(x >> 11) / 9007199254740992.0;
}

// Converts the interval from 1/65536 s to counter ticks: 327680 units are 5 s, or 5 * kTicks.
// Codec and packet time are read anew at each call, so a change during the call counts from the
// next interval. It draws from the sender's generator, which must be seeded before.
std::int64_t NextInterval(LinkState& link, bool initial) {
    const std::uint64_t units =
        RtcpInterval(initial, RtcpSessionBandwidth(link.codecType.load(), link.packTime.load()),
                     kAverageReportBytes, Random(link.rtcpSender));
    return static_cast<std::int64_t>(units * static_cast<std::uint64_t>(kTicks) / 65536u);
}

// Our report as of `now`, with the block about the peer's stream once one was heard.
int BuildReport(LinkState& link, std::int64_t now, bool bye, std::uint8_t* out, int room) {
    // Each call moves the send history and the loss counts on, so it is made once per report and
    // under the send claim.
    RtcpSender& sender = link.rtcpSender;
    RtcpShared& shared = link.rtcpShared;
    RtcpReport r;
    r.ssrc = link.ssrc.load();
    const std::uint64_t packets = link.counters.packetsSent.load(std::memory_order_relaxed);
    // A sender report while we sent since the one before (RFC 3550 6.4: we_sent).
    r.sender = packets != sender.packetsAtLastReport || sender.sentSincePrevious;
    // Remembers sending for one report longer. With 100 packets at the last report, counts of 150,
    // 150, 150 give a sender report twice and then a receiver report. Both this line and the one
    // above need the old count, so it is replaced after them.
    sender.sentSincePrevious = packets != sender.packetsAtLastReport;
    sender.packetsAtLastReport = packets;
    const std::uint64_t ntp = NtpAt(shared, now);
    r.ntp = ntp;
    r.rtpTimestamp = link.timestamp.load(std::memory_order_relaxed);
    r.packetCount = static_cast<std::uint32_t>(packets);
    r.octetCount = static_cast<std::uint32_t>(shared.payloadOctets.load(std::memory_order_relaxed));
    if (shared.haveSource.load(std::memory_order_acquire) != 0) {
        const std::uint32_t ssrc = shared.sourceSsrc.load(std::memory_order_relaxed);
        const std::uint32_t base = shared.sourceBase.load(std::memory_order_relaxed);
        // Highest and received share one 64-bit word, so they belong to the same packet; two
        // separate loads could show a loss that never happened.
        const std::uint64_t counts = shared.sourceCounts.load(std::memory_order_relaxed);
        // The base is compared too, because a source can start over under the same SSRC. Priors
        // kept from before would then exceed the new counts and spoil the interval's loss.
        if (ssrc != sender.reportedSsrc || base != sender.reportedBase) {
            sender.reportedSsrc = ssrc;  // a new source: its first report counts from its start
            sender.reportedBase = base;
            sender.expectedPrior = 0;
            sender.receivedPrior = 0;
        }
        r.haveBlock = true;
        r.block.ssrc = ssrc;
        FillRtcpLoss(base, static_cast<std::uint32_t>(counts >> 32),
                     static_cast<std::uint32_t>(counts), &sender.expectedPrior,
                     &sender.receivedPrior, &r.block);
        r.block.jitter =
            static_cast<std::uint32_t>(link.counters.jitterSamples.load(std::memory_order_relaxed));
        const std::uint64_t last = shared.lastSenderReport.load(std::memory_order_relaxed);
        // ReadRtcp packs the peer's time in the upper half and our arrival time in the lower. An
        // arrival at 0x50000 and a report at 0x78000 give a DLSR of 0x28000, 2.5 s. Before any
        // sender report came, both fields are 0.
        r.block.lsr = static_cast<std::uint32_t>(last >> 32);
        r.block.dlsr = r.block.lsr ? Middle(ntp) - static_cast<std::uint32_t>(last) : 0;
    }
    char name[kUserNameBytes];
    link.userName.Copy(name);
    r.cname = g_cname;
    r.name = name;
    r.bye = bye;
    return BuildRtcpCompound(r, out, room);
}

// Protects (with keys) and sends one compound packet; the caller holds the send claim.
void SendReport(LinkState& link, std::uint8_t* packet, int size) {
    // BuildRtcpCompound returns 0 when the report did not fit.
    if (size <= 0) return;
    // Encrypts in place and updates size. A report that cannot be protected is counted and
    // dropped, not sent in the clear.
    if (link.srtpActive.load(std::memory_order_acquire) != 0 &&
        link.srtp.ProtectRtcp(packet, &size) != SrtpVerdict::Ok) {
        link.counters.srtpSendFailures.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    const int mode = link.rtcpRunning.load(std::memory_order_relaxed);
    // Mode 1 sends to the port above the peer's RTP port, the other mode to the RTP port itself.
    const SOCKADDR_IN to =
        MakeSockAddr(link.remoteAddress.load(),
                     static_cast<std::uint16_t>(link.remotePort.load() + (mode == 1 ? 1 : 0)));
    BeginSocketUse();
    const SOCKET s = mode == 1 ? link.rtcpSocket.load() : link.udpSocket.load();
    int sent = IsSocket(s) ? sendto(s, reinterpret_cast<const char*>(packet), size, 0, &to,
                                    static_cast<int>(sizeof to))
                           : SOCKET_ERROR;
    // As for RTP: a connected socket reports an earlier datagram's refusal on this send.
    if (sent == SOCKET_ERROR && IsSocket(s) && WSAGetLastError() == WSAECONNREFUSED)
        sent = sendto(s, reinterpret_cast<const char*>(packet), size, 0, &to,
                      static_cast<int>(sizeof to));
    EndSocketUse();
    if (sent == size) {
        link.counters.rtcpSent.fetch_add(1, std::memory_order_relaxed);
    } else if (const std::uint32_t count = SendLineDue(link.rtcpSender.line)) {
        LogMessage("send RTCP report failed (%u since the last line)!   %s(%d)", count, __FILE__,
                   __LINE__);
    }
}

}  // namespace

std::uint32_t RtcpSessionBandwidth(std::uint16_t codecType, std::uint16_t packTime) {
    const CodecInfo* codec = CodecByType(codecType);
    // A packet time outside 10 to 2000 ms counts as 60, which also keeps the division below from a
    // zero.
    const std::uint32_t ms = packTime >= 10 && packTime <= 2000 ? packTime : 60;
    // Multiplied before dividing, so the integer division loses less than a byte. 8000 bytes a
    // second in 20 ms packets add 2000 bytes of headers, giving 2 * 8 * 10000 = 160000 bit/s. An
    // unknown codec, or one without audio, counts as 8000 bytes a second.
    const std::uint32_t payload =
        codec && codec->HasAudio() ? 8000u * codec->frameBytes / codec->frameSamples : 8000u;
    // Both directions: payload, and RTP, UDP and IPv4 headers (40 bytes) per packet.
    return 2 * 8 * (payload + 40 * 1000 / ms);
}

void OpenRtcp() {
    LinkState& link = Link();
    // Both flags go down first, so each early return below leaves RTCP off and the call goes on
    // without reports.
    link.rtcpRunning.store(0);
    link.rtcpShared.reporting.store(0);
    const int mode = link.rtcpMode.load();
    if (mode != 1 && mode != 2) return;
    if (!IsSocket(link.udpSocket.load())) return;  // the link sends and hears nothing
    if (mode == 1) {
        const SOCKET s = CreateUdpSocket(link.localAddress.load(),
                                         static_cast<std::uint16_t>(link.localPort.load() + 1), 1);
        if (s == INVALID_SOCKET) {
            LogMessage("RTCP socket on port %u could not be made: no reports this call!   %s(%d)",
                       static_cast<unsigned>(static_cast<std::uint16_t>(link.localPort.load() + 1)),
                       __FILE__, __LINE__);
            return;
        }
        link.rtcpSocket.store(s);
    }
    // Starts the kernel's arrival stamps on the socket the reports come to (none is read yet).
    std::int64_t unused = 0;
    DWORD returned = 0;
    WSAIoctl(mode == 1 ? link.rtcpSocket.load() : link.udpSocket.load(), SIO_DATAGRAM_AGE, nullptr,
             0, &unused, sizeof unused, &returned, nullptr, nullptr);
    RtcpShared& shared = link.rtcpShared;
    shared.haveSource.store(0);
    shared.sourceSsrc.store(0);
    shared.sourceBase.store(0);
    shared.sourceCounts.store(0);
    shared.lastSenderReport.store(0);
    shared.payloadOctets.store(0);
    shared.sendClaim.store(0);
    // Both bases stand for the same moment, one on the counter and one as NTP time; NtpAt depends
    // on the pair.
    shared.counterBase = Now();
    shared.ntpBase = (static_cast<std::uint64_t>(CurrentTime()) + kNtpUnixOffset) << 32;
    link.rtcpSource = RtcpSourceStats{};
    link.rtcpSender = RtcpSender{};
    std::uint64_t seed = 0;
    // random_device may throw. The call then goes on with a seed from the counter and our SSRC,
    // and with the SSRC in hex as its CNAME.
    try {
        std::random_device device;
        seed = std::uint64_t{device()} << 32 | device();
        static const char kChars[] =
            "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        // 64 characters carry 6 bits each, so 16 of them hold 96 random bits.
        for (int i = 0; i < 16; ++i) g_cname[i] = kChars[device() % 64];
        g_cname[16] = '\0';
    } catch (...) {
        seed = static_cast<std::uint64_t>(shared.counterBase) ^ link.ssrc.load();
        std::snprintf(g_cname, sizeof g_cname, "%08x", static_cast<unsigned>(link.ssrc.load()));
    }
    link.rtcpSender.random = seed | 1;  // xorshift's state is never 0
    // Needs the seed set above, as the interval is randomised.
    link.rtcpSender.nextReport = shared.counterBase + NextInterval(link, true);
    link.rtcpRunning.store(mode);
    // Raised last: a capture thread that sees 1 may use the sender state and the clock bases at
    // once, so they must be complete by now.
    shared.reporting.store(1);
}

void SendRtcpBye() {
    LinkState& link = Link();
    RtcpShared& shared = link.rtcpShared;
    if (link.rtcpRunning.load() == 0) return;
    // Lowered before waiting for the claim, so later ticks return at once instead of competing for
    // it.
    shared.reporting.store(0);
    // The capture thread holds the claim for one report or one protected packet at most.
    while (shared.sendClaim.exchange(1, std::memory_order_acquire) != 0) std::this_thread::yield();
    // The report may fill kRtcpMaxBytes; the rest is room for what SRTCP appends.
    alignas(16) std::uint8_t packet[kRtcpMaxBytes + kSrtpMaxTrailerBytes];
    SendReport(link, packet, BuildReport(link, Now(), true, packet, kRtcpMaxBytes));
    shared.sendClaim.store(0, std::memory_order_release);
}

void CloseRtcp() {
    LinkState& link = Link();
    // Taken out before the wait, so a use that begins later finds no socket, and closed after it,
    // so the number cannot be reused under a running call. The RTP socket shared in the other mode
    // is not closed here.
    const SOCKET s = link.rtcpSocket.exchange(INVALID_SOCKET);
    if (IsSocket(s)) {
        WaitForSocketUsers();  // a read or a report that had the old number has returned
        closesocket(s);
    }
    link.rtcpRunning.store(0);
}

void RtcpCaptureTick(LinkState& link) {
    RtcpShared& shared = link.rtcpShared;
    if (shared.reporting.load(std::memory_order_acquire) == 0) return;
    const std::int64_t now = Now();
    RtcpSender& sender = link.rtcpSender;
    if (now < sender.nextReport) return;
    // Does not wait, unlike SendRtcpBye: when the claim is taken the capture thread simply goes
    // on.
    if (shared.sendClaim.exchange(1, std::memory_order_acquire) != 0) return;  // the stop's BYE
    alignas(16) std::uint8_t packet[kRtcpMaxBytes + kSrtpMaxTrailerBytes];
    SendReport(link, packet, BuildReport(link, now, false, packet, kRtcpMaxBytes));
    // Counted from now and not from the time that was due, so a late tick is not followed by a
    // burst of reports.
    sender.nextReport = now + NextInterval(link, false);
    sender.initial = false;
    shared.sendClaim.store(0, std::memory_order_release);
}

void RtcpNoteRtp(LinkState& link, const RtpPayload& packet) {
    RtcpSourceStats& source = link.rtcpSource;
    source.Note(packet.ssrc, packet.sequenceNumber);
    RtcpShared& shared = link.rtcpShared;
    shared.sourceSsrc.store(source.ssrc, std::memory_order_relaxed);
    shared.sourceBase.store(source.baseSequence, std::memory_order_relaxed);
    shared.sourceCounts.store(std::uint64_t{source.ExtendedHighest()} << 32 | source.received,
                              std::memory_order_relaxed);
    // Stored last with release: once BuildReport sees 1, the source fields above have been set at
    // least once.
    shared.haveSource.store(1, std::memory_order_release);
}

RtcpReceipt ReadRtcp(LinkState& link, std::uint8_t* data, int length) {
    // Asked first, because the age belongs to the datagram last read from the socket; the time
    // spent on decryption and parsing stays out of the round trip.
    const std::int64_t arrivedAt = ArrivalOfLastRead(link, link.rtcpRunning.load());
    bool shortTag = false;
    // With keys, a report has to pass authentication and the replay check before the parser sees
    // it, and the peer's figures are stored only after both.
    if (link.srtpActive.load(std::memory_order_acquire) != 0) {
        switch (link.srtp.UnprotectRtcp(data, &length, &shortTag)) {
            case SrtpVerdict::Ok:
                break;
            case SrtpVerdict::AuthFailed:
                return RtcpReceipt::AuthFailed;
            case SrtpVerdict::Replayed:
                return RtcpReceipt::Replayed;
            default:
                return RtcpReceipt::Other;
        }
    }
    RtcpPeerReport r;
    if (!ParseRtcpCompound(data, length, link.ssrc.load(), &r)) return RtcpReceipt::Malformed;
    LinkCounters& counters = link.counters;
    counters.rtcpReceived.fetch_add(1, std::memory_order_relaxed);
    // Each one is counted, but only the first is logged.
    if (shortTag && counters.srtcpShortTags.fetch_add(1, std::memory_order_relaxed) == 0)
        LogMessage(
            "SRTCP from the peer has 32-bit tags, not the 80-bit ones of RFC 4568: accepted for "
            "AES_CM_128_HMAC_SHA1_32   %s(%d)",
            __FILE__, __LINE__);
    // Expressed on the same clock as the NTP times we send, so the LSR the peer echoes can be
    // subtracted without the two clocks agreeing.
    const std::uint32_t arrival = Middle(NtpAt(link.rtcpShared, arrivedAt));
    // Both halves go in one store, so BuildReport cannot pair one report's time with another's
    // arrival.
    if (r.haveSenderReport)
        link.rtcpShared.lastSenderReport.store(std::uint64_t{Middle(r.ntp)} << 32 | arrival,
                                               std::memory_order_relaxed);
    if (r.haveBlock) {
        counters.peerReports.fetch_add(1, std::memory_order_relaxed);
        counters.peerFractionLost.store(r.block.fractionLost, std::memory_order_relaxed);
        counters.peerCumulativeLost.store(r.block.cumulativeLost, std::memory_order_relaxed);
        counters.peerJitterSamples.store(r.block.jitter, std::memory_order_relaxed);
        if (r.block.lsr != 0) {
            // Held in 64 bits so that the product below does not overflow: 3277 units, about 0.05
            // s, become 3277000000 / 65536 = 50003 microseconds.
            const std::uint64_t rtt = RtcpRoundTrip(r.block, arrival);
            counters.roundTripUs.store(static_cast<std::uint32_t>(rtt * 1000000u / 65536u),
                                       std::memory_order_relaxed);
        }
    }
    // A repeated BYE finds the flag already set and is not logged again.
    if (r.bye && counters.peerBye.exchange(1, std::memory_order_relaxed) == 0)
        LogMessage("RTCP BYE from the peer: it ended its call!   %s(%d)", __FILE__, __LINE__);
    return RtcpReceipt::Accepted;
}

}  // namespace qv

// RTCP: the compound packets against hand-laid bytes, the reading of a peer's compound packets
// with the malformed kinds, the receiver statistics and round trip against hand-computed
// values, the interval's bounds; and the link on the fakes in each mode: reports at the
// interval with what the peer sent and what it reported, BYE at the end, SRTCP with keys.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "control/quorvel_ctrl.h"
#include "link/link_state.h"
#include "link/rtcp.h"
#include "link/srtp.h"
#include "support/fake_platform.h"
#include "support/test_support.h"

namespace qv {
namespace {

using Bytes = std::vector<std::uint8_t>;

std::uint32_t WordOf(std::initializer_list<std::uint8_t> b) {
    std::uint32_t w;
    std::memcpy(&w, std::data(b), 4);
    return w;
}

const std::uint32_t kOurs = WordOf({0x44, 0x33, 0x22, 0x11});
const std::uint32_t kTheirs = WordOf({0xAA, 0xBB, 0xCC, 0xDD});

TEST(RtcpPacketTest, ASenderReportWithABlockSdesAndByeIsLaidOutByteForByte) {
    RtcpReport r;
    r.ssrc = kOurs;
    r.sender = true;
    r.ntp = 0x83AA7E8080000000ull;
    r.rtpTimestamp = 0x1000;
    r.packetCount = 3;
    r.octetCount = 1440;
    r.haveBlock = true;
    r.block = {kTheirs, 0x40, -2, 0x00010005, 0x20, 0x12345678, 0x00010000};
    r.cname = "abc";
    r.name = "alice";
    r.bye = true;
    const Bytes expected = {
        0x81, 200,  0,    12,   0x44, 0x33, 0x22, 0x11,  // SR, one block, 13 words
        0x83, 0xAA, 0x7E, 0x80, 0x80, 0,    0,    0,     // NTP
        0,    0,    0x10, 0,    0,    0,    0,    3,    0,    0,    0x05, 0xA0,  // RTP ts, counts
        0xAA, 0xBB, 0xCC, 0xDD, 0x40, 0xFF, 0xFF, 0xFE,  // block: source, 25 %, -2
        0,    1,    0,    5,    0,    0,    0,    0x20,  // highest, jitter
        0x12, 0x34, 0x56, 0x78, 0,    1,    0,    0,     // LSR, DLSR
        0x81, 202,  0,    5,    0x44, 0x33, 0x22, 0x11,  // SDES, one chunk
        1,    3,    'a',  'b',  'c',  2,    5,    'a',  'l',  'i',  'c',  'e',
        0,    0,    0,    0,    0x81, 203,  0,    1,    0x44, 0x33, 0x22, 0x11,  // BYE
    };
    std::uint8_t out[kRtcpMaxBytes];
    const int n = BuildRtcpCompound(r, out, sizeof out);
    EXPECT_EQ(expected, Bytes(out, out + n));
    EXPECT_EQ(0, BuildRtcpCompound(r, out, n - 1));  // no room: nothing

    // A receiver report without a block, no name: RR and a CNAME only.
    RtcpReport rr;
    rr.ssrc = kOurs;
    rr.cname = "abcdef";
    const Bytes expectedRr = {0x80, 201,  0, 1, 0x44, 0x33, 0x22, 0x11, 0x81, 202, 0, 4, 0x44, 0x33,
                              0x22, 0x11, 1, 6, 'a',  'b',  'c',  'd',  'e',  'f', 0, 0, 0,    0};
    EXPECT_EQ(expectedRr, Bytes(out, out + BuildRtcpCompound(rr, out, sizeof out)));
}

Bytes Compound(bool bye = false, std::uint32_t about = kOurs) {
    RtcpReport r;
    r.ssrc = kTheirs;
    r.sender = true;
    r.ntp = 0x0102030405060708ull;
    r.packetCount = 9;
    r.haveBlock = true;
    r.block = {about, 26, 5, 70000, 12, 0x11112222, 0x3333};
    r.cname = "peer";
    r.bye = bye;
    std::uint8_t out[kRtcpMaxBytes];
    return Bytes(out, out + BuildRtcpCompound(r, out, sizeof out));
}

TEST(RtcpPacketTest, APeersCompoundPacketGivesItsReportAndTheBlockAboutUs) {
    RtcpPeerReport r;
    Bytes d = Compound(true);
    ASSERT_TRUE(ParseRtcpCompound(d.data(), static_cast<int>(d.size()), kOurs, &r));
    EXPECT_EQ(3, r.packets);
    EXPECT_TRUE(r.haveSenderReport);
    EXPECT_EQ(kTheirs, r.senderSsrc);
    EXPECT_EQ(0x0102030405060708ull, r.ntp);
    EXPECT_EQ(9u, r.packetCount);
    ASSERT_TRUE(r.haveBlock);
    EXPECT_EQ(26, r.block.fractionLost);
    EXPECT_EQ(5, r.block.cumulativeLost);
    EXPECT_EQ(70000u, r.block.highestSequence);
    EXPECT_EQ(0x11112222u, r.block.lsr);
    EXPECT_TRUE(r.bye);
    // A block about another source is not ours; unknown packet types (APP) are passed over.
    d = Compound();
    const Bytes app = {0x80, 204, 0, 2, 1, 2, 3, 4, 'n', 'a', 'm', 'e'};
    d.insert(d.end(), app.begin(), app.end());
    ASSERT_TRUE(ParseRtcpCompound(d.data(), static_cast<int>(d.size()), kTheirs, &r));
    EXPECT_FALSE(r.haveBlock);
    EXPECT_FALSE(r.bye);
    // Padding on the last packet is allowed.
    d = Compound();
    d.insert(d.end(), {0xA0, 203, 0, 1, 0, 0, 0, 4});  // BYE with no source and 4 pad bytes
    EXPECT_TRUE(ParseRtcpCompound(d.data(), static_cast<int>(d.size()), kOurs, &r));
    // Duplicates make the cumulative loss negative: a 24-bit signed count.
    RtcpReport duplicated;
    duplicated.ssrc = kTheirs;
    duplicated.haveBlock = true;
    duplicated.block = {kOurs, 0, -3, 70000, 12, 0, 0};
    duplicated.cname = "peer";
    std::uint8_t out[kRtcpMaxBytes];
    ASSERT_TRUE(ParseRtcpCompound(out, BuildRtcpCompound(duplicated, out, sizeof out), kOurs, &r));
    EXPECT_EQ(-3, r.block.cumulativeLost);
}

TEST(RtcpPacketTest, MalformedCompoundPacketsAreRefused) {
    const Bytes good = Compound();
    struct Case {
        const char* what;
        Bytes bytes;
    };
    std::vector<Case> cases;
    auto with = [&](const char* what, auto change) {
        Bytes b = good;
        change(b);
        cases.push_back({what, b});
    };
    with("version 1", [](Bytes& b) { b[0] = static_cast<std::uint8_t>((b[0] & 0x3F) | 0x40); });
    with("version 2 first, 3 later", [](Bytes& b) { b[52] |= 0xC0; });
    with("SDES first", [](Bytes& b) { b.erase(b.begin(), b.begin() + 52); });
    with("padding on the first packet", [](Bytes& b) { b[0] |= 0x20; });
    with("length past the datagram", [](Bytes& b) { b[3] = 40; });
    with("bytes after the last packet", [](Bytes& b) { b.insert(b.end(), {0, 0, 0, 0}); });
    with("cut short", [](Bytes& b) { b.resize(b.size() - 4); });
    with("two blocks counted, one there", [](Bytes& b) {
        b[0] = 0x82;
        b[3] = 12;
    });
    with("only a header", [](Bytes& b) { b.resize(4); });
    with("nothing", [](Bytes& b) { b.clear(); });
    with("pad count past its packet", [](Bytes& b) {
        b.insert(b.end(), {0xA0, 203, 0, 1, 0, 0, 0, 9});
    });
    with("BYE counting more sources than it has", [](Bytes& b) {
        b.insert(b.end(), {0x82, 203, 0, 1, 1, 2, 3, 4});
    });
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RtcpPeerReport r;
        r.packets = 77;
        EXPECT_FALSE(
            ParseRtcpCompound(c.bytes.data(), static_cast<int>(c.bytes.size()), kOurs, &r));
        EXPECT_EQ(77, r.packets);  // left alone
    }
}

TEST(RtcpPacketTest, OnlyTheRtcpRangeIsTakenForRtcpOnAMultiplexedPort) {
    for (int second : {192, 200, 201, 203, 207, 223}) {
        const std::uint8_t d[2] = {0x80, static_cast<std::uint8_t>(second)};
        EXPECT_TRUE(IsRtcpDatagram(d, 2)) << second;
    }
    for (int second : {0, 8, 18, 0x80 | 8, 191, 224}) {
        const std::uint8_t d[2] = {0x80, static_cast<std::uint8_t>(second)};
        EXPECT_FALSE(IsRtcpDatagram(d, 2)) << second;
    }
}

TEST(RtcpStatisticsTest, LossAndTheHighestSequenceFollowAHandCountedStream) {
    RtcpSourceStats s;
    std::uint32_t expectedPrior = 0, receivedPrior = 0;
    RtcpBlock b;
    // 65530 to 65535, 1, 2 (0 lost across the wrap), 4 (3 lost), then 2 again (late, counted).
    for (int seq : {65530, 65531, 65532, 65533, 65534, 65535, 1, 2, 4, 2}) s.Note(kTheirs, seq);
    FillRtcpLoss(s.baseSequence, s.ExtendedHighest(), s.received, &expectedPrior, &receivedPrior,
                 &b);
    EXPECT_EQ(65536u + 4, b.highestSequence);
    // Expected 65530..65540 = 11, received 10: 1 lost, 1/11 of 256 = 23.
    EXPECT_EQ(1, b.cumulativeLost);
    EXPECT_EQ(23, b.fractionLost);
    // The next interval: 5 to 14 with 7 and 8 missing: 10 expected, 8 received: 51.
    for (int seq = 5; seq <= 14; ++seq)
        if (seq != 7 && seq != 8) s.Note(kTheirs, static_cast<std::uint16_t>(seq));
    FillRtcpLoss(s.baseSequence, s.ExtendedHighest(), s.received, &expectedPrior, &receivedPrior,
                 &b);
    EXPECT_EQ(3, b.cumulativeLost);
    EXPECT_EQ(51, b.fractionLost);
    // Duplicates beyond loss: the fraction is 0, the cumulative count goes negative.
    for (int i = 0; i < 5; ++i) s.Note(kTheirs, 14);
    FillRtcpLoss(s.baseSequence, s.ExtendedHighest(), s.received, &expectedPrior, &receivedPrior,
                 &b);
    EXPECT_EQ(-2, b.cumulativeLost);
    EXPECT_EQ(0, b.fractionLost);
    // A new source, or a jump beyond the dropout limit, starts over.
    s.Note(kOurs, 100);
    EXPECT_EQ(1u, s.received);
    EXPECT_EQ(100u, s.baseSequence);
    s.Note(kOurs, 20000);
    EXPECT_EQ(20000u, s.baseSequence);
}

TEST(RtcpStatisticsTest, TheRoundTripIsArrivalLessLsrLessDlsr) {
    RtcpBlock b;
    b.lsr = 0x00010000;                                    // 1 s
    b.dlsr = 0x00008000;                                   // 0.5 s
    EXPECT_EQ(0x00000800u, RtcpRoundTrip(b, 0x00018800));  // 1.53125 s: 31.25 ms
    EXPECT_EQ(0u, RtcpRoundTrip(b, 0x00017000));           // the peer's clock says less: 0
    b.lsr = 0xFFFFF000;                                    // across the wrap of the middle word
    b.dlsr = 0x100;
    EXPECT_EQ(0x1300u, RtcpRoundTrip(b, 0x00000400));
    b.lsr = 0;  // no sender report seen yet
    EXPECT_EQ(0u, RtcpRoundTrip(b, 0x00018800));
}

TEST(RtcpStatisticsTest, TheIntervalIsRandomisedAroundFiveSecondsHalfAtFirst) {
    const double unit = 65536.0;
    EXPECT_NEAR(5.0 * 0.5 / 1.21828, RtcpInterval(false, 160000, 100, 0.5) / unit, 1e-3);
    EXPECT_NEAR(5.0 * 1.5 / 1.21828, RtcpInterval(false, 160000, 100, 1.4999999) / unit, 1e-3);
    EXPECT_NEAR(2.5 / 1.21828, RtcpInterval(true, 160000, 100, 1.0) / unit, 1e-3);
    // Where 5 % of the bandwidth cannot carry reports that often, they come less often.
    EXPECT_NEAR(2.0 * 100 / (800 / 8.0 * 0.05) / 1.21828, RtcpInterval(false, 800, 100, 1.0) / unit,
                1e-2);
}

// --- the link with RTCP, on the fakes -------------------------------------------------------

constexpr std::uint32_t kPeer = 0x7F000001;
constexpr std::uint16_t kLocalPort = 5004;
constexpr std::uint16_t kPeerPort = 5006;
const std::string kKeyA = "AES_CM_128_HMAC_SHA1_80 inline:AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwd";
const std::string kKeyB = "AES_CM_128_HMAC_SHA1_80 inline:ZGVmZ2hpamtsbW5vcHFyc3R1dnd4eXp7fH1+f4CB";

Bytes Rtp(std::uint16_t sequence, std::uint32_t timestamp = 0) {
    Bytes p(12 + 480, 0xD5);
    p[0] = 0x80;
    p[1] = 8;
    p[2] = static_cast<std::uint8_t>(sequence >> 8);
    p[3] = static_cast<std::uint8_t>(sequence);
    for (int i = 0; i < 4; ++i) p[4 + i] = static_cast<std::uint8_t>(timestamp >> (24 - 8 * i));
    std::memcpy(p.data() + 8, &kTheirs, 4);
    return p;
}

class RtcpLinkTest : public ::testing::Test {
protected:
    void SetUp() override {
        control.CreateControlWindow(nullptr, RECT{0, 0, 200, 100});
        control.SetLocalAddress("127.0.0.1", static_cast<SHORT>(kLocalPort));
        control.SetRemoteAddress("127.0.0.1", static_cast<SHORT>(kPeerPort));
        control.SetUserName("alice");
        control.SetCodecType(2);
        control.SetPackTime(60);
    }
    void TearDown() override {
        control.EndAudio();
        control.SetRtcpMode(0);
        control.SetCryptoKeys("", "");
        control.SetUserName("");
    }
    void Start(SHORT mode) {
        control.SetRtcpMode(mode);
        ASSERT_EQ(TRUE, control.StartAudio());
    }
    // `ms` of a call: the timer every 10 ms, a captured buffer every 60.
    void Run(int ms) {
        for (int t = 0; t < ms; t += 10) {
            fakes.timer.Tick();
            if (++ticks % 6 == 0) {
                ASSERT_TRUE(fakes.wave.DeliverCaptureConstant(500));
            }
        }
    }
    // Runs a captured buffer at a time until a report has gone, in the last buffer's step.
    void RunUntilReport() {
        const std::size_t before = Reports().size();
        for (int i = 0; i < 200 && Reports().size() == before; ++i) Run(60);
    }
    // The RTCP compound packets sent, decrypted with `session` when given.
    std::vector<fake::SentDatagram> Reports(CSrtpSession* session = nullptr) {
        std::vector<fake::SentDatagram> out;
        for (auto d : fakes.sockets.Sent()) {
            if (d.bytes.size() < 8 || !IsRtcpDatagram(d.bytes.data(), 2)) continue;
            if (session) {
                int n = static_cast<int>(d.bytes.size());
                EXPECT_EQ(SrtpVerdict::Ok, session->UnprotectRtcp(d.bytes.data(), &n));
                d.bytes.resize(static_cast<std::size_t>(n));
            }
            out.push_back(d);
        }
        return out;
    }
    RtcpPeerReport Read(const fake::SentDatagram& d) {
        RtcpPeerReport r;
        EXPECT_TRUE(
            ParseRtcpCompound(d.bytes.data(), static_cast<int>(d.bytes.size()), kTheirs, &r));
        return r;
    }
    LinkCounters& Counters() { return Link().counters; }

    test::CFakePlatform fakes;
    test::LogCapture log;
    CQuorvelCtrl control;
    int ticks = 0;
};

TEST_F(RtcpLinkTest, MultiplexedReportsCarryWhatWasSentAndHeardAndTheRoundTrip) {
    Start(2);
    const SOCKET s = Link().udpSocket.load();
    EXPECT_EQ(1u, fakes.sockets.OpenSockets().size());  // no second socket
    Run(900);
    EXPECT_TRUE(Reports().empty());  // the first report waits at least 1.03 s
    // One a tick (80 samples apart), 160 samples of audio each: the transit changes by 80,
    // 240 and 80 samples, so RFC 3550's estimate is 80/16, then +(240-5)/16, +(80-19.7)/16:
    // 23 samples, as the integer form of A.8 rounds it.
    for (std::uint16_t seq : {100, 101, 103, 104}) {
        fakes.sockets.Inject(s, Rtp(seq, 160u * (seq - 100u)), kPeer, kPeerPort);
        Run(10);
    }
    Run(20);  // back in step with the captured buffers: a report leaves at a step's end
    RunUntilReport();
    auto reports = Reports();
    ASSERT_EQ(1u, reports.size());
    EXPECT_EQ(kPeerPort, reports[0].port);
    RtcpPeerReport first;
    ASSERT_TRUE(ParseRtcpCompound(reports[0].bytes.data(),
                                  static_cast<int>(reports[0].bytes.size()), kTheirs, &first));
    ASSERT_TRUE(first.haveSenderReport);
    EXPECT_EQ(Link().ssrc.load(), first.senderSsrc);
    EXPECT_GT(first.packetCount, 10u);
    ASSERT_TRUE(first.haveBlock);  // about the peer: 5 expected, 4 came
    EXPECT_EQ(1, first.block.cumulativeLost);
    EXPECT_EQ(51, first.block.fractionLost);
    EXPECT_EQ(104u, first.block.highestSequence);
    EXPECT_EQ(23u, first.block.jitter);
    EXPECT_EQ(0u, first.block.lsr);
    const std::string text(reports[0].bytes.begin(), reports[0].bytes.end());
    EXPECT_NE(std::string::npos, text.find(std::string("\x02\x05") + "alice"));

    // The peer's report: its SR, and its block about our stream, sent 20 ms after our SR
    // arrived; it comes back 30 ms after our report left.
    RtcpReport peer;
    peer.ssrc = kTheirs;
    peer.sender = true;
    peer.ntp = 0xABCDEF0012340000ull;
    peer.haveBlock = true;
    peer.block = {Link().ssrc.load(), 64, 7, 500, 16, static_cast<std::uint32_t>(first.ntp >> 16),
                  20 * 65536 / 1000};
    peer.cname = "peer";
    std::uint8_t out[kRtcpMaxBytes];
    const int n = BuildRtcpCompound(peer, out, sizeof out);
    Run(30);
    // The kernel took it in 5 ms before the receive thread read it.
    fakes.sockets.Inject(s, Bytes(out, out + n), kPeer, kPeerPort, 5000);
    Run(10);
    EXPECT_EQ(1u, Counters().rtcpReceived.load());
    EXPECT_EQ(64u, Counters().peerFractionLost.load());
    EXPECT_EQ(7, Counters().peerCumulativeLost.load());
    EXPECT_EQ(16u, Counters().peerJitterSamples.load());
    // Arrived 35 ms after our report left (read at 40), less the peer's 20 ms: 15 ms, to
    // NTP's rounding; our thread's lateness is not in it.
    EXPECT_NEAR(15000.0, Counters().roundTripUs.load(), 50.0);

    // The next report echoes the peer's SR: LSR its middle bits, DLSR the time since it
    // arrived (not since it was read).
    Run(7000);
    reports = Reports();
    ASSERT_GE(reports.size(), 2u);
    const RtcpPeerReport second = Read(reports[1]);
    EXPECT_EQ(0xEF001234u, second.block.lsr);
    const std::uint32_t arrived = static_cast<std::uint32_t>(second.ntp >> 16) - second.block.dlsr;
    EXPECT_NEAR(35 * 65536 / 1000,
                static_cast<double>(arrived - static_cast<std::uint32_t>(first.ntp >> 16)), 2.0);
    EXPECT_EQ(0, second.block.fractionLost);  // nothing new expected, nothing lost

    control.EndAudio();
    reports = Reports();
    EXPECT_TRUE(Read(reports.back()).bye);
    EXPECT_EQ(Counters().rtcpSent.load(), reports.size());
}

TEST_F(RtcpLinkTest, ReportsOnTheNextPortHaveTheirOwnSocket) {
    Start(1);
    const SOCKET rtp = Link().udpSocket.load();
    const SOCKET rtcp = Link().rtcpSocket.load();
    ASSERT_NE(rtp, rtcp);
    const auto info = fakes.sockets.Info(rtcp);
    EXPECT_EQ(kLocalPort + 1, info.boundPort);
    EXPECT_TRUE(info.connected);
    EXPECT_EQ(kPeerPort + 1, info.peerPort);
    // The first report comes within 3.1 s; a second may follow 2.05 s after it (RFC 3550's
    // randomised interval), so only the first is looked at.
    Run(4000);
    const auto reports = Reports();
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(rtcp, reports[0].socket);
    EXPECT_EQ(kPeerPort + 1, reports[0].port);

    const Bytes peer = Compound();
    fakes.sockets.Inject(rtcp, peer, kPeer, kPeerPort + 1);
    fakes.sockets.Inject(rtp, peer, kPeer, kPeerPort);  // not RTCP's port: read as RTP
    Run(10);
    EXPECT_EQ(1u, Counters().rtcpReceived.load());
    EXPECT_EQ(1u, Counters().rejectedPayloadType.load());
    control.EndAudio();
    EXPECT_FALSE(fakes.sockets.IsOpen(rtcp));
    EXPECT_TRUE(Read(Reports().back()).bye);
}

TEST_F(RtcpLinkTest, OffSendsNoReportAndReadsRtcpAsRtpAsBefore) {
    Start(0);
    EXPECT_EQ(1u, fakes.sockets.OpenSockets().size());
    fakes.sockets.Inject(Link().udpSocket.load(), Compound(), kPeer, kPeerPort);
    Run(12000);
    control.EndAudio();
    EXPECT_TRUE(Reports().empty());
    EXPECT_EQ(1u, Counters().rejectedPayloadType.load());
    EXPECT_EQ(0u, Counters().rtcpReceived.load());
}

TEST_F(RtcpLinkTest, WithKeysReportsAreSrtcpAndPlainOrBrokenOnesAreRefused) {
    ASSERT_EQ(TRUE, control.SetCryptoKeys(kKeyA.c_str(), kKeyB.c_str()));
    Start(2);
    CSrtpSession peer;
    const char* error = nullptr;
    SrtpKey a, b;
    ASSERT_TRUE(ParseSdesKey(kKeyA, &a, &error));
    ASSERT_TRUE(ParseSdesKey(kKeyB, &b, &error));
    ASSERT_TRUE(peer.Create(b, a, kTheirs, &error));
    const SOCKET s = Link().udpSocket.load();
    Run(4000);
    const auto reports = Reports(&peer);
    ASSERT_FALSE(reports.empty());
    EXPECT_TRUE(Read(reports[0]).haveSenderReport);

    Bytes report = Compound(false, Link().ssrc.load());
    fakes.sockets.Inject(s, report, kPeer, kPeerPort);  // in the clear
    int n = static_cast<int>(report.size());
    report.resize(report.size() + kSrtpMaxTrailerBytes);
    ASSERT_EQ(SrtpVerdict::Ok, peer.ProtectRtcp(report.data(), &n));
    report.resize(static_cast<std::size_t>(n));
    fakes.sockets.Inject(s, report, kPeer, kPeerPort);
    fakes.sockets.Inject(s, report, kPeer, kPeerPort);  // again
    Run(10);
    EXPECT_EQ(1u, Counters().rtcpReceived.load());
    // The plain one is no SRTCP at all: which check refuses it first depends on its last bytes.
    EXPECT_EQ(2u, Counters().srtpAuthFailures.load() + Counters().srtpReplays.load() +
                      Counters().srtpOtherFailures.load());
    EXPECT_LE(1u, Counters().srtpReplays.load());
    EXPECT_EQ(26u, Counters().peerFractionLost.load());
    // Broken inside, though authentic: refused as RTCP.
    Bytes junk = {0x80, 201, 0, 7, 0, 0, 0, 0};
    std::memcpy(junk.data() + 4, &kTheirs, 4);
    n = static_cast<int>(junk.size());
    junk.resize(junk.size() + kSrtpMaxTrailerBytes);
    ASSERT_EQ(SrtpVerdict::Ok, peer.ProtectRtcp(junk.data(), &n));
    junk.resize(static_cast<std::size_t>(n));
    fakes.sockets.Inject(s, junk, kPeer, kPeerPort);
    Run(10);
    EXPECT_EQ(1u, Counters().rtcpRejected.load());
    EXPECT_TRUE(log.Contains("RTCP packet is not valid, dropped!"));
    control.EndAudio();
    CSrtpSession fresh;  // the reports read above would be replays to `peer`
    ASSERT_TRUE(fresh.Create(b, a, kTheirs, &error));
    EXPECT_TRUE(Read(Reports(&fresh).back()).bye);
}

TEST_F(RtcpLinkTest, TheModeIsZeroOneOrTwo) {
    EXPECT_EQ(0, control.GetRtcpMode());
    control.SetRtcpMode(2);
    control.SetRtcpMode(3);
    EXPECT_EQ(2, control.GetRtcpMode());
    EXPECT_TRUE(
        log.Contains("RtcpMode 3 is not 0 (off), 1 (next port) or 2 (the RTP port): left at 2!"));
    control.SetRtcpMode(-1);
    EXPECT_EQ(2, control.GetRtcpMode());
}

}  // namespace
}  // namespace qv

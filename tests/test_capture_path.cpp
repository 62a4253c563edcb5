// The capture-and-send path on a running control with stepped fake devices: aggregation to
// PackTime (sizes, order, timestamps, the packet's capacity), the codecs, transmission off
// and on, the local meter, the device's buffers at start, failure and stop, and send failures.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "codecs/adpcm.h"
#include "codecs/g711.h"
#include "codecs/g729.h"
#include "control/quorvel_ctrl.h"
#include "link/capture.h"
#include "link/link_state.h"
#include "support/fake_platform.h"
#include "support/test_support.h"
#include "volume/level_dlg.h"

namespace qv {
namespace {

// Samples at or below 800 leave the gain control's gain at 1: the coded audio is the input.
constexpr std::int16_t kQuiet = 500;

// A sent datagram read back as RTP. The size field is that of the whole datagram, while payload
// starts after the fixed header and the cc contributing-source entries.
struct Packet {
    std::uint8_t payloadType;
    std::uint16_t sequence;
    std::uint32_t timestamp;
    int cc;
    std::vector<std::uint8_t> payload;
    std::size_t size;
};

// Reads the header fields in network byte order. A datagram shorter than the 12-byte fixed header
// keeps its size and leaves the other fields zero, so a test fails on values rather than on an
// out-of-range read.
Packet Decode(const fake::SentDatagram& d) {
    Packet p{};
    const auto& b = d.bytes;
    p.size = b.size();
    if (b.size() < 12) return p;
    p.cc = b[0] & 0x0F;
    // The mask drops the marker bit that shares this byte.
    p.payloadType = b[1] & 0x7F;
    p.sequence = static_cast<std::uint16_t>(b[2] << 8 | b[3]);
    // The top byte is widened to unsigned before the shift: as a promoted int, a value of 0x80 or
    // more would be shifted into the sign bit.
    p.timestamp = static_cast<std::uint32_t>(b[4]) << 24 | b[5] << 16 | b[6] << 8 | b[7];
    // Each contributing source takes 4 bytes: with cc at 4 the payload begins at 12 + 16 = 28.
    const std::size_t offset = 12 + 4 * static_cast<std::size_t>(p.cc);
    if (b.size() > offset) p.payload.assign(b.begin() + static_cast<long>(offset), b.end());
    return p;
}

// A-law codes each sample on its own, so a constant buffer becomes one byte repeated. The default
// of 480 samples is one 60 ms capture buffer at 8000 Hz.
std::vector<std::uint8_t> ALawOf(std::int16_t value, int samples = 480) {
    return std::vector<std::uint8_t>(static_cast<std::size_t>(samples), ALawEncodeSample(value));
}

// A control with its link between fake devices and sockets. A test calls Start, hands over buffers
// with Deliver and then looks at the datagrams, the log, the meter or the shared state behind
// Link(), which outlives the fixture.
class CapturePathTest : public ::testing::Test {
protected:
    void SetUp() override {
        // What an earlier test held back would lead this test's first packet.
        Link().pendingBytes = 0;
        Link().pendingMs = 0;
        control.CreateControlWindow(nullptr, RECT{0, 0, 200, 100});
        control.SetLocalAddress("127.0.0.1", 5004);
        control.SetRemoteAddress("127.0.0.1", 5006);
        // With an empty name the packets carry no contributing-source entries, so a datagram is 12
        // bytes plus payload.
        control.SetUserName("");
    }
    // Also runs after tests that have already called EndAudio themselves, and after failed starts,
    // so ending twice has to be harmless.
    void TearDown() override { control.EndAudio(); }

    // Starts the link and takes the timestamp and sequence number it begins with; tests compare
    // against these instead of assuming initial values. The call record and the log are cleared
    // last, so they hold what happens after the start. Sent datagrams are not cleared: a test that
    // starts several times has to do that itself. A failed assertion here leaves this helper but
    // not the calling test.
    void Start(SHORT codec, SHORT packTime) {
        control.SetCodecType(codec);
        control.SetPackTime(packTime);
        ASSERT_EQ(TRUE, control.StartAudio());
        timestamp0 = Link().timestamp.load();
        sequence0 = Link().sequenceNumber.load();
        fake::Calls().Clear();
        log.Clear();
    }
    // Delivers full 960-byte buffers of one sample value. The capture callback has finished its
    // work when a delivery returns, so results can be checked without waiting.
    void Deliver(std::int16_t value, int count = 1) {
        for (int i = 0; i < count; ++i) ASSERT_TRUE(fakes.wave.DeliverCaptureConstant(value));
    }
    std::vector<Packet> Packets() const {
        std::vector<Packet> out;
        for (const auto& d : fakes.sockets.Sent()) out.push_back(Decode(d));
        return out;
    }
    int LocalMeter() { return control.m_levelDialog.m_localMeter.GetPos(); }

    // Declared ahead of control, so it is destroyed after it: the control still has its fake
    // platform while it is being torn down.
    test::CFakePlatform fakes;
    test::LogCapture log;
    CQuorvelCtrl control;
    std::uint32_t timestamp0 = 0;
    std::uint16_t sequence0 = 0;
};

// --- aggregation to PackTime --------------------------------------------------------------

struct PackCase {
    const char* name;
    SHORT codec;
    SHORT packTime;
    // May exceed what the packets use up: ALaw120Odd delivers five buffers for two packets, and
    // the fifth stays held.
    int buffers;
    int packets;
    // Includes the 12 header bytes.
    std::size_t packetBytes;      // each datagram
    std::uint32_t timestampStep;  // the samples each packet carries, whatever PackTime is
    std::uint8_t payloadType;
};

class PackTimeTest : public CapturePathTest, public ::testing::WithParamInterface<PackCase> {};

TEST_P(PackTimeTest, BuffersGoOutInPacketsOfPackTime) {
    const PackCase& c = GetParam();
    if (c.codec == 6 && !G729Available()) GTEST_SKIP() << "built without G.729";
    Start(c.codec, c.packTime);
    Deliver(kQuiet, c.buffers);
    const auto packets = Packets();
    ASSERT_EQ(static_cast<std::size_t>(c.packets), packets.size());
    for (std::size_t i = 0; i < packets.size(); ++i) {
        EXPECT_EQ(c.packetBytes, packets[i].size) << i;
        EXPECT_EQ(c.payloadType, packets[i].payloadType);
        // The number is raised before sending, so the first packet carries sequence0 + 1. The cast
        // makes the expectation wrap from 65535 to 0 as the 16-bit field does.
        EXPECT_EQ(static_cast<std::uint16_t>(sequence0 + i + 1), packets[i].sequence);
        // A packet's timestamp already counts its own samples: the first packet of 480 samples
        // carries timestamp0 + 480.
        EXPECT_EQ(timestamp0 + c.timestampStep * (i + 1), packets[i].timestamp);
        EXPECT_EQ(0, packets[i].cc);
    }
    EXPECT_EQ(static_cast<std::uint32_t>(c.packets), Link().counters.packetsSent.load());
    // The streamed operand is evaluated when the expectation fails, and then a first line exists.
    EXPECT_TRUE(log.Lines().empty()) << log.Lines()[0];
    // Every send to the peer from the link's socket.
    for (const auto& d : fakes.sockets.Sent()) {
        EXPECT_EQ(Link().udpSocket.load(), d.socket);
        EXPECT_EQ(0x7F000001u, d.address);
        EXPECT_EQ(5006, d.port);
    }
}

// A buffer lasts 60 ms, and a packet leaves once the held time reaches PackTime: 100 needs two
// buffers, 240 four, and 59, 1 or 0 one. A buffer codes to 480 bytes in A-law or mu-law, 240 in
// ADPCM and 60 in G.729, so Adpcm180 packs 3 x 240 = 720 bytes for 1440 samples. Codecs 4 and 5
// yield no bytes and add no time: with a positive PackTime nothing is sent, while 0 is reached at
// once and gives a bare header per buffer.
INSTANTIATE_TEST_SUITE_P(Cases, PackTimeTest,
                         ::testing::Values(PackCase{"ALaw60", 2, 60, 4, 4, 12 + 480, 480, 8},
                                           PackCase{"ALaw120", 2, 120, 6, 3, 12 + 960, 960, 8},
                                           PackCase{"ALaw120Odd", 2, 120, 5, 2, 12 + 960, 960, 8},
                                           PackCase{"ALaw100", 2, 100, 6, 3, 12 + 960, 960, 8},
                                           PackCase{"ALaw1", 2, 1, 3, 3, 12 + 480, 480, 8},
                                           PackCase{"ALaw20", 2, 20, 3, 3, 12 + 480, 480, 8},
                                           PackCase{"ALaw59", 2, 59, 3, 3, 12 + 480, 480, 8},
                                           PackCase{"ALaw0", 2, 0, 3, 3, 12 + 480, 480, 8},
                                           PackCase{"ALaw240", 2, 240, 8, 2, 12 + 1920, 1920, 8},
                                           PackCase{"MuLaw60", 1, 60, 2, 2, 12 + 480, 480, 0},
                                           PackCase{"Adpcm60", 3, 60, 2, 2, 12 + 240, 480, 2},
                                           PackCase{"Adpcm180", 3, 180, 6, 2, 12 + 720, 1440, 2},
                                           PackCase{"G729At60", 6, 60, 2, 2, 12 + 60, 480, 18},
                                           PackCase{"NoCodec4At60", 4, 60, 5, 0, 0, 0, 4},
                                           PackCase{"NoCodec5At1", 5, 1, 5, 0, 0, 0, 4},
                                           PackCase{"NoCodec4At0", 4, 0, 3, 3, 12, 0, 4},
                                           PackCase{"NoCodec5At0", 5, 0, 2, 2, 12, 0, 4}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(CapturePathTest, AUserNameTravelsInEachPacket) {
    control.SetUserName("alice");
    Start(2, 60);
    Deliver(kQuiet);
    const auto sent = fakes.sockets.Sent();
    ASSERT_EQ(1u, sent.size());
    // 28 is the fixed header plus four contributing-source entries, which together hold the name
    // padded with zeros to 16 bytes.
    ASSERT_EQ(28u + 480u, sent[0].bytes.size());
    // RTP version 2 in the top two bits and a contributing-source count of 4 in the low four.
    EXPECT_EQ(0x84, sent[0].bytes[0]);
    EXPECT_EQ(0, std::memcmp(sent[0].bytes.data() + 12, "alice\0\0\0\0\0\0\0\0\0\0\0", 16));
    EXPECT_EQ(ALawOf(kQuiet), Decode(sent[0]).payload);
}

TEST_F(CapturePathTest, HeldBuffersGoOutInCaptureOrder) {
    Start(2, 120);
    Deliver(100);
    EXPECT_TRUE(fakes.sockets.Sent().empty());
    // One buffer of 60 ms is half the PackTime, so its coded bytes wait in the shared pending
    // area. The second brings the time to 120, and sending empties both counters.
    EXPECT_EQ(480u, Link().pendingBytes);
    EXPECT_EQ(60u, Link().pendingMs);
    Deliver(200);
    const auto packets = Packets();
    ASSERT_EQ(1u, packets.size());
    auto expected = ALawOf(100);
    const auto second = ALawOf(200);
    expected.insert(expected.end(), second.begin(), second.end());
    EXPECT_EQ(expected, packets[0].payload);
    EXPECT_EQ(0u, Link().pendingBytes);
    EXPECT_EQ(0u, Link().pendingMs);
}

TEST_F(CapturePathTest, WhatAStoppedLinkHeldLeadsTheNextRunsFirstPacket) {
    Start(2, 120);
    Deliver(100);
    // Ending the link neither sends nor discards the held 60 ms. The next start keeps it too, so a
    // single new buffer completes the 120 ms packet. SetUp clears the pending counters for this
    // reason.
    control.EndAudio();
    EXPECT_TRUE(fakes.sockets.Sent().empty());
    Start(2, 120);
    Deliver(300);
    const auto packets = Packets();
    ASSERT_EQ(1u, packets.size());
    auto expected = ALawOf(100);
    const auto second = ALawOf(300);
    expected.insert(expected.end(), second.begin(), second.end());
    EXPECT_EQ(expected, packets[0].payload);
}

// PackTimes whose packet would carry more than 1920 payload bytes, and negative ones (their
// 16 bits count as 32768 to 65535 ms): what is held goes out before the next buffer would
// overflow it, so no packet is larger than the area and no coded buffer is lost or reordered.
struct LimitCase {
    const char* name;
    SHORT codec;
    SHORT packTime;
    int buffers;
    std::size_t bytesPerBuffer;
    // As many whole buffers as fit in 1920 bytes: 4 of 480, 8 of 240 or 32 of 60.
    int buffersPerPacket;
    // A full area is sent when the next buffer arrives, not when it fills. Twelve A-law buffers
    // therefore give two packets, at the 5th and 9th, with the last four still held; a 13th sends
    // the third.
    int packets;
};

class PackLimitTest : public CapturePathTest, public ::testing::WithParamInterface<LimitCase> {};

TEST_P(PackLimitTest, NoPacketExceedsTheAreaAndNothingIsLost) {
    const LimitCase& c = GetParam();
    if (c.codec == 6 && !G729Available()) GTEST_SKIP() << "built without G.729";
    Start(c.codec, c.packTime);
    std::vector<std::uint8_t> coded;  // what the link held or sent, in capture order
    // The value changes from buffer to buffer so that a swap or loss would show, and stays between
    // 50 and 640, low enough to leave the gain at 1.
    for (int i = 0; i < c.buffers; ++i) Deliver(static_cast<std::int16_t>(50 + 10 * (i % 60)));
    const auto packets = Packets();
    ASSERT_EQ(static_cast<std::size_t>(c.packets), packets.size());
    const std::uint32_t step = 480u * static_cast<std::uint32_t>(c.buffersPerPacket);
    for (std::size_t i = 0; i < packets.size(); ++i) {
        EXPECT_EQ(c.bytesPerBuffer * static_cast<std::size_t>(c.buffersPerPacket),
                  packets[i].payload.size());
        EXPECT_LE(packets[i].payload.size(), 1920u);
        // The buffer that forces a packet out is not yet counted in that packet's timestamp: the
        // first A-law packet carries timestamp0 + 1920, although a fifth buffer has been captured.
        EXPECT_EQ(timestamp0 + step * static_cast<std::uint32_t>(i + 1), packets[i].timestamp);
        coded.insert(coded.end(), packets[i].payload.begin(), packets[i].payload.end());
    }
    // What is still held is appended to what was sent, so the total must equal everything
    // delivered.
    coded.insert(coded.end(), Link().pendingPayload, Link().pendingPayload + Link().pendingBytes);
    EXPECT_EQ(c.bytesPerBuffer * static_cast<std::size_t>(c.buffers), coded.size());
    // The first byte of a buffer can be predicted here because A-law has no memory; ADPCM and
    // G.729 bytes depend on the audio before them.
    if (c.codec == 2) {
        for (int i = 0; i < c.buffers; ++i)
            EXPECT_EQ(ALawEncodeSample(static_cast<std::int16_t>(50 + 10 * (i % 60))),
                      coded[static_cast<std::size_t>(i) * 480])
                << "buffer " << i;
    }
    EXPECT_TRUE(log.Lines().empty());
}

// None of these PackTimes is reached before the area is full: four A-law buffers are 240 ms
// against 300, eight ADPCM buffers 480 against 600, and 32 G.729 buffers 1920 against 2000. Each
// buffer count brings two or three packets out through lack of room alone.
INSTANTIATE_TEST_SUITE_P(Cases, PackLimitTest,
                         ::testing::Values(LimitCase{"ALaw300", 2, 300, 13, 480, 4, 3},
                                           LimitCase{"ALaw1000", 2, 1000, 12, 480, 4, 2},
                                           LimitCase{"ALawNegative", 2, -1, 12, 480, 4, 2},
                                           LimitCase{"ALawMostNegative", 2, -32768, 9, 480, 4, 2},
                                           LimitCase{"Adpcm600", 3, 600, 17, 240, 8, 2},
                                           LimitCase{"G729At2000", 6, 2000, 65, 60, 32, 2}),
                         [](const auto& info) { return std::string(info.param.name); });

// Room is judged by the size of the incoming coded buffer, not by the codec that filled the area:
// 1680 + 480 = 2160 is over 1920. The held time restarts with the new buffer, at 60 ms.
TEST_F(CapturePathTest, ACodecChangeMidPacketStillFitsTheArea) {
    Start(3, 1000);
    Deliver(kQuiet, 7);  // 7 x 240 = 1680 bytes held
    EXPECT_EQ(1680u, Link().pendingBytes);
    control.SetCodecType(2);
    Deliver(kQuiet);  // 480 more would not fit: the 1680 go first
    const auto packets = Packets();
    ASSERT_EQ(1u, packets.size());
    EXPECT_EQ(1680u, packets[0].payload.size());
    EXPECT_EQ(480u, Link().pendingBytes);
    EXPECT_EQ(60u, Link().pendingMs);
}

// --- codecs ---------------------------------------------------------------------------------

TEST_F(CapturePathTest, EachCodecCodesTheGainControlledBuffer) {
    std::vector<std::int16_t> samples(480);
    // A sawtooth from -400 to 380, below the level at which the gain control adapts, so the
    // expected bytes can be coded straight from these samples.
    for (std::size_t i = 0; i < samples.size(); ++i)
        samples[i] = static_cast<std::int16_t>(static_cast<int>(i % 40) * 20 - 400);

    struct Case {
        SHORT codec;
        std::vector<std::uint8_t> expected;
    };
    std::vector<Case> cases;
    {
        std::vector<std::uint8_t> mu(480), a(480), adpcm(240);
        std::uint32_t n = 0;
        // The two G.711 encoders take the input length in bytes, 960, whereas AdpcmEncode below
        // takes the sample count, 480.
        MuLawEncodeBlock(samples.data(), 960, mu.data(), &n);
        ALawEncodeBlock(samples.data(), 960, a.data(), &n);
        AdpcmState state;
        AdpcmEncode(samples.data(), adpcm.data(), 480, &state);
        cases = {{1, mu}, {2, a}, {3, adpcm}};
    }
    for (const auto& c : cases) {
        Start(c.codec, 60);
        ASSERT_TRUE(fakes.wave.DeliverCapture(samples.data(), 960));
        const auto packets = Packets();
        ASSERT_EQ(1u, packets.size()) << c.codec;
        EXPECT_EQ(c.expected, packets[0].payload) << c.codec;
        // Ending the link and clearing the sent list leaves exactly one datagram to look at for
        // the next codec.
        control.EndAudio();
        fakes.sockets.ClearSent();
    }
}

// A run codes from fresh coder states, whatever the run before it left behind.
TEST_F(CapturePathTest, EachStartCodesFromFreshAdpcmAndG729States) {
    std::vector<std::int16_t> samples(480);
    for (std::size_t i = 0; i < samples.size(); ++i)
        samples[i] = static_cast<std::int16_t>(static_cast<int>(i % 53) * 15 - 390);
    for (SHORT codec : {SHORT{3}, SHORT{6}}) {
        if (codec == 6 && !G729Available()) continue;
        std::vector<std::vector<std::uint8_t>> runs[2];
        for (auto& run : runs) {
            Start(codec, 60);
            // Both buffers hold the same samples, so a difference between a run's two packets can
            // come from nothing but the coder state carried over. Equal runs then show that a
            // start resets it.
            for (int i = 0; i < 2; ++i) ASSERT_TRUE(fakes.wave.DeliverCapture(samples.data(), 960));
            for (const auto& p : Packets()) run.push_back(p.payload);
            control.EndAudio();
            fakes.sockets.ClearSent();
        }
        ASSERT_EQ(2u, runs[0].size()) << codec;
        EXPECT_NE(runs[0][0], runs[0][1]) << codec << ": the state runs on within a run";
        EXPECT_EQ(runs[0], runs[1]) << codec;
    }
}

TEST_F(CapturePathTest, G729CodesSixFramesOrIsRefusedWithoutTheCodec) {
    // The start succeeds even when G.729 is not built in; the refusal comes with each captured
    // buffer.
    Start(6, 60);
    Deliver(kQuiet);
    if (G729Available()) {
        const auto packets = Packets();
        ASSERT_EQ(1u, packets.size());
        // G.729 codes 10 ms into 10 bytes, so a 60 ms buffer gives six frames.
        EXPECT_EQ(60u, packets[0].payload.size());
        EXPECT_EQ(18, packets[0].payloadType);
        EXPECT_TRUE(log.Lines().empty());
    } else {
        EXPECT_TRUE(fakes.sockets.Sent().empty());
        EXPECT_EQ(std::vector<std::string>{"Audio Codec currently not supported!   "}, log.Texts());
    }
}

// The meter is updated before the codec is looked at, so it moves although nothing is sent. The
// dropped buffers add no held time and do not advance the timestamp, unlike buffers captured while
// transmission is off.
TEST_F(CapturePathTest, AnUnsupportedCodecIsMeteredThenDropped) {
    Start(7, 60);
    Deliver(kQuiet, 2);
    EXPECT_TRUE(fakes.sockets.Sent().empty());
    EXPECT_EQ(2u, log.Count("Audio Codec currently not supported!   "));
    // Together with the count of two above, this shows that the refusal is written for each buffer
    // and that nothing else is logged.
    EXPECT_EQ(log.Lines().size(), log.Count("Audio Codec currently not supported!   "));
    EXPECT_EQ(static_cast<int>(MeterPercent(kQuiet)), LocalMeter());
    EXPECT_EQ(0u, Link().pendingMs);
    EXPECT_EQ(timestamp0, Link().timestamp.load());
}

// --- transmitting off and on ----------------------------------------------------------------

TEST_F(CapturePathTest, WithoutTransmittingOnlyTheTimestampAdvances) {
    Start(2, 60);
    // These 480 samples do not complete a gain window of 800, so the gain is still 1 and the meter
    // shows 1000 x 100 / 32767, rounded down to 3.
    Deliver(1000);
    ASSERT_EQ(3, LocalMeter());
    ASSERT_EQ(1u, fakes.sockets.Sent().size());
    const std::uint32_t afterFirst = Link().timestamp.load();
    control.StopAudioTrans();
    Deliver(kQuiet, 10);
    EXPECT_EQ(1u, fakes.sockets.Sent().size());
    // Ten buffers of 480 samples pass unsent. The timestamp keeps counting them, so a receiver
    // sees the pause as elapsed time.
    EXPECT_EQ(afterFirst + 4800, Link().timestamp.load());
    EXPECT_EQ(3, LocalMeter());  // keeps its last position
    EXPECT_EQ(0u, Link().pendingMs);
    EXPECT_TRUE(log.Lines().empty());
    // Every buffer went straight back to the device.
    EXPECT_EQ(5u, fakes.wave.QueuedCaptureCount());

    control.BeginAudioTrans();
    Deliver(kQuiet);
    const auto packets = Packets();
    ASSERT_EQ(2u, packets.size());
    EXPECT_EQ(afterFirst + 4800 + 480, packets[1].timestamp);
    // Sequence numbers count packets, not time: the pause leaves a gap of 4800 in the timestamps
    // and none here, so it does not look like packet loss.
    EXPECT_EQ(static_cast<std::uint16_t>(sequence0 + 2), packets[1].sequence);
}

TEST_F(CapturePathTest, AdpcmRestartsFromZeroAfterAPause) {
    Start(3, 60);
    Deliver(kQuiet, 2);  // the second is coded from the state the first left
    control.StopAudioTrans();
    Deliver(kQuiet);
    control.BeginAudioTrans();
    Deliver(kQuiet);
    const auto packets = Packets();
    ASSERT_EQ(3u, packets.size());

    // The reference is coded from a zeroed state. The first packet and the one after the pause
    // must both match it, while the second must not, which shows that the state is carried between
    // buffers until a pause clears it.
    const std::vector<std::int16_t> quiet(480, kQuiet);
    std::vector<std::uint8_t> fresh(240);
    AdpcmState zero;
    AdpcmEncode(quiet.data(), fresh.data(), 480, &zero);
    EXPECT_EQ(fresh, packets[0].payload);
    EXPECT_NE(fresh, packets[1].payload);  // carried state
    EXPECT_EQ(fresh, packets[2].payload);  // reset by the pause
}

// --- the local meter ------------------------------------------------------------------------

TEST(LevelMeasure, MeanAbsoluteLevelAndMeterPosition) {
    struct Case {
        std::int16_t value;
        std::uint32_t level;
        std::uint32_t percent;
    };
    // The positions are level x 100 / 32767 rounded down: 327 gives 0.998 and so 0, 328 gives
    // 1.001 and so 1. The level of -32768 is 32768, so the magnitude has to be taken in more than
    // 16 bits.
    for (const Case& c :
         {Case{1000, 1000, 3}, Case{-1000, 1000, 3}, Case{-32768, 32768, 100},
          Case{32767, 32767, 100}, Case{0, 0, 0}, Case{327, 327, 0}, Case{328, 328, 1}}) {
        const std::vector<std::int16_t> block(480, c.value);
        EXPECT_EQ(c.level, MeanAbsLevel(block.data(), 960)) << c.value;
        EXPECT_EQ(c.percent, MeterPercent(MeanAbsLevel(block.data(), 960))) << c.value;
    }
    // Mixed signs, and an odd byte count: the sum of n/2 samples times 2, over n.
    const std::int16_t mixed[] = {100, -300, 500};
    EXPECT_EQ(200u, MeanAbsLevel(mixed, 4));
    EXPECT_EQ(160u, MeanAbsLevel(mixed, 5));  // the first 2 samples: 2 x 400 / 5
    // No samples: level 0 rather than a division by zero.
    EXPECT_EQ(0u, MeanAbsLevel(mixed, 0));
    // The position is capped at 100, even for a level whose product with 100 does not fit in 32
    // bits.
    EXPECT_EQ(100u, MeterPercent(0xFFFFFFFFu));
}

TEST_F(CapturePathTest, TheLocalMeterShowsEachBuffersLevel) {
    struct Case {
        std::int16_t value;
        int position;
    };
    // A fresh link each time: -32768 meets the gain control's clip cut (to 31128).
    for (const Case& c : {Case{1000, 3}, Case{-1000, 3}, Case{0, 0}, Case{-32768, 94}}) {
        Start(2, 60);
        // A position none of the cases expects, so the zero case passes only if the meter is
        // really written.
        control.m_levelDialog.m_localMeter.SetPos(50);
        // The cut turns each -32768 into -31128, and 31128 x 100 / 32767 = 94.998 shows as 94,
        // where the raw input would show 100. The meter thus measures the buffer after gain
        // control.
        Deliver(c.value);
        EXPECT_EQ(c.position, LocalMeter()) << c.value;
        EXPECT_EQ(0, control.m_levelDialog.m_remoteMeter.GetPos());
        control.EndAudio();
    }
}

TEST_F(CapturePathTest, AClosedDialogIsLoggedAndTheBufferStillSent) {
    Start(2, 60);
    // Takes away the meter's window while the link runs. Display and sending are independent, so
    // both buffers must still reach the socket.
    control.m_levelDialog.DestroyWindow();
    ASSERT_EQ(0, DialogOpen.load());
    Deliver(kQuiet, 2);
    EXPECT_EQ(2u, fakes.sockets.Sent().size());
    // Once per buffer otherwise: the line is rate-limited as the rejection lines are.
    ASSERT_EQ(std::vector<std::string>{"Can't display because dialog closed!   "}, log.Texts());
    EXPECT_EQ(0u, log.Lines()[0].find("Can't display because dialog closed!   "));
    log.Clear();
    fakes.timer.Tick(100);  // a second
    Deliver(kQuiet, 1);
    EXPECT_EQ(3u, fakes.sockets.Sent().size());
    // The count covers the line held back for the second buffer and the one now written for the
    // third.
    EXPECT_EQ(std::vector<std::string>{"Can't display because dialog closed! (2 since the last "
                                       "line)   "},
              log.Texts());
}

TEST_F(CapturePathTest, AGoneControlStopsTheBufferBeforeCoding) {
    Start(2, 60);
    // The capture path finds its control through this window property. With it gone a buffer is
    // returned to the device and then dropped before metering, coding or the timestamp, and
    // nothing is logged.
    SetPropA(control.GetSafeHwnd(), "@", nullptr);
    Deliver(1000, 2);
    EXPECT_TRUE(fakes.sockets.Sent().empty());
    EXPECT_EQ(0u, Link().pendingMs);
    EXPECT_EQ(timestamp0, Link().timestamp.load());
    EXPECT_EQ(0, LocalMeter());
    EXPECT_TRUE(log.Lines().empty());
    EXPECT_EQ(5u, fakes.wave.QueuedCaptureCount());  // the buffers still went back
}

// --- the device's buffers -------------------------------------------------------------------

TEST_F(CapturePathTest, StartQueuesFiveBuffersAndStopReturnsThemWithoutRequeueing) {
    control.SetCodecType(2);
    control.SetPackTime(60);
    // Start is not used here because it clears the call record after the link is up, and the start
    // itself is what this test examines.
    fake::Calls().Clear();
    ASSERT_EQ(TRUE, control.StartAudio());
    // Each header has to be prepared before it is added, and all five are queued before
    // waveInStart, so recording begins with buffers waiting. 960 bytes are 480 samples of 16 bits,
    // 60 ms.
    const std::vector<std::string> up = {"waveInOpen(WAVE_MAPPER, 8000Hz 1ch 16bit, function)",
                                         "waveInPrepareHeader(#0, 960)",
                                         "waveInAddBuffer(#0)",
                                         "waveInPrepareHeader(#1, 960)",
                                         "waveInAddBuffer(#1)",
                                         "waveInPrepareHeader(#2, 960)",
                                         "waveInAddBuffer(#2)",
                                         "waveInPrepareHeader(#3, 960)",
                                         "waveInAddBuffer(#3)",
                                         "waveInPrepareHeader(#4, 960)",
                                         "waveInAddBuffer(#4)",
                                         "waveInStart()"};
    // From the capture device's open on (the mixer lines may probe a wave-in device first).
    const auto calls = fake::Calls().Filtered({"waveIn"});
    const auto open = std::find(calls.begin(), calls.end(), up[0]);
    // If the open call is missing, the range is empty and the comparison fails.
    EXPECT_EQ(up, std::vector<std::string>(open, calls.end()));
    const WAVEFORMATEX f = fakes.wave.LastCaptureFormat();
    EXPECT_EQ(1, f.wFormatTag);
    EXPECT_EQ(1, f.nChannels);
    EXPECT_EQ(8000u, f.nSamplesPerSec);
    EXPECT_EQ(16000u, f.nAvgBytesPerSec);
    EXPECT_EQ(2, f.nBlockAlign);
    EXPECT_EQ(16, f.wBitsPerSample);
    EXPECT_EQ(0, f.cbSize);
    const auto headers = fakes.wave.CaptureHeaders();
    ASSERT_EQ(5u, headers.size());
    for (int i = 0; i < 5; ++i) {
        // The device works on the link's own headers and data areas, in order, so these must stay
        // in place while the device is open.
        EXPECT_EQ(&Link().captureBuffers[i].header, headers[static_cast<std::size_t>(i)]);
        EXPECT_EQ(Link().captureBuffers[i].data, headers[static_cast<std::size_t>(i)]->lpData);
    }

    // A filled buffer goes back to the device at once, at the end of the queue.
    fake::Calls().Clear();
    Deliver(kQuiet);
    // The header stays prepared between uses, so requeueing is a single waveInAddBuffer.
    EXPECT_EQ(std::vector<std::string>{"waveInAddBuffer(#0)"}, fake::Calls().Filtered({"wave"}));

    fake::Calls().Clear();
    log.Clear();
    control.EndAudio();
    // waveInReset comes before the unprepare calls because a header still queued on the device
    // cannot be unprepared. The reset hands back the waiting buffers; the absence of
    // waveInAddBuffer here shows that they are not queued again, and the packet count below that
    // they are not sent.
    const std::vector<std::string> down = {"waveInStop()",
                                           "waveInReset()",
                                           "waveInUnprepareHeader(#0)",
                                           "waveInUnprepareHeader(#1)",
                                           "waveInUnprepareHeader(#2)",
                                           "waveInUnprepareHeader(#3)",
                                           "waveInUnprepareHeader(#4)",
                                           "waveInClose()"};
    EXPECT_EQ(down, fake::Calls().Filtered({"waveIn"}));
    EXPECT_EQ(1u, fakes.sockets.Sent().size());
    EXPECT_TRUE(log.Contains("Audio in device closed!   "));
    EXPECT_EQ(nullptr, Link().waveInHandle.load());
    EXPECT_EQ(1, Link().captureStopped.load());
}

TEST_F(CapturePathTest, ABufferAfterTheStopFlagIsNeitherQueuedNorSent) {
    Start(2, 60);
    // Sets the flag while the fake device is still running, as if a buffer arrived during a stop.
    // It leaves the queue and does not return, so four of five remain.
    Link().captureStopped.store(1);
    Deliver(1000);
    EXPECT_EQ(4u, fakes.wave.QueuedCaptureCount());
    EXPECT_TRUE(fake::Calls().Filtered({"waveInAddBuffer"}).empty());
    EXPECT_TRUE(fakes.sockets.Sent().empty());
    EXPECT_EQ(0, LocalMeter());
    // Put back so that TearDown ends the link in its ordinary running state.
    Link().captureStopped.store(0);
}

// Zero recorded bytes count as no audio: the device gets its buffer back, but the timestamp stays
// where it was.
TEST_F(CapturePathTest, AnEmptyBufferIsQueuedAgainAndGoesNoFurther) {
    Start(2, 60);
    ASSERT_TRUE(fakes.wave.DeliverCapture(nullptr, 0));
    EXPECT_EQ(5u, fakes.wave.QueuedCaptureCount());
    EXPECT_TRUE(fakes.sockets.Sent().empty());
    EXPECT_EQ(timestamp0, Link().timestamp.load());
}

TEST_F(CapturePathTest, AShortBufferIsCodedWholeWithASilentTail) {
    Start(2, 60);
    const std::vector<std::int16_t> part(100, kQuiet);
    // 200 bytes are 100 samples. The other 380 are coded as zeros, so the packet keeps its full
    // 480 bytes and the timestamp step stays regular.
    ASSERT_TRUE(fakes.wave.DeliverCapture(part.data(), 200));
    const auto packets = Packets();
    ASSERT_EQ(1u, packets.size());
    auto expected = ALawOf(kQuiet, 100);
    const auto tail = ALawOf(0, 380);
    expected.insert(expected.end(), tail.begin(), tail.end());
    EXPECT_EQ(expected, packets[0].payload);
    // The 100 real samples average 500, position 1. Averaged over all 480 the level would be 104,
    // position 0.
    EXPECT_EQ(static_cast<int>(MeterPercent(kQuiet)), LocalMeter());  // level of what came
}

struct OpenFailure {
    // Names the call to make fail, and is also the prefix by which that call is found in the
    // record.
    const char* op;
    // Which call of that operation fails, counted from 1.
    int nth;
    const char* line;               // whole text before the location, with its separator
    std::vector<std::string> tail;  // wave-in calls from the failing one on
};

class CaptureOpenFailureTest : public CapturePathTest,
                               public ::testing::WithParamInterface<OpenFailure> {};

// Fails one step of opening the capture device and expects StartAudio to report it, the step's own
// line and the general one to be logged, and the device to be reset and closed with no handle left
// behind.
TEST_P(CaptureOpenFailureTest, AFailingStepClosesTheDevice) {
    const OpenFailure& c = GetParam();
    fakes.wave.Failures().Fail(c.op, static_cast<int>(MMSYSERR_NOMEM), c.nth);
    EXPECT_EQ(FALSE, control.StartAudio());
    const auto lines = log.Lines();
    const auto it = std::find_if(lines.begin(), lines.end(),
                                 [&](const std::string& l) { return l.rfind(c.line, 0) == 0; });
    ASSERT_NE(lines.end(), it) << c.line;
    // The separator is part of the line: a tab, not blanks.
    const std::string after = it->substr(std::strlen(c.line));
    // The expected line ends in its tab, so the rest is the location; a blank in it would mean
    // that the separator was padded with spaces.
    EXPECT_EQ(std::string::npos, after.find(' ')) << *it;
    EXPECT_TRUE(log.Contains("Unable to start the waveIn device!   "));
    const auto calls = fake::Calls().Filtered({"waveIn"});
    // From the failing (last) call of that operation on.
    const auto last = std::find_if(calls.rbegin(), calls.rend(),
                                   [&](const std::string& e) { return e.rfind(c.op, 0) == 0; });
    ASSERT_NE(calls.rend(), last);
    // A reverse iterator's base lies one past its element, so stepping back one gives the failing
    // call itself.
    const auto at = last.base() - 1;
    std::vector<std::string> tail;
    // Cuts each record at the parenthesis, leaving the bare function name to compare.
    for (auto i = at; i != calls.end(); ++i) tail.push_back(i->substr(0, i->find('(')));
    EXPECT_EQ(c.tail, tail);
    EXPECT_EQ(nullptr, Link().waveInHandle.load());
    EXPECT_FALSE(fakes.wave.CaptureOpen());
}

// With the third prepare failing, two buffers are already queued, and with waveInStart failing all
// five are. The reset must therefore precede the close, because a device still holding buffers
// refuses to close.
INSTANTIATE_TEST_SUITE_P(
    Steps, CaptureOpenFailureTest,
    ::testing::Values(OpenFailure{"waveInPrepareHeader",
                                  3,
                                  "Error to prepare header for audio in device!\t",
                                  {"waveInPrepareHeader", "waveInReset", "waveInClose"}},
                      OpenFailure{"waveInAddBuffer",
                                  1,
                                  "Error to add buffer for audio in device!\t",
                                  {"waveInAddBuffer", "waveInReset", "waveInClose"}},
                      OpenFailure{"waveInStart",
                                  1,
                                  "Error to start audio in device!\t",
                                  {"waveInStart", "waveInReset", "waveInClose"}}),
    [](const auto& info) { return std::string(info.param.op); });

// Calls the callback directly, with no device open. WOM_DONE belongs to audio output and is
// reported as invalid, while a data message without a header adds no line, which is why three
// lines are expected from four calls.
TEST_F(CapturePathTest, DeviceMessagesAreLogged) {
    log.Clear();
    CaptureCallback(nullptr, WIM_OPEN, 0, 0, 0);
    CaptureCallback(nullptr, WIM_CLOSE, 0, 0, 0);
    CaptureCallback(nullptr, WOM_DONE, 0, 0, 0);
    CaptureCallback(nullptr, WIM_DATA, 0, 0, 0);  // no header: nothing to do
    ASSERT_EQ((std::vector<std::string>{"Audio in device opened!   ", "Audio in device closed!   ",
                                        "Invalid audio out message!   "}),
              log.Texts());
    EXPECT_EQ(0u, log.Lines()[2].find("Invalid audio out message!   "));
}

// --- sending --------------------------------------------------------------------------------

TEST_F(CapturePathTest, AFailedSendIsLoggedAndUsesUpItsSequenceNumber) {
    Start(2, 120);
    // Four buffers at 120 ms make two packets, and the first one's send fails. Its audio is
    // dropped rather than kept, but its number and timestamp are spent, so a receiver sees one
    // lost packet instead of an unexplained jump in time.
    fakes.sockets.Failures().Fail("sendto", WSAENETUNREACH, 1);
    Deliver(kQuiet, 4);
    EXPECT_EQ((std::vector<std::string>{"send RTP data failed(WSAENETUNREACH      )!   "}),
              log.Texts());
    const auto packets = Packets();
    ASSERT_EQ(1u, packets.size());
    EXPECT_EQ(static_cast<std::uint16_t>(sequence0 + 2), packets[0].sequence);
    EXPECT_EQ(timestamp0 + 2 * 960, packets[0].timestamp);
    EXPECT_EQ(960u, packets[0].payload.size());  // the next packet starts afresh
    EXPECT_EQ(1u, Link().counters.sendFailures.load());
    EXPECT_EQ(1u, Link().counters.packetsSent.load());
}

TEST_F(CapturePathTest, AnEarlierDatagramsRefusalDoesNotCostThisPacket) {
    Start(2, 60);
    // On a connectionless socket this error reports that an earlier datagram was refused, not the
    // one being sent. The packet is therefore sent again under the same sequence number, and
    // neither the log nor the failure counter records anything.
    fakes.sockets.Failures().Fail("sendto", WSAECONNREFUSED, 1);
    Deliver(kQuiet);
    EXPECT_TRUE(log.Texts().empty());
    const auto packets = Packets();
    ASSERT_EQ(1u, packets.size());
    EXPECT_EQ(static_cast<std::uint16_t>(sequence0 + 1), packets[0].sequence);
    EXPECT_EQ(0u, Link().counters.sendFailures.load());
    EXPECT_EQ(1u, Link().counters.packetsSent.load());
}

TEST_F(CapturePathTest, AShortSendIsLogged) {
    Start(2, 60);
    // The fake socket accepts 100 of the 492 bytes, 12 of header and 480 of audio. The shortfall
    // is logged and the pending area emptied, so the remainder is not sent later as if it began a
    // packet.
    fakes.sockets.SetSendLimit(100);
    Deliver(kQuiet);
    EXPECT_EQ(
        (std::vector<std::string>{"send RTP data return len(100) less than sendlen(492)!   "}),
        log.Texts());
    EXPECT_EQ(0u, Link().pendingBytes);
    fakes.sockets.SetSendLimit(-1);
}

TEST_F(CapturePathTest, WithoutASocketEveryPacketsSendFails) {
    // A failed bind does not stop the start, since Start asserts that StartAudio returns TRUE. The
    // link runs without a socket, and each packet then fails on its own.
    fakes.sockets.Failures().Fail("bind", WSAEADDRNOTAVAIL);
    Start(2, 60);
    ASSERT_EQ(INVALID_SOCKET, Link().udpSocket.load());
    Deliver(kQuiet, 3);
    // One line per packet: send failures are not rate-limited as the closed-dialog line is. Each
    // failed packet still uses up a sequence number.
    EXPECT_EQ(3u, log.Count("send RTP data failed("));
    EXPECT_EQ(3u, Link().counters.sendFailures.load());
    EXPECT_EQ(static_cast<std::uint16_t>(sequence0 + 3), Link().sequenceNumber.load());
}

}  // namespace
}  // namespace qv

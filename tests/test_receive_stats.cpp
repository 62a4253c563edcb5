// The receive statistics read from the peer's headers (loss, reordering, restarts, RFC 3550
// jitter) through UpdateStatistics, and what a lost or late packet does to the IMA ADPCM
// stream on a running control: the decoder finds its way back instead of playing the rest of
// the call off by the difference.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "codecs/adpcm.h"
#include "control/quorvel_ctrl.h"
#include "link/link_state.h"
#include "link/playout.h"
#include "link/rtp.h"
#include "support/fake_platform.h"
#include "support/test_support.h"

namespace qv {
namespace {

struct Arrival {
    std::uint16_t sequence;
    std::uint32_t ssrc = 7;
};

struct SequenceCase {
    const char* name;
    std::vector<Arrival> arrivals;
    std::vector<PacketOrder> steps;  // one per arrival
    std::uint32_t lost;
    std::uint32_t reordered;
};

class SequenceTest : public ::testing::TestWithParam<SequenceCase> {};

TEST_P(SequenceTest, CountsLossAndReordering) {
    const SequenceCase& c = GetParam();
    auto link = std::make_unique<LinkState>();
    std::vector<PacketOrder> steps;
    for (const Arrival& a : c.arrivals) {
        link->receive.nowSample += 480;  // 60 ms after the one before
        RtpPayload p{};
        p.sequenceNumber = a.sequence;
        p.ssrc = a.ssrc;
        steps.push_back(UpdateStatistics(*link, p));
    }
    EXPECT_EQ(c.steps, steps);
    EXPECT_EQ(c.lost, link->counters.packetsLost.load());
    EXPECT_EQ(c.reordered, link->counters.packetsReordered.load());
}

using S = PacketOrder;
INSTANTIATE_TEST_SUITE_P(
    Cases, SequenceTest,
    ::testing::Values(
        SequenceCase{"InOrder", {{100}, {101}, {102}}, {S::First, S::Next, S::Next}, 0, 0},
        SequenceCase{"ARepeatIsNeitherLostNorLate", {{100}, {100}}, {S::First, S::Next}, 0, 0},
        SequenceCase{"LossThenALatePacketTakenBack",
                     {{100}, {101}, {104}, {102}},
                     {S::First, S::Next, S::Gap, S::Late},
                     1,
                     1},
        SequenceCase{"WrapAt65535",
                     {{65534}, {65535}, {0}, {1}},
                     {S::First, S::Next, S::Next, S::Next},
                     0,
                     0},
        SequenceCase{"LossOverTheWrap", {{65535}, {1}}, {S::First, S::Gap}, 1, 0},
        SequenceCase{"LateOverTheWrap", {{65534}, {0}, {65535}}, {S::First, S::Gap, S::Late}, 0, 1},
        // 60 ms can carry ten missing packets of 10 ms (and a few of a burst), no more.
        SequenceCase{"TheLongestGapItsTimeAllows", {{100}, {111}}, {S::First, S::Gap}, 10, 0},
        SequenceCase{"AGapLongerThanItsTimeIsARestart",
                     {{100}, {101}, {113}, {114}, {112}},
                     {S::First, S::Next, S::Restart, S::Next, S::Late},
                     0,
                     1},
        SequenceCase{"AFarJumpBackIsARestart",
                     {{5000}, {4899}, {4900}},
                     {S::First, S::Restart, S::Next},
                     0,
                     0},
        SequenceCase{"ANewSourceStartsOver",
                     {{100, 7}, {500, 9}, {501, 9}},
                     {S::First, S::First, S::Next},
                     0,
                     0}),
    [](const auto& info) { return std::string(info.param.name); });

// RFC 3550's estimator, A.8, in floating point: J += (|D| - J) / 16 per packet after the first,
// D the change of the transit time (arrival less timestamp, both in samples).
TEST(JitterTest, FollowsTheRfcEstimatorOnAKnownArrivalPattern) {
    auto link = std::make_unique<LinkState>();
    // 60 ms packets whose arrivals are late by these many samples; the timestamps start close
    // below 2^32, so they wrap on the way, as a random start value may.
    const int late[] = {0, 40, 0, 120, 8, 0, 200, 16, 16, 0, 400, 0, 0, 24, 0, 80, 0, 0, 0, 0};
    const std::uint32_t firstTimestamp = 0xFFFFFFFFu - 5 * 480;
    double expected = 0;
    std::int64_t lastTransit = 0;
    for (int i = 0; i < static_cast<int>(std::size(late)); ++i) {
        RtpPayload p{};
        p.sequenceNumber = static_cast<std::uint16_t>(i);
        p.timestamp = firstTimestamp + static_cast<std::uint32_t>(480 * i);
        link->receive.nowSample = 1000000 + 480 * static_cast<std::uint64_t>(i) + late[i];
        UpdateStatistics(*link, p);
        const std::int64_t transit = 1000000 + late[i];  // arrival less timestamp, unwrapped
        if (i > 0)
            expected += (std::abs(static_cast<double>(transit - lastTransit)) - expected) / 16;
        lastTransit = transit;
        EXPECT_NEAR(expected, link->counters.jitterSamples.load(), 1.0) << "after packet " << i;
    }
    EXPECT_GT(expected, 30.0);  // the pattern is not a trivial one
}

// --- IMA ADPCM after a lost or late packet -------------------------------------------------

constexpr std::uint32_t kPeer = 0x7F000001;
constexpr std::uint16_t kPeerPort = 5006;
constexpr int kPacketSamples = 480;  // 60 ms
constexpr int kPackets = 40;

// Syllables of a voiced sound (harmonics of 150 Hz under a raised-cosine envelope) with pauses
// between them, as speech has.
std::vector<std::int16_t> SpeechLike() {
    std::vector<std::int16_t> s(kPackets * kPacketSamples, 0);
    const double pi = std::acos(-1.0);
    for (std::size_t n = 0; n < s.size(); ++n) {
        const double t = static_cast<double>(n) / 8000;
        const double phase = std::fmod(t, 0.3);
        if (phase >= 0.2) continue;  // 100 ms pause after each 200 ms syllable
        const double envelope = 0.5 - 0.5 * std::cos(2 * pi * phase / 0.2);
        double v = 0;
        for (int h = 1; h <= 5; ++h) v += std::sin(2 * pi * 150 * h * t + h) / h;
        s[n] = static_cast<std::int16_t>(7000 * envelope * v);
    }
    return s;
}

std::vector<std::uint8_t> Datagram(std::uint16_t sequence, std::uint32_t timestamp,
                                   const std::uint8_t* payload, std::size_t bytes,
                                   std::uint8_t ssrc = 7) {
    std::vector<std::uint8_t> d(12 + bytes, 0);
    d[0] = 0x80;
    d[1] = 2;  // IMA ADPCM
    d[2] = static_cast<std::uint8_t>(sequence >> 8);
    d[3] = static_cast<std::uint8_t>(sequence);
    for (int k = 0; k < 4; ++k) d[4 + k] = static_cast<std::uint8_t>(timestamp >> (24 - 8 * k));
    d[11] = ssrc;
    std::copy(payload, payload + bytes, d.begin() + 12);
    return d;
}

struct RecoveryCase {
    const char* name;
    int missing;  // the packet that does not come in its turn
    bool late;    // it comes after its successor instead of never
};

class AdpcmStreamTest : public ::testing::Test {
protected:
    void SetUp() override {
        control.CreateControlWindow(nullptr, RECT{0, 0, 200, 100});
        control.SetLocalAddress("127.0.0.1", 5004);
        control.SetRemoteAddress("127.0.0.1", kPeerPort);
        control.SetCodecType(3);
        control.SetPackTime(60);
        // Played on arrival: the missing audio is not concealed, so what follows the gap can
        // be compared with what was coded.
        control.SetPlayoutDelay(0);
        ASSERT_EQ(TRUE, control.StartAudio());
        socket = Link().udpSocket.load();
    }
    void TearDown() override { control.EndAudio(); }

    // Delivers a packet and lets its 60 ms pass (six ticks), the device playing what it gets.
    void Deliver(const std::vector<std::uint8_t>& d) {
        fakes.sockets.Inject(socket, d, kPeer, kPeerPort);
        for (int i = 0; i < 6; ++i) {
            fakes.timer.Tick();
            while (fakes.wave.CompletePlayout()) {
            }
        }
    }

    std::vector<std::int16_t> Played() const {
        std::vector<std::int16_t> played;
        for (const auto& b : fakes.wave.Played()) {
            const auto samples = b.Samples();
            played.insert(played.end(), samples.begin(), samples.end());
        }
        return played;
    }

    test::CFakePlatform fakes;
    test::LogCapture log;
    CQuorvelCtrl control;
    SOCKET socket = INVALID_SOCKET;
};

class AdpcmRecoveryTest : public AdpcmStreamTest,
                          public ::testing::WithParamInterface<RecoveryCase> {};

// What plays after the gap must come back to what the sender coded: over the last second the
// error stays 30 dB under the signal. Without the recovery the predicted value's difference
// at the gap stays in every sample that follows.
TEST_P(AdpcmRecoveryTest, FindsTheSenderAfterAGap) {
    const RecoveryCase& c = GetParam();
    const auto speech = SpeechLike();
    std::vector<std::uint8_t> coded(speech.size() / 2);
    AdpcmState encoder;
    AdpcmEncode(speech.data(), coded.data(), static_cast<std::int32_t>(speech.size()), &encoder);
    std::vector<std::int16_t> reference(speech.size());  // what a receiver that lost nothing plays
    AdpcmState decoder;
    AdpcmDecode(coded.data(), reference.data(), static_cast<std::int32_t>(reference.size()),
                &decoder);

    const auto packet = [&](int k) {
        return Datagram(static_cast<std::uint16_t>(1000 + k), 480u * static_cast<std::uint32_t>(k),
                        coded.data() + k * kPacketSamples / 2, kPacketSamples / 2);
    };
    for (int k = 0; k < kPackets; ++k) {
        if (k == c.missing) continue;
        Deliver(packet(k));
        if (c.late && k == c.missing + 1) Deliver(packet(c.missing));
    }
    const std::vector<std::int16_t> played = Played();
    // The missing packet's audio is not played, late or not; nothing else is dropped.
    reference.erase(reference.begin() + c.missing * kPacketSamples,
                    reference.begin() + (c.missing + 1) * kPacketSamples);
    ASSERT_EQ(reference.size(), played.size());
    EXPECT_EQ(static_cast<std::uint32_t>(kPackets - 1), Link().counters.packetsPlayed.load());
    EXPECT_EQ(c.late ? 1u : 0u, Link().counters.packetsReordered.load());

    double signal = 0, error = 0;
    for (std::size_t n = played.size() - 8000; n < played.size(); ++n) {
        signal += static_cast<double>(reference[n]) * reference[n];
        error += (static_cast<double>(played[n]) - reference[n]) * (played[n] - reference[n]);
    }
    const double snr = 10 * std::log10(signal / (error + 1));
    EXPECT_GT(snr, 30.0) << "over the last second after the gap";
    // Before the gap the stream is played exactly as coded.
    EXPECT_TRUE(std::equal(reference.begin(), reference.begin() + c.missing * kPacketSamples,
                           played.begin()));
}

INSTANTIATE_TEST_SUITE_P(Cases, AdpcmRecoveryTest,
                         ::testing::Values(RecoveryCase{"LostInASyllable", 6, false},
                                           RecoveryCase{"LostAtItsStart", 10, false},
                                           RecoveryCase{"LateInASyllable", 6, true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qv

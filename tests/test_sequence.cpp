// Loss and reordering from the peer's sequence numbers: real gaps are counted, jumps that no
// loss explains (a restart, or forged datagrams) count nothing, and no counter wraps.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "control/module.h"
#include "control/quorvel_ctrl.h"
#include "link/link_state.h"
#include "link/sequence.h"
#include "support/fake_platform.h"
#include "support/test_support.h"

namespace qv {
namespace {

TEST(SequenceTest, GapsCountAsLossOnlyWhileTheTimeCouldHoldThem) {
    const struct {
        const char* what;
        std::uint16_t highest, next;
        std::uint64_t elapsedMs;
        SequenceStep::Kind kind;
        std::uint32_t missing;
    } cases[] = {
        {"the next packet", 100, 101, 20, SequenceStep::kNext, 0},
        {"a duplicate", 100, 100, 0, SequenceStep::kNext, 0},
        {"one lost", 100, 102, 40, SequenceStep::kNext, 1},
        {"a few lost inside a burst", 100, 105, 0, SequenceStep::kNext, 4},
        {"a second's outage at 20 ms", 100, 150, 1000, SequenceStep::kNext, 49},
        {"across the wrap", 65534, 2, 60, SequenceStep::kNext, 3},
        {"a late packet", 100, 98, 5, SequenceStep::kLate, 0},
        {"a forged jump of 2999 right after a packet", 100, 3099, 20, SequenceStep::kRestart, 0},
        {"a jump of 2999 after 30 s of silence", 100, 3099, 30000, SequenceStep::kNext, 2998},
        {"half the number space", 0, 32767, 60, SequenceStep::kRestart, 0},
        {"far behind", 5000, 100, 20, SequenceStep::kRestart, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const SequenceStep step = FollowSequence(c.highest, c.next, c.elapsedMs * 8);
        EXPECT_EQ(c.kind, step.kind);
        EXPECT_EQ(c.missing, step.missing);
    }
}

std::vector<std::uint8_t> Packet(std::uint16_t sequence, std::uint32_t ssrc = 0x1234) {
    std::vector<std::uint8_t> d(12 + 160, 0xD5);
    d[0] = 0x80;
    d[1] = 8;
    d[2] = static_cast<std::uint8_t>(sequence >> 8);
    d[3] = static_cast<std::uint8_t>(sequence);
    for (int i = 0; i < 4; ++i) d[8 + i] = static_cast<std::uint8_t>(ssrc >> (24 - 8 * i));
    return d;
}

class SequenceOnTheLinkTest : public ::testing::Test {
protected:
    void SetUp() override {
        control.CreateControlWindow(nullptr, RECT{0, 0, 200, 100});
        control.SetLocalAddress("127.0.0.1", 5004);
        control.SetRemoteAddress("127.0.0.1", 5006);
        control.SetCodecType(2);
        ASSERT_EQ(TRUE, control.StartAudio());
        socket = Link().udpSocket.load();
    }
    void TearDown() override { control.EndAudio(); }
    void Receive(std::uint16_t sequence) {
        fakes.sockets.Inject(socket, Packet(sequence), 0x7F000001, 5006);
    }
    test::CFakePlatform fakes;
    test::LogCapture log;
    CQuorvelCtrl control;
    SOCKET socket = INVALID_SOCKET;
};

// Forged packets from the peer's address, each jumping 2999 ahead, many a tick: nothing is
// counted lost, and the real stream's loss afterwards still is.
TEST_F(SequenceOnTheLinkTest, ForgedJumpsLeaveTheCountersSane) {
    std::uint16_t seq = 7;
    Receive(seq);
    fakes.timer.Tick(1);
    for (int tick = 0; tick < 200; ++tick) {
        for (int k = 0; k < 50; ++k) Receive(seq += 2999);
        fakes.timer.Tick(1);
    }
    const LinkCounters& n = Link().counters;
    EXPECT_EQ(0u, n.packetsLost.load());
    EXPECT_EQ(0u, n.packetsReordered.load());

    // The peer's own stream: two lost after 60 ms, then one late.
    Receive(seq += 1);
    fakes.timer.Tick(6);
    Receive(seq += 3);
    fakes.timer.Tick(6);
    Receive(seq - 1);
    fakes.timer.Tick(1);
    EXPECT_EQ(1u, n.packetsLost.load());
    EXPECT_EQ(1u, n.packetsReordered.load());
}

// The link counts in 64 bits; the record a host reads stays at its largest value.
TEST_F(SequenceOnTheLinkTest, TheRecordSaturatesInsteadOfWrapping) {
    Link().counters.packetsLost = (1ull << 32) + 5;
    Link().counters.rejectedHeader = 0xFFFFFFFFull;
    Link().counters.rejectedSender = 12;
    QuorvelLinkCounters c{};
    c.size = sizeof c;
    ASSERT_EQ(S_OK, QuorvelGetLinkCounters(&c));
    EXPECT_EQ(0xFFFFFFFFu, c.packetsLost);
    EXPECT_EQ(0xFFFFFFFFu, c.rejectedHeader);
    EXPECT_EQ(12u, c.rejectedSender);
    Link().counters.rejectedHeader.fetch_add(1);
    EXPECT_EQ(1ull << 32, Link().counters.rejectedHeader.load());
}

}  // namespace
}  // namespace qv

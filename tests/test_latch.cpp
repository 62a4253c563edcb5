// Symmetric RTP (LatchPeer): a peer behind a NAT sends from another port of its address; the
// first valid packet from there within the first seconds makes that port the peer's, both
// ways. Off by default, and nothing but the peer's address can take the place.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "control/quorvel_ctrl.h"
#include "link/link_state.h"
#include "support/fake_platform.h"
#include "support/test_support.h"

namespace qv {
namespace {

constexpr std::uint32_t kPeer = 0x7F000001;  // 127.0.0.1, given as the remote endpoint
constexpr std::uint16_t kGivenPort = 5006;
constexpr std::uint16_t kNatPort = 40123;  // where the peer's packets really come from

std::vector<std::uint8_t> Packet(std::uint8_t payloadType = 8) {
    std::vector<std::uint8_t> d(12 + 160, 0xD5);
    d[0] = 0x80;
    d[1] = payloadType;
    d[3] = 1;
    return d;
}

class LatchTest : public ::testing::Test {
protected:
    void Start(bool latch) {
        control.CreateControlWindow(nullptr, RECT{0, 0, 200, 100});
        control.SetLocalAddress("127.0.0.1", 5004);
        control.SetRemoteAddress("127.0.0.1", kGivenPort);
        control.SetCodecType(2);
        control.SetLatchPeer(latch ? 7 : 0);  // any nonzero value switches it on
        fake::Calls().Clear();
        ASSERT_EQ(TRUE, control.StartAudio());
        socket = Link().udpSocket.load();
    }
    void TearDown() override { control.EndAudio(); }
    void From(std::uint32_t address, std::uint16_t port,
              const std::vector<std::uint8_t>& d = Packet()) {
        fakes.sockets.Inject(socket, d, address, port);
        fakes.timer.Tick(1);
    }
    std::uint16_t LastSentPort() {
        fakes.sockets.ClearSent();
        EXPECT_TRUE(fakes.wave.DeliverCaptureConstant(100));
        const auto sent = fakes.sockets.Sent();
        return sent.empty() ? 0 : sent.back().port;
    }
    std::vector<std::string> Connects() { return fake::Calls().Filtered({"connect"}); }

    test::CFakePlatform fakes;
    test::LogCapture log;
    CQuorvelCtrl control;
    SOCKET socket = INVALID_SOCKET;
};

TEST_F(LatchTest, ThePeersFirstValidPacketFromAnyPortBecomesThePeer) {
    Start(true);
    EXPECT_EQ(1, control.GetLatchPeer());
    EXPECT_TRUE(Connects().empty()) << "connected before the peer's port was known";
    const LinkCounters& n = Link().counters;
    // Junk from the peer's host and a stranger's valid packet latch nothing.
    From(kPeer, kNatPort, {0x40, 8, 0, 1});
    From(0x0A000009, kNatPort);
    EXPECT_EQ(0u, n.packetsReceived.load());
    EXPECT_EQ(1u, n.rejectedSender.load());
    EXPECT_EQ(kGivenPort, LastSentPort());

    From(kPeer, kNatPort);
    EXPECT_EQ(1u, n.packetsReceived.load());
    EXPECT_EQ(std::vector<std::string>{"connect(3, 127.0.0.1:40123)"}, Connects());
    EXPECT_TRUE(log.Contains("Peer latched at 127.0.0.1:40123 (symmetric RTP)!"));
    EXPECT_EQ(kNatPort, LastSentPort());
    // From now on the strict rule: the given port is not heard, the latched one is.
    From(kPeer, kGivenPort);
    From(kPeer, kNatPort);
    EXPECT_EQ(2u, n.packetsReceived.load());

    // A new peer drops the latched port.
    control.SetRemoteAddress("127.0.0.1", 6000);
    EXPECT_EQ(6000, LastSentPort());
}

TEST_F(LatchTest, OffByDefaultAndOnlyWithinTheFirstSeconds) {
    {
        SCOPED_TRACE("off");
        Start(false);
        EXPECT_EQ(std::vector<std::string>{"connect(3, 127.0.0.1:5006)"}, Connects());
        From(kPeer, kNatPort);
        EXPECT_EQ(0u, Link().counters.packetsReceived.load());
        EXPECT_EQ(kGivenPort, LastSentPort());
        control.EndAudio();
    }
    {
        SCOPED_TRACE("nothing in the first 5 s");
        Start(true);
        fakes.timer.Tick(501);  // 5.01 s of ticks without a packet
        From(kPeer, kNatPort);
        From(kPeer, kGivenPort);
        EXPECT_EQ(1u, Link().counters.packetsReceived.load());
        EXPECT_EQ(1u, Link().counters.rejectedSender.load());
        EXPECT_EQ(kGivenPort, LastSentPort());
        EXPECT_FALSE(log.Contains("Peer latched"));
    }
}

}  // namespace
}  // namespace qv

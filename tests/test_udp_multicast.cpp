// A group socket made by the link on real sockets. These tests need a multicast route, which
// only a private network namespace gives them: tests/integration/multicast_netns.sh makes one
// and runs them with QUORVEL_NETNS=1. Anywhere else they skip.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "link/link_state.h"
#include "link/udp.h"
#include "platform/platform.h"
#include "platform/select.h"
#include "support/test_support.h"

namespace qv {
namespace {

// The address is held in host order with the first octet in the top byte, so 0xEF is the 239 that
// makes it a multicast address. One port serves the whole file, because several tests need sockets
// that differ only by group.
constexpr std::uint32_t kGroup = 0xEF010203;  // 239.1.2.3
constexpr std::uint16_t kPort = 5004;

SOCKADDR_IN Endpoint(std::uint32_t address, std::uint16_t port) {
    return MakeSockAddr(address, port);
}

// Waits at most 2 s and leaves the datagram queued for the caller to read. A timeout (0) and a
// failed poll (-1) both come back as false.
bool Readable(SOCKET s) {
    pollfd p{s, POLLIN, 0};
    return ::poll(&p, 1, 2000) == 1;
}

class MulticastTest : public ::testing::Test {
protected:
    // The environment is checked before anything is created, so a skipped test leaves m_sockets
    // null and installs no platform. GTEST_SKIP returns from here and the test body does not run.
    void SetUp() override {
        const char* netns = std::getenv("QUORVEL_NETNS");
        if (!netns || std::string(netns) != "1")
            GTEST_SKIP() << "needs a private network namespace with a multicast route "
                            "(run tests/integration/multicast_netns.sh)";
        m_sockets = MakePosixSockets();
        // Held by pointer so that the real sockets are installed only once the skip check has
        // passed. It is declared after m_sockets and so is destroyed first, while the raw pointer
        // it was built from is still valid.
        m_platform = std::make_unique<ScopedPlatform>(Sockets(m_sockets.get()));
        WSADATA data;
        ASSERT_EQ(WSAStartup(0x0202, &data), 0);
        // Cleared so that the later check for 1 proves that opening the group socket set it.
        Link().multicast = 0;
        Link().localAddress = kGroup;
        Link().remoteAddress = kGroup;
        Link().counters.Reset();
    }
    void TearDown() override {
        // TearDown also runs after a skip in SetUp, when there is no WSAStartup to balance.
        if (!m_sockets) return;
        for (SOCKET s : m_open) closesocket(s);
        WSACleanup();
    }

    static Platform Sockets(ISockets* s) {
        Platform p;
        p.sockets = s;
        return p;
    }

    SOCKET Open(std::uint32_t address, std::uint16_t port) {
        const SOCKET s = CreateUdpSocket(address, port);
        if (s != INVALID_SOCKET) m_open.push_back(s);
        return s;
    }

    // Returns -2 when nothing arrives in time, which keeps a missing datagram apart from a failed
    // read (-1) and an empty datagram (0).
    int Receive(SOCKET s, char* buf, int n, SOCKADDR_IN* from) {
        if (!Readable(s)) return -2;
        int fromLength = sizeof *from;
        return recvfrom(s, buf, n, 0, from, &fromLength);
    }

    std::unique_ptr<ISockets> m_sockets;
    std::unique_ptr<ScopedPlatform> m_platform;
    std::vector<SOCKET> m_open;
};

TEST_F(MulticastTest, GroupSocketReceivesADatagramSentToTheGroup) {
    test::LogCapture log;
    const SOCKET member = Open(kGroup, kPort);
    ASSERT_NE(member, INVALID_SOCKET) << (log.Lines().empty() ? "" : log.Lines()[0]);
    EXPECT_EQ(Link().multicast.load(), 1);
    int ttl = 0;
    socklen_t n = sizeof ttl;
    ASSERT_EQ(::getsockopt(member, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, &n), 0);
    // Linux gives a new socket a multicast time to live of 1, so 16 shows that the link set it.
    EXPECT_EQ(ttl, 16);

    const SOCKET sender = Open(0x7F000001, 0);
    ASSERT_NE(sender, INVALID_SOCKET);
    const SOCKADDR_IN group = Endpoint(kGroup, kPort);
    ASSERT_EQ(sendto(sender, "voice", 5, 0, &group, sizeof group), 5);

    char buf[64];
    SOCKADDR_IN from{};
    ASSERT_EQ(Receive(member, buf, sizeof buf, &from), 5);
    EXPECT_EQ(std::memcmp(buf, "voice", 5), 0);
    EXPECT_TRUE(AcceptDatagramSender(from));
    EXPECT_TRUE(log.Lines().empty());
}

// Both sockets bind the same address and port, which succeeds only if the link asks for sharing on
// group sockets. The kernel then copies a group datagram to each of them.
TEST_F(MulticastTest, TwoLinksOnTheSameGroupPortBothHearIt) {
    const SOCKET a = Open(kGroup, kPort);
    const SOCKET b = Open(kGroup, kPort);
    ASSERT_NE(a, INVALID_SOCKET);
    ASSERT_NE(b, INVALID_SOCKET);
    // A link sends from its own group socket to the group.
    const SOCKADDR_IN group = Endpoint(kGroup, kPort);
    ASSERT_EQ(sendto(a, "both", 4, 0, &group, sizeof group), 4);
    char buf[64];
    SOCKADDR_IN from{};
    // The sender is a member too and hears itself, because multicast loopback is on by default.
    EXPECT_EQ(Receive(a, buf, sizeof buf, &from), 4);
    EXPECT_EQ(Receive(b, buf, sizeof buf, &from), 4);
}

TEST_F(MulticastTest, GroupSocketDoesNotHearAnotherGroup) {
    const SOCKET member = Open(kGroup, kPort);
    ASSERT_NE(member, INVALID_SOCKET);
    const SOCKET sender = Open(0x7F000001, 0);
    const SOCKADDR_IN other = Endpoint(0xEF010204, kPort);  // 239.1.2.4, nobody joined
    // The foreign datagram goes first. Had it been queued, the first read would return its 5 bytes
    // instead of the 4 of "ours".
    ASSERT_EQ(sendto(sender, "other", 5, 0, &other, sizeof other), 5);
    const SOCKADDR_IN group = Endpoint(kGroup, kPort);
    ASSERT_EQ(sendto(sender, "ours", 4, 0, &group, sizeof group), 4);
    char buf[64];
    SOCKADDR_IN from{};
    ASSERT_EQ(Receive(member, buf, sizeof buf, &from), 4);
    EXPECT_EQ(std::memcmp(buf, "ours", 4), 0);
}

// Bound to its group, the socket does not hear plain datagrams sent to its port by anyone.
TEST_F(MulticastTest, UnicastToTheGroupPortIsNotHeard) {
    const SOCKET member = Open(kGroup, kPort);
    ASSERT_NE(member, INVALID_SOCKET);
    const SOCKET sender = Open(0x7F000001, 0);
    const SOCKADDR_IN direct = Endpoint(0x7F000001, kPort);
    // Many are sent ahead of the group's datagram, so one that got through would be read first.
    for (int i = 0; i < 50; ++i)
        ASSERT_EQ(sendto(sender, "plain", 5, 0, &direct, sizeof direct), 5);
    const SOCKADDR_IN group = Endpoint(kGroup, kPort);
    ASSERT_EQ(sendto(sender, "ours", 4, 0, &group, sizeof group), 4);
    char buf[64];
    SOCKADDR_IN from{};
    ASSERT_EQ(Receive(member, buf, sizeof buf, &from), 4);
    EXPECT_EQ(std::memcmp(buf, "ours", 4), 0);
    // A zero timeout only looks at the queue: the one datagram already read must have been the
    // only one.
    pollfd p{member, POLLIN, 0};
    EXPECT_EQ(0, ::poll(&p, 1, 0)) << "more than the group's datagram was queued";
}

TEST_F(MulticastTest, LinksOnOnePortWithDifferentGroupsHearOnlyTheirOwn) {
    const SOCKET ours = Open(kGroup, kPort);
    // With this group joined as well, the host accepts its datagrams, so only each socket's own
    // binding can keep the two conversations apart. A socket bound to the port on any address
    // could hear both.
    const SOCKET theirs = Open(0xEF010204, kPort);  // 239.1.2.4, another conversation
    ASSERT_NE(ours, INVALID_SOCKET);
    ASSERT_NE(theirs, INVALID_SOCKET);
    const SOCKET sender = Open(0x7F000001, 0);
    const SOCKADDR_IN other = Endpoint(0xEF010204, kPort);
    ASSERT_EQ(sendto(sender, "theirs", 6, 0, &other, sizeof other), 6);
    const SOCKADDR_IN group = Endpoint(kGroup, kPort);
    ASSERT_EQ(sendto(sender, "ours", 4, 0, &group, sizeof group), 4);
    char buf[64];
    SOCKADDR_IN from{};
    ASSERT_EQ(Receive(theirs, buf, sizeof buf, &from), 6);
    // The other group's datagram was sent earlier, so reading 4 bytes first shows it never entered
    // this queue.
    ASSERT_EQ(Receive(ours, buf, sizeof buf, &from), 4);
    EXPECT_EQ(std::memcmp(buf, "ours", 4), 0);
}

}  // namespace
}  // namespace qv

// The link's UDP socket against the fake sockets: call order, arguments, failure lines, and
// which senders are heard.
#include "link/udp.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "link/link_state.h"
#include "platform/fake/fake_sockets.h"
#include "platform/platform.h"
#include "support/test_support.h"

namespace qv {
namespace {

constexpr std::uint32_t Ip(unsigned a, unsigned b, unsigned c, unsigned d) {
    return a << 24 | b << 16 | c << 8 | d;
}

class UdpSocketTest : public ::testing::Test {
protected:
    UdpSocketTest() : m_platform(MakePlatform(&m_fake)) {}

    // Link() and the call record are global and outlive each test. The zero remote address means
    // no peer, which is why the plain creation tests see no connect call.
    void SetUp() override {
        fake::Calls().Clear();
        Link().multicast = 0;
        Link().localAddress = 0;
        Link().remoteAddress = 0;
        Link().counters.Reset();
    }

    static Platform MakePlatform(ISockets* sockets) {
        Platform p;
        p.sockets = sockets;
        return p;
    }

    // Declared before m_platform, which holds a pointer to it: members are built in this order and
    // destroyed in reverse, so the fake outlives its user.
    fake::CFakeSockets m_fake;
    ScopedPlatform m_platform;
};

// The complete sequence when no peer is set. Order matters, because the failure test below takes
// the start of this list up to the failing step. The 3 is the first socket number a new fake hands
// out.
const std::vector<std::string> kUnicastCalls = {
    "socket(AF_INET, SOCK_DGRAM, 0)",
    "setsockopt(3, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, 1)",
    "bind(3, 192.168.1.20:5004)",
    "ioctlsocket(3, FIONBIO, 1)",
};

// Unlike the unicast socket, which claims its port exclusively, this one allows address reuse, so
// several receivers on one host can share the group's port. The bind names the group address
// itself, and the join comes last, once the socket is bound and non-blocking.
const std::vector<std::string> kGroupCalls = {
    "WSASocketA(AF_INET, SOCK_DGRAM, IPPROTO_UDP, null, 0, 0x15)",
    "setsockopt(3, SOL_SOCKET, SO_REUSEADDR, 1)",
    "bind(3, 239.1.2.3:5004)",
    "ioctlsocket(3, FIONBIO, 1)",
    "WSAIoctl(3, SIO_MULTICAST_SCOPE, 16)",
    "WSAJoinLeaf(3, 239.1.2.3:5004, JL_RECEIVER_ONLY)",
};

TEST_F(UdpSocketTest, UnicastSocketIsBoundToTheLocalEndpointAndNonBlocking) {
    test::LogCapture log;
    EXPECT_EQ(CreateUdpSocket(Ip(192, 168, 1, 20), 5004), 3);
    EXPECT_EQ(fake::Calls().Entries(), kUnicastCalls);
    // Zero here and 1 for a group: the flag records which kind of socket was made, and
    // AcceptDatagramSender relies on it later.
    EXPECT_EQ(Link().multicast.load(), 0);
    EXPECT_TRUE(log.Lines().empty());
}

TEST_F(UdpSocketTest, GroupSocketJoinsAsReceiverOnTheWildcardAddress) {
    test::LogCapture log;
    EXPECT_EQ(CreateUdpSocket(Ip(239, 1, 2, 3), 5004), 3);
    EXPECT_EQ(fake::Calls().Entries(), kGroupCalls);
    EXPECT_EQ(Link().multicast.load(), 1);
    EXPECT_TRUE(log.Lines().empty());
    EXPECT_TRUE(m_fake.IsOpen(3));
}

TEST_F(UdpSocketTest, OnlyTheTopByteDecidesWhetherTheAddressIsAGroup) {
    // The rows sit on both sides of each border: top bytes 224 and 239 are groups, 223 and 240 are
    // not. The zero address, meaning every interface, counts as unicast.
    const struct {
        std::uint32_t address;
        bool group;
        const char* bound;
    } cases[] = {
        {Ip(224, 0, 0, 0), true, "bind(3, 224.0.0.0:6000)"},
        {Ip(239, 255, 255, 255), true, "bind(3, 239.255.255.255:6000)"},
        {Ip(223, 255, 255, 255), false, "bind(3, 223.255.255.255:6000)"},
        {Ip(240, 0, 0, 0), false, "bind(3, 240.0.0.0:6000)"},
        {Ip(0, 0, 0, 0), false, "bind(3, 0.0.0.0:6000)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bound);
        // A new fake for each row restarts the numbering at 3, so the expected strings hold in
        // every round. The inner ScopedPlatform puts it in place of the fixture's fake.
        fake::CFakeSockets fresh;
        ScopedPlatform platform(MakePlatform(&fresh));
        fake::Calls().Clear();
        Link().multicast = 0;
        ASSERT_EQ(CreateUdpSocket(c.address, 6000), 3);
        const auto calls = fake::Calls().Entries();
        ASSERT_GE(calls.size(), 3u);
        // rfind with position 0 is a prefix test. The bind is the third call in both sequences, so
        // index 2 serves for either kind.
        EXPECT_EQ(calls[0].rfind(c.group ? "WSASocketA(" : "socket(", 0), 0u) << calls[0];
        EXPECT_EQ(calls[2], c.bound);
        EXPECT_EQ(calls.size(), c.group ? 6u : 4u);
        EXPECT_EQ(Link().multicast.load(), c.group ? 1 : 0);
    }
}

// A unicast socket is associated with a unicast peer, so that the kernel keeps every other
// sender out of its queue; sending to a group, or to no peer yet, leaves it open to all.
TEST_F(UdpSocketTest, AUnicastSocketIsConnectedToItsPeer) {
    const struct {
        std::uint32_t local;
        std::uint32_t remote;
        std::uint16_t remotePort;
        const char* connect;  // the call, or null for none
    } cases[] = {
        {Ip(10, 0, 0, 1), Ip(10, 0, 0, 2), 5006, "connect(3, 10.0.0.2:5006)"},
        {0, Ip(127, 0, 0, 1), 40000, "connect(3, 127.0.0.1:40000)"},
        {Ip(10, 0, 0, 1), Ip(239, 1, 2, 3), 5004, nullptr},
        {Ip(10, 0, 0, 1), 0, 5006, nullptr},
        {Ip(10, 0, 0, 1), Ip(10, 0, 0, 2), 0, nullptr},
        {Ip(239, 1, 2, 3), Ip(10, 0, 0, 2), 5006, nullptr},  // a group socket hears every member
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.connect ? c.connect : "none");
        fake::CFakeSockets fresh;
        ScopedPlatform platform(MakePlatform(&fresh));
        fake::Calls().Clear();
        Link().multicast = 0;
        Link().remoteAddress = c.remote;
        Link().remotePort = c.remotePort;
        ASSERT_EQ(CreateUdpSocket(c.local, 5004), 3);
        // Only the connect calls are kept, so the rows need not repeat the creation sequence,
        // which differs for the group socket.
        const auto connects = fake::Calls().Filtered({"connect"});
        EXPECT_EQ(connects,
                  c.connect ? std::vector<std::string>{c.connect} : std::vector<std::string>{});
        EXPECT_EQ(fresh.Info(3).connected, c.connect != nullptr);
    }
}

TEST_F(UdpSocketTest, AFailedConnectIsLoggedAndTheSocketKept) {
    Link().remoteAddress = Ip(10, 0, 0, 2);
    Link().remotePort = 5006;
    // Connecting only narrows what the kernel queues, so its failure does not end the start: the
    // socket is returned open, unlike after the failures tested further down.
    m_fake.Failures().Fail("connect", WSAEADDRNOTAVAIL);
    test::LogCapture log;
    EXPECT_EQ(CreateUdpSocket(Ip(10, 0, 0, 1), 5004), 3);
    EXPECT_TRUE(m_fake.IsOpen(3));
    EXPECT_EQ(log.Texts(), std::vector<std::string>{"connect failed(WSAEADDRNOTAVAIL    )!   "});
}

// A peer changed while the link runs is applied to its socket at once.
TEST_F(UdpSocketTest, ANewPeerIsAppliedToTheRunningSocket) {
    Link().remoteAddress = Ip(10, 0, 0, 2);
    Link().remotePort = 5006;
    // ReconnectLinkSocket works on the socket stored in Link(), so the result must be kept there
    // first.
    Link().udpSocket = CreateUdpSocket(Ip(10, 0, 0, 1), 5004);
    // Drops the creation calls, including the first connect to port 5006, so that only the later
    // ones are compared.
    fake::Calls().Clear();
    Link().remotePort = 5008;
    ReconnectLinkSocket();
    // A group cannot be the connected peer. The old association is dissolved by connecting to the
    // zero address and port, after which the socket hears all senders again.
    Link().remoteAddress = Ip(239, 1, 2, 3);
    ReconnectLinkSocket();
    EXPECT_EQ(fake::Calls().Entries(),
              (std::vector<std::string>{"connect(3, 10.0.0.2:5008)", "connect(3, 0.0.0.0:0)"}));
    EXPECT_FALSE(m_fake.Info(3).connected);
    // Nothing for a link without a socket, or with a group socket.
    fake::Calls().Clear();
    // The socket number is still 3 here, so it is the flag alone that stops the call.
    Link().multicast = 1;
    ReconnectLinkSocket();
    Link().multicast = 0;
    Link().udpSocket = INVALID_SOCKET;
    ReconnectLinkSocket();
    EXPECT_TRUE(fake::Calls().Entries().empty());
}

struct StepFailure {
    std::uint32_t address;
    const char* op;
    int code;
    const char* text;  // the line without its source position
    // False where creating the socket is the failing step, since there is then nothing to close.
    bool closes;
};

TEST_F(UdpSocketTest, EachFailingStepLogsItsLineAndGivesTheSocketBack) {
    const std::uint32_t unicast = Ip(192, 168, 1, 20);
    const std::uint32_t group = Ip(239, 1, 2, 3);
    // Error names in the expected text are padded with spaces to a multiple of ten: WSAEMFILE, 9
    // letters, fills 10, and WSAENOTSOCK, 11 letters, fills 20. The spaces are part of the
    // comparison.
    const StepFailure cases[] = {
        {unicast, "socket", WSAEMFILE, "socket error(WSAEMFILE )!   ", false},
        {unicast, "setsockopt", WSAENOPROTOOPT, "setsockopt failed(WSAENOPROTOOPT      )!   ",
         true},
        {unicast, "bind", WSAEADDRINUSE, "bind failed(WSAEADDRINUSE       )!   ", true},
        {unicast, "ioctlsocket", WSAEINVAL, "ioctlsocket failed(WSAEINVAL )!   ", true},
        {group, "WSASocketA", WSAEAFNOSUPPORT, "socket error(WSAEAFNOSUPPORT     )!   ", false},
        {group, "setsockopt", WSAEINVAL, "setsockopt failed(WSAEINVAL )!   ", true},
        {group, "bind", WSAEADDRNOTAVAIL, "bind failed(WSAEADDRNOTAVAIL    )!   ", true},
        {group, "ioctlsocket", WSAENOTSOCK, "ioctlsocket failed(WSAENOTSOCK         )!   ", true},
        {group, "WSAIoctl", WSAEOPNOTSUPP,
         "WSAIoctl(SIO_MULTICAST_SCOPE) failed(WSAEOPNOTSUPP       )!   ", true},
        {group, "WSAJoinLeaf", WSAENETUNREACH, "WSAJoinLeaf failed(WSAENETUNREACH      )!   ",
         true},
    };
    // The full line must end in the source file and a line number. Only the shape is checked, so
    // edits to udp.cpp do not break the test.
    const std::regex located(R"(^.*!   \S*udp\.cpp\(\d+\)$)");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        fake::CFakeSockets fresh;
        ScopedPlatform platform(MakePlatform(&fresh));
        fake::Calls().Clear();
        fresh.Failures().Fail(c.op, c.code);
        test::LogCapture log;

        EXPECT_EQ(CreateUdpSocket(c.address, 5004), INVALID_SOCKET);

        EXPECT_EQ(log.Texts(), std::vector<std::string>{c.text});
        ASSERT_EQ(log.Lines().size(), 1u);
        EXPECT_TRUE(std::regex_match(log.Lines()[0], located)) << log.Lines()[0];
        // Nothing after the failing step but the close.
        const auto& all = c.address == group ? kGroupCalls : kUnicastCalls;
        // Finds the failing step by its name and opening bracket. For a unicast bind this is index
        // 2, so the expected record is socket, setsockopt and bind, then closesocket(3).
        std::size_t failed = 0;
        while (failed < all.size() && all[failed].rfind(std::string(c.op) + "(", 0) != 0) ++failed;
        // Without this stop, a name found in neither list would make the range below run past the
        // end.
        ASSERT_LT(failed, all.size());
        std::vector<std::string> expected(all.begin(), all.begin() + failed + 1);
        if (c.closes) expected.push_back("closesocket(3)");
        EXPECT_EQ(fake::Calls().Entries(), expected);
        EXPECT_TRUE(fresh.OpenSockets().empty());
    }
}

TEST_F(UdpSocketTest, FailureLineNamesTheFailedStepsErrorNotTheClosesOne) {
    m_fake.Failures().Fail("bind", WSAEADDRINUSE);
    // Closing fails too and changes the last error. The log must still show the bind's code, so
    // that code has to be read before the close. The failed close adds no line of its own.
    m_fake.Failures().Fail("closesocket", WSAENOTSOCK);
    test::LogCapture log;
    EXPECT_EQ(CreateUdpSocket(Ip(127, 0, 0, 1), 5004), INVALID_SOCKET);
    EXPECT_EQ(log.Texts(), std::vector<std::string>{"bind failed(WSAEADDRINUSE       )!   "});
}

TEST_F(UdpSocketTest, MulticastFlagIsSetEvenWhenTheGroupSocketCannotBeMade) {
    m_fake.Failures().Fail("WSASocketA", WSAEMFILE);
    test::LogCapture log;
    EXPECT_EQ(CreateUdpSocket(Ip(239, 1, 2, 3), 5004), INVALID_SOCKET);
    // The flag is set before the socket is made, so a 1 does not prove that a group socket exists.
    // Check the returned socket for that.
    EXPECT_EQ(Link().multicast.load(), 1);
}

SOCKADDR_IN From(std::uint32_t address, std::uint16_t port) {
    return MakeSockAddr(address, port);
}

TEST_F(UdpSocketTest, BetweenUnicastEndpointsOnlyThePeerIsHeard) {
    const std::uint32_t peer = Ip(10, 0, 0, 2);
    const struct {
        const char* what;
        std::uint32_t local;
        std::uint32_t remote;
        std::int32_t multicastSocket;
        std::uint32_t sender;
        std::uint16_t senderPort;
        bool accepted;
        // Last and with a default, so that rows can leave it out. Only the final row overrides it,
        // with 0 for no port.
        std::uint16_t remotePort = 5006;
    } cases[] = {
        {"the peer", Ip(10, 0, 0, 1), peer, 0, peer, 5006, true},
        {"the peer on every interface", 0, peer, 0, peer, 5006, true},
        {"another port of the peer's host", Ip(10, 0, 0, 1), peer, 0, peer, 5008, false},
        {"the peer's address on our port", Ip(10, 0, 0, 1), peer, 0, peer, 5004, false},
        {"a stranger", Ip(10, 0, 0, 1), peer, 0, Ip(10, 0, 0, 3), 5006, false},
        {"a stranger, local on every interface", 0, peer, 0, Ip(192, 168, 7, 7), 5006, false},
        {"ourselves", Ip(10, 0, 0, 1), peer, 0, Ip(10, 0, 0, 1), 5006, false},
        {"a group member", Ip(239, 1, 2, 3), peer, 1, Ip(10, 0, 0, 9), 1234, true},
        {"a sender while sending to a group", Ip(10, 0, 0, 1), Ip(224, 0, 1, 1), 0, Ip(10, 0, 0, 9),
         1234, true},
        {"a member on a group socket", Ip(10, 0, 0, 1), peer, 1, Ip(10, 0, 0, 9), 1234, true},
        // The local endpoint changed to a group while a unicast socket runs: the socket is
        // what it was made as until the next start.
        {"a stranger after the local address became a group", Ip(239, 1, 2, 3), peer, 0,
         Ip(10, 0, 0, 9), 5006, false},
        // No peer given: the socket is not connected, and every sender is heard.
        {"anyone, no remote address", Ip(10, 0, 0, 1), 0, 0, Ip(10, 0, 0, 9), 1234, true},
        {"anyone, no remote port", Ip(10, 0, 0, 1), peer, 0, Ip(10, 0, 0, 9), 1234, true, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Link().localAddress = c.local;
        Link().remoteAddress = c.remote;
        Link().remotePort = c.remotePort;
        Link().multicast = c.multicastSocket;
        EXPECT_EQ(AcceptDatagramSender(From(c.sender, c.senderPort)), c.accepted);
    }
}

}  // namespace
}  // namespace qv

// The POSIX sockets backend and the link's socket on real loopback sockets. Ports are picked by
// the system (port 0) so these tests run in parallel with anything else.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "link/link_state.h"
#include "link/rtp.h"
#include "link/udp.h"
#include "platform/linux/posix_sockets.h"
#include "platform/platform.h"
#include "platform/select.h"
#include "support/test_support.h"

namespace qv {
namespace {

constexpr std::uint32_t Ip(unsigned a, unsigned b, unsigned c, unsigned d) {
    return a << 24 | b << 16 | c << 8 | d;
}
constexpr std::uint32_t kLoopback = Ip(127, 0, 0, 1);

SOCKADDR_IN Endpoint(std::uint32_t address, std::uint16_t port) {
    return MakeSockAddr(address, port);
}

std::uint16_t LocalPort(SOCKET s) {
    sockaddr_in a{};
    socklen_t n = sizeof a;
    if (::getsockname(s, reinterpret_cast<sockaddr*>(&a), &n) != 0) return 0;
    return ntohs(a.sin_port);
}

// Waits (bounded) until a datagram can be read: loopback delivery is quick but not
// guaranteed to be done when sendto returns.
bool Readable(SOCKET s) {
    pollfd p{s, POLLIN, 0};
    return ::poll(&p, 1, 2000) == 1;
}

std::size_t OpenDescriptors() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
    return n;
}

// Binds 127.0.0.1:port with every sharing option on, as a thief would; 0 or the errno.
int SharingBind(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return errno;
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int rc = ::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0 ? 0 : errno;
    ::close(fd);
    return rc;
}

class LoopbackTest : public ::testing::Test {
protected:
    LoopbackTest() : m_sockets(MakePosixSockets()), m_platform(Sockets(m_sockets.get())) {}

    void SetUp() override {
        ASSERT_NE(m_sockets, nullptr);
        WSADATA data;
        ASSERT_EQ(WSAStartup(0x0202, &data), 0);
        Link().multicast = 0;
        Link().localAddress = kLoopback;
        Link().remoteAddress = kLoopback;
        Link().remotePort = 0;  // no peer: the sockets made here hear every sender
        Link().counters.Reset();
    }
    void TearDown() override {
        for (SOCKET s : m_open) closesocket(s);
        WSACleanup();
    }

    static Platform Sockets(ISockets* s) {
        Platform p;
        p.sockets = s;
        return p;
    }

    SOCKET Open(std::uint32_t address, std::uint16_t port = 0) {
        const SOCKET s = CreateUdpSocket(address, port);
        if (s != INVALID_SOCKET) m_open.push_back(s);
        return s;
    }

    int SendTo(SOCKET from, const void* data, int n, std::uint32_t address, std::uint16_t port) {
        const SOCKADDR_IN to = Endpoint(address, port);
        return sendto(from, static_cast<const char*>(data), n, 0, &to, sizeof to);
    }

    std::unique_ptr<ISockets> m_sockets;
    ScopedPlatform m_platform;
    std::vector<SOCKET> m_open;
};

TEST_F(LoopbackTest, DatagramSentToLoopbackArrivesWithItsSender) {
    const SOCKET rx = Open(kLoopback);
    const SOCKET tx = Open(kLoopback);
    ASSERT_NE(rx, INVALID_SOCKET);
    ASSERT_NE(tx, INVALID_SOCKET);
    EXPECT_EQ(Link().multicast.load(), 0);
    ASSERT_EQ(SendTo(tx, "hello", 5, kLoopback, LocalPort(rx)), 5);
    ASSERT_TRUE(Readable(rx));
    char buf[kReceiveAreaBytes];
    SOCKADDR_IN from{};
    int fromLength = sizeof from;
    ASSERT_EQ(recvfrom(rx, buf, sizeof buf, 0, &from, &fromLength), 5);
    EXPECT_EQ(std::memcmp(buf, "hello", 5), 0);
    EXPECT_EQ(ntohl(from.sin_addr), kLoopback);
    EXPECT_EQ(ntohs(from.sin_port), LocalPort(tx));
    EXPECT_EQ(from.sin_family, AF_INET_);
    Link().remotePort = LocalPort(tx);
    EXPECT_TRUE(AcceptDatagramSender(from));
}

// What an RTCP report's arrival time comes from: the kernel's stamp, however late it is read.
TEST_F(LoopbackTest, TheKernelSaysHowLongTheDatagramReadHadWaited) {
    const SOCKET rx = Open(kLoopback);
    const SOCKET tx = Open(kLoopback);
    ASSERT_NE(rx, INVALID_SOCKET);
    ASSERT_NE(tx, INVALID_SOCKET);
    std::int64_t age = -1;
    DWORD returned = 0;
    auto ask = [&] {
        return WSAIoctl(rx, SIO_DATAGRAM_AGE, nullptr, 0, &age, sizeof age, &returned, nullptr,
                        nullptr);
    };
    EXPECT_EQ(ask(), SOCKET_ERROR);  // nothing read yet; the stamps start
    EXPECT_EQ(WSAGetLastError(), WSAEWOULDBLOCK);
    // That first question turns the kernel's stamping on, which it may do a little later (a
    // deferred switch): until then a datagram's stamp is the moment it is asked for.
    char buf[16];
    for (int i = 0; i < 200; ++i) {
        ASSERT_EQ(SendTo(tx, "warm", 4, kLoopback, LocalPort(rx)), 4);
        ASSERT_TRUE(Readable(rx));
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        ASSERT_EQ(recvfrom(rx, buf, sizeof buf, 0, nullptr, nullptr), 4);
        if (ask() == 0 && age >= 1000) break;
    }
    // The kernel stamps the datagram somewhere between these two: a send preempted under load
    // must not make the age look shorter than the wait after it.
    const auto sending = std::chrono::steady_clock::now();
    ASSERT_EQ(SendTo(tx, "late", 4, kLoopback, LocalPort(rx)), 4);
    const auto sent = std::chrono::steady_clock::now();
    ASSERT_TRUE(Readable(rx));
    // Read 30 ms late, as a receive thread under load may be.
    std::this_thread::sleep_until(sent + std::chrono::milliseconds(30));
    ASSERT_EQ(recvfrom(rx, buf, sizeof buf, 0, nullptr, nullptr), 4);
    ASSERT_EQ(ask(), 0);
    const auto waited = std::chrono::duration_cast<std::chrono::microseconds>(
                            std::chrono::steady_clock::now() - sending)
                            .count();
    EXPECT_EQ(returned, sizeof age);
    EXPECT_GE(age, 29000);
    EXPECT_LE(age, waited + 1000);  // the realtime clock against the steady one
}

TEST_F(LoopbackTest, ReadingAnEmptySocketReturnsAtOnce) {
    const SOCKET rx = Open(kLoopback);
    ASSERT_NE(rx, INVALID_SOCKET);
    EXPECT_NE(::fcntl(rx, F_GETFL) & O_NONBLOCK, 0);
    char buf[16];
    EXPECT_EQ(recvfrom(rx, buf, sizeof buf, 0, nullptr, nullptr), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAEWOULDBLOCK);
}

TEST_F(LoopbackTest, EmptyDatagramReadsAsZero) {
    const SOCKET rx = Open(kLoopback);
    const SOCKET tx = Open(kLoopback);
    ASSERT_EQ(SendTo(tx, "", 0, kLoopback, LocalPort(rx)), 0);
    ASSERT_TRUE(Readable(rx));
    char buf[16];
    EXPECT_EQ(recvfrom(rx, buf, sizeof buf, 0, nullptr, nullptr), 0);
}

TEST_F(LoopbackTest, BindToAnAddressThisHostDoesNotOwnFails) {
    const std::size_t before = OpenDescriptors();
    test::LogCapture log;
    // A documentation address (TEST-NET-2) that no host owns.
    EXPECT_EQ(Open(Ip(198, 51, 100, 77), 0), INVALID_SOCKET);
    ASSERT_EQ(log.Lines().size(), 1u);
    EXPECT_EQ(log.Lines()[0].rfind("bind failed(WSAEADDRNOTAVAIL    )!   ", 0), 0u)
        << log.Lines()[0];
    EXPECT_TRUE(std::regex_match(log.Lines()[0], std::regex(R"(.*   \S*udp\.cpp\(\d+\)$)")));
    EXPECT_EQ(OpenDescriptors(), before) << "the failed socket was not closed";
}

TEST_F(LoopbackTest, BroadcastLocalAddressFailsToBind) {
    test::LogCapture log;
    EXPECT_EQ(Open(Ip(255, 255, 255, 255), 0), INVALID_SOCKET);
    EXPECT_EQ(log.Texts(), std::vector<std::string>{"bind failed(WSAEADDRNOTAVAIL    )!   "});
}

// A unicast port is its endpoint's alone: a second link on it fails as any bind failure does,
// and even a socket that asks for every kind of sharing cannot take it.
TEST_F(LoopbackTest, AUnicastPortBelongsToItsEndpoint) {
    const SOCKET a = Open(kLoopback);
    ASSERT_NE(a, INVALID_SOCKET);
    const std::uint16_t port = LocalPort(a);
    for (const std::uint32_t address : {kLoopback, 0u}) {
        test::LogCapture log;
        EXPECT_EQ(Open(address, port), INVALID_SOCKET);
        EXPECT_EQ(log.Texts(), std::vector<std::string>{"bind failed(WSAEADDRINUSE       )!   "});
    }
    EXPECT_EQ(SharingBind(port), EADDRINUSE);
}

// The same from another user's process: the attack that address reuse would let through.
TEST_F(LoopbackTest, AnotherUserCannotBindALinksPort) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as a second user";
    const SOCKET a = Open(kLoopback);
    ASSERT_NE(a, INVALID_SOCKET);
    const std::uint16_t port = LocalPort(a);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // nobody: a uid that owns nothing here.
        if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0)
            ::_exit(100);
        ::_exit(SharingBind(port));
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_NE(WEXITSTATUS(status), 100) << "could not become the second user";
    EXPECT_EQ(WEXITSTATUS(status), EADDRINUSE);
}

TEST_F(LoopbackTest, DatagramLargerThanTheReceiveAreaIsAnError) {
    const SOCKET rx = Open(kLoopback);
    const SOCKET tx = Open(kLoopback);
    std::vector<std::uint8_t> big(kReceiveAreaBytes + 1, 0x33);
    big[0] = 0x80;
    std::vector<std::uint8_t> fits(kReceiveAreaBytes, 0x44);
    ASSERT_EQ(SendTo(tx, big.data(), static_cast<int>(big.size()), kLoopback, LocalPort(rx)),
              static_cast<int>(big.size()));
    ASSERT_EQ(SendTo(tx, fits.data(), static_cast<int>(fits.size()), kLoopback, LocalPort(rx)),
              static_cast<int>(fits.size()));
    ASSERT_TRUE(Readable(rx));
    std::uint8_t area[kReceiveAreaBytes] = {};
    char* buf = reinterpret_cast<char*>(area);
    SOCKADDR_IN from{};
    int fromLength = sizeof from;
    EXPECT_EQ(recvfrom(rx, buf, kReceiveAreaBytes, 0, &from, &fromLength), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAEMSGSIZE);
    // The oversized datagram is gone; the next one is whole.
    ASSERT_TRUE(Readable(rx));
    EXPECT_EQ(recvfrom(rx, buf, kReceiveAreaBytes, 0, &from, &fromLength), kReceiveAreaBytes);
    EXPECT_EQ(area[kReceiveAreaBytes - 1], 0x44);
}

// The kernel keeps strangers out of a socket connected to its peer, even another port of the
// peer's own host; the check of the sender refuses them where no association could be made.
TEST_F(LoopbackTest, OnlyThePeerIsHeardBetweenUnicastEndpoints) {
    const SOCKET peer = Open(kLoopback);
    const SOCKET neighbour = Open(kLoopback);        // another port of the peer's host
    const SOCKET stranger = Open(Ip(127, 0, 0, 2));  // loopback answers for all of 127/8
    ASSERT_NE(stranger, INVALID_SOCKET);
    Link().remotePort = LocalPort(peer);
    const SOCKET rx = Open(kLoopback);
    ASSERT_NE(rx, INVALID_SOCKET);
    char buf[kReceiveAreaBytes];
    SOCKADDR_IN from{};
    int fromLength = sizeof from;
    for (SOCKET s : {stranger, neighbour, peer})
        ASSERT_EQ(SendTo(s, &s, sizeof s, kLoopback, LocalPort(rx)), static_cast<int>(sizeof s));
    ASSERT_TRUE(Readable(rx));
    ASSERT_EQ(recvfrom(rx, buf, sizeof buf, 0, &from, &fromLength), static_cast<int>(sizeof peer));
    EXPECT_EQ(0, std::memcmp(buf, &peer, sizeof peer)) << "the peer's datagram came first";
    EXPECT_EQ(ntohs(from.sin_port), LocalPort(peer));
    EXPECT_TRUE(AcceptDatagramSender(from));
    EXPECT_EQ(recvfrom(rx, buf, sizeof buf, 0, &from, &fromLength), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAEWOULDBLOCK);

    // A new peer: the association follows it.
    Link().udpSocket = rx;
    Link().remotePort = LocalPort(neighbour);
    ReconnectLinkSocket();
    ASSERT_EQ(SendTo(peer, "p", 1, kLoopback, LocalPort(rx)), 1);
    ASSERT_EQ(SendTo(neighbour, "n", 1, kLoopback, LocalPort(rx)), 1);
    ASSERT_TRUE(Readable(rx));
    ASSERT_EQ(recvfrom(rx, buf, sizeof buf, 0, &from, &fromLength), 1);
    EXPECT_EQ('n', buf[0]);
    Link().udpSocket = INVALID_SOCKET;

    // Unassociated, the check refuses them: another port of the peer's host, a stranger.
    const auto heard = [&](SOCKET sender, SOCKET to) {
        EXPECT_EQ(SendTo(sender, "x", 1, kLoopback, LocalPort(to)), 1);
        EXPECT_TRUE(Readable(to));
        EXPECT_EQ(recvfrom(to, buf, sizeof buf, 0, &from, &fromLength), 1);
        return AcceptDatagramSender(from);
    };
    Link().remotePort = 0;
    const SOCKET open = Open(kLoopback);
    Link().remotePort = LocalPort(peer);
    EXPECT_FALSE(heard(stranger, open));
    EXPECT_FALSE(heard(neighbour, open));
    EXPECT_TRUE(heard(peer, open));
    // No peer given (0.0.0.0:0): the socket stays unconnected and every sender is heard.
    Link().remoteAddress = 0;
    Link().remotePort = 0;
    const SOCKET anyone = Open(kLoopback);
    EXPECT_TRUE(heard(stranger, anyone));
    EXPECT_TRUE(heard(peer, anyone));
    // On a group socket every sender is a member.
    Link().remoteAddress = kLoopback;
    Link().remotePort = LocalPort(peer);
    Link().multicast = 1;
    EXPECT_TRUE(heard(stranger, open));
    EXPECT_EQ(ntohl(from.sin_addr), Ip(127, 0, 0, 2));
}

TEST_F(LoopbackTest, MulticastScopeSetsTheTimeToLive) {
    const SOCKET s = socket(AF_INET_, SOCK_DGRAM_, 0);
    ASSERT_NE(s, INVALID_SOCKET);
    m_open.push_back(s);
    const std::int32_t scope = 16;
    DWORD returned = 99;
    ASSERT_EQ(WSAIoctl(s, SIO_MULTICAST_SCOPE, &scope, sizeof scope, nullptr, 0, &returned, nullptr,
                       nullptr),
              0);
    EXPECT_EQ(returned, 0u);
    int ttl = 0;
    socklen_t n = sizeof ttl;
    ASSERT_EQ(::getsockopt(s, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, &n), 0);
    EXPECT_EQ(ttl, 16);
}

TEST_F(LoopbackTest, SocketIsNeverDescriptorZero) {
    const int saved = ::dup(0);
    ASSERT_GE(saved, 0);
    ::close(0);
    const SOCKET s = socket(AF_INET_, SOCK_DGRAM_, 0);
    ::dup2(saved, 0);
    ::close(saved);
    ASSERT_NE(s, INVALID_SOCKET);
    m_open.push_back(s);
    EXPECT_GT(s, 0);
}

TEST_F(LoopbackTest, CloseRefusesDescriptorsThatAreNotSockets) {
    int pipeFds[2];
    ASSERT_EQ(::pipe(pipeFds), 0);
    EXPECT_EQ(closesocket(pipeFds[0]), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAENOTSOCK);
    EXPECT_NE(::fcntl(pipeFds[0], F_GETFD), -1) << "the pipe was closed";
    ::close(pipeFds[0]);
    ::close(pipeFds[1]);
    EXPECT_EQ(closesocket(INVALID_SOCKET), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAENOTSOCK);
    EXPECT_EQ(closesocket(0), SOCKET_ERROR);
}

TEST_F(LoopbackTest, LastErrorIsKeptPerThread) {
    const SOCKET rx = Open(kLoopback);
    char buf[4];
    ASSERT_EQ(recvfrom(rx, buf, sizeof buf, 0, nullptr, nullptr), SOCKET_ERROR);
    int other = 0;
    std::thread t([&] {
        closesocket(INVALID_SOCKET);
        other = WSAGetLastError();
    });
    t.join();
    EXPECT_EQ(other, WSAENOTSOCK);
    EXPECT_EQ(WSAGetLastError(), WSAEWOULDBLOCK);
}

TEST_F(LoopbackTest, StartupVersionsAndCount) {
    WSADATA data;
    EXPECT_EQ(WSAStartup(0x0202, &data), 0);
    EXPECT_EQ(data.wVersion, 0x0202);
    EXPECT_EQ(data.wHighVersion, 0x0202);
    EXPECT_EQ(WSAStartup(0x0303, &data), 0);
    EXPECT_EQ(data.wVersion, 0x0202);
    EXPECT_EQ(WSAStartup(0x0101, &data), WSAVERNOTSUPPORTED);
    EXPECT_EQ(WSAStartup(0x0001, &data), WSAVERNOTSUPPORTED);
    // Three successful starts (with the fixture's): three clean-ups, the fourth fails.
    EXPECT_EQ(WSACleanup(), 0);
    EXPECT_EQ(WSACleanup(), 0);
    EXPECT_EQ(WSACleanup(), 0);
    EXPECT_EQ(WSACleanup(), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSANOTINITIALISED);
    ASSERT_EQ(WSAStartup(0x0202, &data), 0);  // for TearDown
}

TEST(ErrnoMapping, KnownErrorsHaveTheirWinsockCodes) {
    const struct {
        int errnoValue;
        int code;
    } cases[] = {
        {EADDRINUSE, 10048},      {EADDRNOTAVAIL, 10049}, {EACCES, 10013},
        {EWOULDBLOCK, 10035},     {EAGAIN, 10035},        {EMSGSIZE, 10040},
        {ENETUNREACH, 10051},     {EBADF, 10009},         {ENOTSOCK, 10038},
        {EINVAL, 10022},          {EMFILE, 10024},        {EAFNOSUPPORT, 10047},
        {ECONNREFUSED, 10061},    {EHOSTUNREACH, 10065},  {ENOBUFS, 10055},
        {EINTR, 10004},           {EFAULT, 10014},        {ENOPROTOOPT, 10042},
        {EPROTONOSUPPORT, 10043}, {EOPNOTSUPP, 10045},    {ENETDOWN, 10050},
        {ECONNRESET, 10054},      {EPERM, 10013},         {ENODEV, 10051},
        {ENOMEM, 10055},          {EISCONN, 10056},       {ETIMEDOUT, 10060},
    };
    for (const auto& c : cases) EXPECT_EQ(WsaErrorFromErrno(c.errnoValue), c.code) << c.errnoValue;
    EXPECT_EQ(WsaErrorFromErrno(ENOENT), 10107);  // WSASYSCALLFAILURE
    EXPECT_EQ(WsaErrorFromErrno(0), 10107);
}

}  // namespace
}  // namespace qv

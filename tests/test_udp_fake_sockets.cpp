// The fake sockets that the link's logic tests run on: what they record, how they fail and
// how datagrams move through them.
#include "platform/fake/fake_sockets.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>

namespace qv::fake {
namespace {

// These tests pin down the behaviour of the fake sockets that other tests build on. Datagrams
// enter through Inject and leave through recvfrom, while those given to sendto are kept and read
// back with Sent. Calls are written as text to the global Calls() record, failed ones included,
// and an error is fetched with WSAGetLastError as in Winsock. Failures() makes a chosen call fail
// on request.
SOCKADDR_IN Endpoint(std::uint32_t address, std::uint16_t port) {
    return MakeSockAddr(address, port);
}

class FakeSocketsTest : public ::testing::Test {
protected:
    // The record is global while m_fake is new for each test, so only the record needs clearing.
    void SetUp() override { Calls().Clear(); }
    CFakeSockets m_fake;
};

TEST_F(FakeSocketsTest, HandsOutNumbersFromThreeAndNeverReusesThem) {
    EXPECT_EQ(m_fake.socket(AF_INET_, SOCK_DGRAM_, 0), 3);
    EXPECT_EQ(m_fake.socket(AF_INET_, SOCK_DGRAM_, 0), 4);
    EXPECT_EQ(m_fake.closesocket(3), 0);
    EXPECT_EQ(m_fake.socket(AF_INET_, SOCK_DGRAM_, 0), 5);
    EXPECT_EQ(m_fake.OpenSockets(), (std::vector<SOCKET>{4, 5}));
    // Because 3 is not handed out again, using it after the close is reported as WSAENOTSOCK and
    // cannot reach a newer socket by accident.
    EXPECT_EQ(m_fake.closesocket(3), SOCKET_ERROR);
    EXPECT_EQ(m_fake.WSAGetLastError(), WSAENOTSOCK);
}

TEST_F(FakeSocketsTest, InjectedDatagramsComeOutInOrderWithTheirSender) {
    const SOCKET s = m_fake.socket(AF_INET_, SOCK_DGRAM_, 0);
    m_fake.Inject(s, {1, 2, 3}, 0x0A000002, 5006);
    m_fake.Inject(s, {4}, 0x0A000003, 7000);
    char buf[16];
    SOCKADDR_IN from{};
    // Read and written by recvfrom: the buffer size goes in and the size of the stored address, 16
    // bytes, comes out.
    int fromLength = sizeof from;
    ASSERT_EQ(m_fake.recvfrom(s, buf, sizeof buf, 0, &from, &fromLength), 3);
    EXPECT_EQ(std::memcmp(buf, "\1\2\3", 3), 0);
    EXPECT_EQ(from.sin_family, AF_INET_);
    // Inject takes address and port in host order, but the sender is delivered in network order,
    // hence the conversions.
    EXPECT_EQ(ntohl(from.sin_addr), 0x0A000002u);
    EXPECT_EQ(ntohs(from.sin_port), 5006);
    EXPECT_EQ(fromLength, 16);
    ASSERT_EQ(m_fake.recvfrom(s, buf, sizeof buf, 0, &from, &fromLength), 1);
    EXPECT_EQ(ntohl(from.sin_addr), 0x0A000003u);
    // An empty queue gives an error at once and does not block, even though this test never made
    // the socket non-blocking.
    EXPECT_EQ(m_fake.recvfrom(s, buf, sizeof buf, 0, &from, &fromLength), SOCKET_ERROR);
    EXPECT_EQ(m_fake.WSAGetLastError(), WSAEWOULDBLOCK);
    // The number is the buffer size offered, not the bytes received. This last entry is the failed
    // call.
    EXPECT_EQ(Calls().Entries().back(), "recvfrom(3, 16)");
}

TEST_F(FakeSocketsTest, DatagramLargerThanTheBufferIsAnErrorAndIsGone) {
    const SOCKET s = m_fake.socket(AF_INET_, SOCK_DGRAM_, 0);
    std::vector<std::uint8_t> big(2000, 0x5A);
    big[0] = 0x80;
    m_fake.Inject(s, big, 0x7F000001, 1);
    m_fake.Inject(s, {9}, 0x7F000001, 1);
    char buf[1932] = {};
    // 2000 bytes do not fit in 1932. The buffer gets the start of the datagram, the rest is lost,
    // and the next call returns the one-byte datagram instead of the remainder.
    EXPECT_EQ(m_fake.recvfrom(s, buf, sizeof buf, 0, nullptr, nullptr), SOCKET_ERROR);
    EXPECT_EQ(m_fake.WSAGetLastError(), WSAEMSGSIZE);
    // The cast is needed because char may be signed, and 0x80 would then compare as -128.
    EXPECT_EQ(static_cast<std::uint8_t>(buf[0]), 0x80);
    EXPECT_EQ(m_fake.recvfrom(s, buf, sizeof buf, 0, nullptr, nullptr), 1);
}

TEST_F(FakeSocketsTest, SentDatagramsAreKeptWithTheirDestination) {
    const SOCKET s = m_fake.socket(AF_INET_, SOCK_DGRAM_, 0);
    const SOCKADDR_IN to = Endpoint(0xEF010203, 5004);
    EXPECT_EQ(m_fake.sendto(s, "abcd", 4, 0, &to, sizeof to), 4);
    // Makes sends come up short: of four bytes two are taken, the call returns 2 and Sent() keeps
    // only "ef". The record still shows the 4 bytes that were asked for.
    m_fake.SetSendLimit(2);
    EXPECT_EQ(m_fake.sendto(s, "efgh", 4, 0, &to, sizeof to), 2);
    const auto sent = m_fake.Sent();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].socket, s);
    EXPECT_EQ(sent[0].bytes, (std::vector<std::uint8_t>{'a', 'b', 'c', 'd'}));
    EXPECT_EQ(sent[0].address, 0xEF010203u);
    EXPECT_EQ(sent[0].port, 5004);
    EXPECT_EQ(sent[1].bytes, (std::vector<std::uint8_t>{'e', 'f'}));
    EXPECT_EQ(Calls().Entries().back(), "sendto(3, 4 bytes, 239.1.2.3:5004)");
    // No socket: the send fails as it does when the link has none.
    EXPECT_EQ(m_fake.sendto(INVALID_SOCKET, "x", 1, 0, &to, sizeof to), SOCKET_ERROR);
    EXPECT_EQ(m_fake.WSAGetLastError(), WSAENOTSOCK);
}

TEST_F(FakeSocketsTest, NthCallFailsAndIsStillRecorded) {
    // The 2 selects the second setsockopt. The calls before and after it succeed, so the failure
    // happens once and does not stick.
    m_fake.Failures().Fail("setsockopt", WSAEADDRINUSE, 2);
    const SOCKET s = m_fake.socket(AF_INET_, SOCK_DGRAM_, 0);
    const std::int32_t on = 1;
    const char* v = reinterpret_cast<const char*>(&on);
    EXPECT_EQ(m_fake.setsockopt(s, SOL_SOCKET_, SO_REUSEADDR_, v, 4), 0);
    EXPECT_EQ(m_fake.setsockopt(s, SOL_SOCKET_, SO_REUSEADDR_, v, 4), SOCKET_ERROR);
    EXPECT_EQ(m_fake.WSAGetLastError(), 10048);
    EXPECT_EQ(m_fake.setsockopt(s, SOL_SOCKET_, SO_REUSEADDR_, v, 4), 0);
    EXPECT_EQ(Calls().Names(),
              (std::vector<std::string>{"socket", "setsockopt", "setsockopt", "setsockopt"}));
}

TEST_F(FakeSocketsTest, StartupIsCountedAndOldVersionsAreRefused) {
    WSADATA data{};
    EXPECT_EQ(m_fake.WSAStartup(0x0202, &data), 0);
    EXPECT_EQ(data.wVersion, 0x0202);
    // WSAStartup hands its error back directly, unlike the calls that return SOCKET_ERROR and
    // leave the code for WSAGetLastError.
    EXPECT_EQ(m_fake.WSAStartup(0x0101, &data), WSAVERNOTSUPPORTED);
    EXPECT_EQ(m_fake.StartupCount(), 1);
    m_fake.Failures().Fail("WSAStartup", WSASYSNOTREADY);
    EXPECT_EQ(m_fake.WSAStartup(0x0202, &data), WSASYSNOTREADY);
    // Only one start succeeded, as refused and failed ones are not counted. The first cleanup
    // therefore balances it and the second has nothing left to end.
    EXPECT_EQ(m_fake.WSACleanup(), 0);
    EXPECT_EQ(m_fake.WSACleanup(), SOCKET_ERROR);
    EXPECT_EQ(m_fake.WSAGetLastError(), WSANOTINITIALISED);
}

TEST_F(FakeSocketsTest, UnusualArgumentsShowInTheRecord) {
    const SOCKET s = m_fake.WSASocketA(AF_INET_, SOCK_DGRAM_, IPPROTO_UDP_, nullptr, 0, 0x15);
    const SOCKADDR_IN a = Endpoint(0xEF010203, 5004);
    std::int32_t scope = 16;
    char out[8];
    // Only its address is used, as a pointer that is not null, to stand for the overlapped
    // structure and the caller data.
    int dummy = 0;
    m_fake.WSAIoctl(s, SIO_MULTICAST_SCOPE, &scope, 4, out, sizeof out, nullptr, &dummy, nullptr);
    m_fake.WSAJoinLeaf(s, &a, 8, &dummy, nullptr, nullptr, nullptr, 0x01);
    const auto calls = Calls().Entries();
    ASSERT_EQ(calls.size(), 3u);
    // The extra parts appear only for arguments that differ from the usual: an output buffer, an
    // overlapped pointer, a length of 8 where the address takes 16. The link's own calls, which
    // lack them, keep their short form.
    EXPECT_EQ(calls[1], "WSAIoctl(3, SIO_MULTICAST_SCOPE, 16, out 8 bytes, overlapped)");
    EXPECT_EQ(calls[2], "WSAJoinLeaf(3, 239.1.2.3:5004, len 8, JL_SENDER_ONLY, callerData)");
}

// Run under the thread sanitizer: the capture and timer threads use the fake while the test
// thread feeds and reads it.
TEST_F(FakeSocketsTest, SafeToUseFromSeveralThreads) {
    const SOCKET s = m_fake.socket(AF_INET_, SOCK_DGRAM_, 0);
    const SOCKADDR_IN to = Endpoint(0x7F000001, 9);
    constexpr int kCount = 500;
    std::atomic<int> received{0};
    std::thread sender([&] {
        for (int i = 0; i < kCount; ++i) m_fake.sendto(s, "abc", 3, 0, &to, sizeof to);
    });
    std::thread receiver([&] {
        char buf[8];
        // Polls until all 500 datagrams have arrived, treating an empty queue as normal. A lost
        // datagram would keep this loop running for good.
        while (received.load() < kCount)
            if (m_fake.recvfrom(s, buf, sizeof buf, 0, nullptr, nullptr) == 1)
                ++received;
            else
                EXPECT_EQ(m_fake.WSAGetLastError(), WSAEWOULDBLOCK);
    });
    for (int i = 0; i < kCount; ++i) m_fake.Inject(s, {1}, 0x7F000001, 9);
    sender.join();
    receiver.join();
    // Read after both joins, so the totals are final: none of the 500 sends or receives may be
    // lost or doubled.
    EXPECT_EQ(m_fake.Sent().size(), static_cast<std::size_t>(kCount));
    EXPECT_EQ(received.load(), kCount);
}

}  // namespace
}  // namespace qv::fake

// The audio callbacks allocate nothing: a link on the real backends (null devices, loopback
// sockets, the thread timer) receives every payload type and junk, and sends, while this
// program's allocator counts what is allocated on a thread inside a link callback.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include "codecs/g729.h"
#include "control/quorvel_ctrl.h"
#include "link/link_state.h"
#include "link/srtp.h"
#include "platform/realtime.h"
#include "support/real_platform.h"
#include "support/test_support.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define QV_OWN_ALLOCATOR 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define QV_OWN_ALLOCATOR 0
#endif
#endif
#ifndef QV_OWN_ALLOCATOR
#define QV_OWN_ALLOCATOR 1
#endif

namespace {
std::atomic<bool> g_armed{false};
std::atomic<long> g_realTimeAllocations{0};

void Note() {
    if (g_armed.load(std::memory_order_relaxed) && qv::OnRealTimeThread())
        g_realTimeAllocations.fetch_add(1, std::memory_order_relaxed);
}
}  // namespace

#if QV_OWN_ALLOCATOR
// glibc's own allocator under its internal names; operator new goes through malloc.
extern "C" {
void* __libc_malloc(std::size_t);
void* __libc_calloc(std::size_t, std::size_t);
void* __libc_realloc(void*, std::size_t);
void* __libc_memalign(std::size_t, std::size_t);

void* malloc(std::size_t n) {
    Note();
    return __libc_malloc(n);
}
void* calloc(std::size_t n, std::size_t size) {
    Note();
    return __libc_calloc(n, size);
}
void* realloc(void* p, std::size_t n) {
    Note();
    return __libc_realloc(p, n);
}
void* memalign(std::size_t alignment, std::size_t n) {
    Note();
    return __libc_memalign(alignment, n);
}
void* aligned_alloc(std::size_t alignment, std::size_t n) {
    Note();
    return __libc_memalign(alignment, n);
}
int posix_memalign(void** out, std::size_t alignment, std::size_t n) {
    Note();
    void* p = __libc_memalign(alignment, n);
    if (!p) return ENOMEM;
    *out = p;
    return 0;
}
}
#endif

namespace qv {
namespace {

int LoopbackSocket(std::uint16_t* port) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = ::htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n) != 0)
        return -1;
    *port = ::ntohs(a.sin_port);
    return fd;
}

std::vector<std::uint8_t> Packet(std::uint8_t payloadType, std::uint16_t sequence,
                                 std::size_t payload) {
    std::vector<std::uint8_t> d(12 + payload, 0);
    d[0] = 0x80;
    d[1] = payloadType;
    d[2] = static_cast<std::uint8_t>(sequence >> 8);
    d[3] = static_cast<std::uint8_t>(sequence);
    // 20 ms a packet (every payload below carries 160 samples): the playout buffer orders by
    // timestamp.
    const std::uint32_t timestamp = 160u * sequence;
    for (int i = 0; i < 4; ++i) d[4 + i] = static_cast<std::uint8_t>(timestamp >> (24 - 8 * i));
    d[8] = 0x12;
    for (std::size_t i = 0; i < payload; ++i) d[12 + i] = static_cast<std::uint8_t>(i * 37 + 11);
    return d;
}

TEST(AudioAllocation, TheCaptureAndReceivePathsAllocateNothing) {
#if !QV_OWN_ALLOCATOR
    GTEST_SKIP() << "a sanitizer owns the allocator in this build";
#endif
    test::LogCapture log;  // rejections are logged: through the ring, off stdout
    test::CRealPlatform platform;
    ASSERT_TRUE(platform.Complete());
    std::uint16_t linkPort = 0, peerPort = 0;
    const int probe = LoopbackSocket(&linkPort);
    ASSERT_GE(probe, 0);
    ::close(probe);
    const int peer = LoopbackSocket(&peerPort);
    ASSERT_GE(peer, 0);

    CQuorvelCtrl control;
    ASSERT_TRUE(control.CreateControlWindow(nullptr, RECT{0, 0, 200, 100}));
    control.SetLocalAddress("127.0.0.1", static_cast<SHORT>(linkPort));
    control.SetRemoteAddress("127.0.0.1", static_cast<SHORT>(peerPort));
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = ::htonl(INADDR_LOOPBACK);
    to.sin_port = ::htons(linkPort);

    // The link's own codec, and the others it meets by payload type (G.729 on a receiver of
    // another codec above all: its decoder must have been made at the start).
    std::vector<SHORT> codecs = {2, 3};
    if (G729Available()) codecs.push_back(6);
    for (SHORT codec : codecs) {
        SCOPED_TRACE(codec);
        control.SetCodecType(codec);
        ASSERT_EQ(TRUE, control.StartAudio());
        g_realTimeAllocations = 0;
        g_armed = true;
        std::uint16_t sequence = 1;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        const LinkState& link = Link();
        // Until the link has played packets of each kind and sent its own (a bound for a
        // loaded machine, not a measure).
        while (std::chrono::steady_clock::now() < deadline &&
               (link.counters.packetsPlayed.load() < 12 || link.counters.packetsSent.load() < 4 ||
                link.counters.rejectedHeader.load() == 0)) {
            for (const auto& d : {Packet(0, sequence++, 160), Packet(8, sequence++, 160),
                                  Packet(2, sequence++, 80), Packet(18, sequence++, 20),
                                  Packet(96, sequence++, 10), std::vector<std::uint8_t>{0x40, 1}})
                ::sendto(peer, d.data(), d.size(), 0, reinterpret_cast<const sockaddr*>(&to),
                         sizeof to);
            char drain[2048];
            while (::recv(peer, drain, sizeof drain, 0) > 0) {
            }
            PumpMessages();
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        g_armed = false;
        EXPECT_GE(link.counters.packetsPlayed.load(), 12u);
        EXPECT_GE(link.counters.packetsSent.load(), 4u);
        EXPECT_GT(link.counters.rejectedHeader.load(), 0u);
        ASSERT_EQ(TRUE, control.EndAudio());
        EXPECT_EQ(0, g_realTimeAllocations.load()) << "allocations inside the audio callbacks";
    }
    ::close(peer);
}

// With SRTP keys as well: protecting every packet sent, authenticating every one received and
// refusing plain ones allocate nothing either (the sessions are made at the start).
TEST(AudioAllocation, WithKeysProtectingAndAuthenticatingAllocateNothing) {
#if !QV_OWN_ALLOCATOR
    GTEST_SKIP() << "a sanitizer owns the allocator in this build";
#endif
    test::LogCapture log;
    test::CRealPlatform platform;
    ASSERT_TRUE(platform.Complete());
    std::uint16_t linkPort = 0, peerPort = 0;
    const int probe = LoopbackSocket(&linkPort);
    ASSERT_GE(probe, 0);
    ::close(probe);
    const int peer = LoopbackSocket(&peerPort);
    ASSERT_GE(peer, 0);
    // Each suite: AES-CM with HMAC-SHA1, and AES-GCM.
    const std::pair<const char*, const char*> suites[] = {
        {"AES_CM_128_HMAC_SHA1_80 inline:AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwd",
         "AES_CM_128_HMAC_SHA1_80 inline:ZGVmZ2hpamtsbW5vcHFyc3R1dnd4eXp7fH1+f4CB"},
        {"AEAD_AES_128_GCM inline:AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGw==",
         "AEAD_AES_128_GCM inline:ZGVmZ2hpamtsbW5vcHFyc3R1dnd4eXp7fH1+fw=="},
    };
    for (const auto& [kSend, kReceive] : suites) {
        SCOPED_TRACE(kSend);
        SrtpKey send, receive;
        const char* error = nullptr;
        ASSERT_TRUE(ParseSdesKey(kReceive, &send, &error));
        ASSERT_TRUE(ParseSdesKey(kSend, &receive, &error));
        CSrtpSession peerSession;  // the peer's: it sends with the link's receive key
        ASSERT_TRUE(peerSession.Create(send, receive, 0x12, &error));

        CQuorvelCtrl control;
        ASSERT_TRUE(control.CreateControlWindow(nullptr, RECT{0, 0, 200, 100}));
        control.SetLocalAddress("127.0.0.1", static_cast<SHORT>(linkPort));
        control.SetRemoteAddress("127.0.0.1", static_cast<SHORT>(peerPort));
        control.SetCodecType(2);
        control.SetRtcpMode(2);
        ASSERT_EQ(TRUE, control.SetCryptoKeys(kSend, kReceive));
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = ::htonl(INADDR_LOOPBACK);
        to.sin_port = ::htons(linkPort);
        ASSERT_EQ(TRUE, control.StartAudio());
        std::uint16_t sequence = 1;
        const LinkState& link = Link();
        auto sendProtected = [&] {
            auto d = Packet(8, sequence++, 160);
            int n = static_cast<int>(d.size());
            d.resize(d.size() + kSrtpMaxTrailerBytes);
            EXPECT_EQ(SrtpVerdict::Ok, peerSession.ProtectRtp(d.data(), &n));
            ::sendto(peer, d.data(), static_cast<std::size_t>(n), 0,
                     reinterpret_cast<const sockaddr*>(&to), sizeof to);
        };
        // The peer's first authentic packet makes the library copy its stream template: the one
        // allocation of a peer SSRC, before the count starts.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        sendProtected();
        while (std::chrono::steady_clock::now() < deadline &&
               link.counters.packetsReceived.load() == 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ASSERT_EQ(1u, link.counters.packetsReceived.load());
        g_realTimeAllocations = 0;
        g_armed = true;
        deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < deadline &&
               (link.counters.packetsPlayed.load() < 12 || link.counters.packetsSent.load() < 4 ||
                link.counters.srtpAuthFailures.load() == 0)) {
            sendProtected();
            const auto plain = Packet(8, sequence++, 160);  // refused: not authentic
            ::sendto(peer, plain.data(), plain.size(), 0, reinterpret_cast<const sockaddr*>(&to),
                     sizeof to);
            char drain[2048];
            while (::recv(peer, drain, sizeof drain, 0) > 0) {
            }
            PumpMessages();
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        g_armed = false;
        EXPECT_GE(link.counters.packetsPlayed.load(), 12u);
        EXPECT_GE(link.counters.packetsSent.load(), 4u);
        EXPECT_GT(link.counters.srtpAuthFailures.load(), 0u);
        ASSERT_EQ(TRUE, control.EndAudio());
        control.SetRtcpMode(0);
        EXPECT_EQ(0, g_realTimeAllocations.load()) << "allocations inside the audio callbacks";
    }
    ::close(peer);
}

}  // namespace
}  // namespace qv

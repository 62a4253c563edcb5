// Start and stop a link again and again while datagrams flow, on real threads: the thread
// timer's receive polls, the null wave devices' capture and playout threads (paced in real
// time), real loopback sockets, and a peer thread that floods the link with packets and
// drains what the link sends. The user-interface thread meanwhile switches transmission, the
// codec and the user name. Built and run under ThreadSanitizer by
// tests/integration/tsan_race.sh; in a plain build it checks that every run starts, moves
// audio both ways and stops with every buffer handed back.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "control/quorvel_ctrl.h"
#include "link/link_state.h"
#include "support/real_platform.h"
#include "support/test_support.h"

namespace qv {
namespace {

constexpr int kRuns = 12;

// A loopback UDP socket of the test's own, bound to a port the system picks.
class CPeerSocket {
public:
    CPeerSocket() {
        m_fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = ::htonl(INADDR_LOOPBACK);
        if (m_fd >= 0 && ::bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
            socklen_t n = sizeof a;
            if (::getsockname(m_fd, reinterpret_cast<sockaddr*>(&a), &n) == 0)
                m_port = ::ntohs(a.sin_port);
        }
    }
    ~CPeerSocket() {
        if (m_fd >= 0) ::close(m_fd);
    }
    CPeerSocket(const CPeerSocket&) = delete;
    CPeerSocket& operator=(const CPeerSocket&) = delete;
    int fd() const { return m_fd; }
    std::uint16_t port() const { return m_port; }

private:
    int m_fd = -1;
    std::uint16_t m_port = 0;
};

// A port that was free a moment ago, for the link to bind.
std::uint16_t FreePort() {
    CPeerSocket probe;
    return probe.port();
}

// Sends A-law packets to the link every 4 ms and reads what the link sends back.
class CPeer {
public:
    CPeer(std::uint16_t linkPort) : m_linkPort(linkPort), m_thread([this] { Run(); }) {}
    ~CPeer() {
        m_stop.store(true);
        m_thread.join();
    }
    std::uint16_t port() const { return m_socket.port(); }
    std::uint32_t Heard() const { return m_heard.load(); }

private:
    void Run() {
        std::uint8_t packet[12 + 480] = {0x80, 8};
        for (int i = 0; i < 480; ++i) packet[12 + i] = static_cast<std::uint8_t>(0x2A + (i & 7));
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = ::htonl(INADDR_LOOPBACK);
        to.sin_port = ::htons(m_linkPort);
        std::uint16_t sequence = 0;
        std::uint8_t in[2048];
        while (!m_stop.load()) {
            ++sequence;
            packet[2] = static_cast<std::uint8_t>(sequence >> 8);
            packet[3] = static_cast<std::uint8_t>(sequence);
            ::sendto(m_socket.fd(), packet, sizeof packet, 0, reinterpret_cast<sockaddr*>(&to),
                     sizeof to);
            pollfd p{m_socket.fd(), POLLIN, 0};
            while (::poll(&p, 1, 0) == 1 && ::recv(m_socket.fd(), in, sizeof in, 0) > 0)
                m_heard.fetch_add(1);
            std::this_thread::sleep_for(std::chrono::milliseconds(4));
        }
    }

    CPeerSocket m_socket;
    std::uint16_t m_linkPort;
    std::atomic<bool> m_stop{false};
    std::atomic<std::uint32_t> m_heard{0};
    std::thread m_thread;
};

void Pump(std::chrono::milliseconds span) {
    const auto end = std::chrono::steady_clock::now() + span;
    while (std::chrono::steady_clock::now() < end) {
        PumpMessages();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

TEST(LinkRace, StartAndStopWhileDatagramsFlow) {
    test::LogCapture log;  // the flood fills the playout buffers: keep the lines off stdout
    test::CRealPlatform platform;
    ASSERT_TRUE(platform.Complete());
    const std::uint16_t linkPort = FreePort();
    ASSERT_NE(0, linkPort);
    CPeer peer(linkPort);
    ASSERT_NE(0, peer.port());

    CQuorvelCtrl control;
    ASSERT_TRUE(control.CreateControlWindow(nullptr, RECT{0, 0, 200, 100}));
    control.SetLocalAddress("127.0.0.1", static_cast<SHORT>(linkPort));
    control.SetRemoteAddress("127.0.0.1", static_cast<SHORT>(peer.port()));

    std::uint32_t received = 0, played = 0, sent = 0;
    const SHORT codecs[] = {2, 1, 3, 2};
    for (int run = 0; run < kRuns; ++run) {
        control.SetCodecType(codecs[run % 4]);
        control.SetPackTime(static_cast<SHORT>(run % 3 == 0 ? 120 : 60));
        ASSERT_EQ(TRUE, control.StartAudio()) << "run " << run;
        // Runs of different lengths, so the stop meets the threads at different points.
        Pump(std::chrono::milliseconds(90 + 40 * (run % 4)));
        control.StopAudioTrans();
        control.SetUserName(run % 2 ? "racer" : "");
        Pump(std::chrono::milliseconds(30));
        control.BeginAudioTrans();
        control.SetCodecType(codecs[(run + 1) % 4]);
        Pump(std::chrono::milliseconds(70));
        received += Link().counters.packetsReceived.load();
        played += Link().counters.packetsPlayed.load();
        sent += Link().counters.packetsSent.load();
        ASSERT_EQ(TRUE, control.EndAudio());

        LinkState& link = Link();
        EXPECT_EQ(nullptr, link.waveInHandle.load());
        EXPECT_EQ(nullptr, link.waveOutHandle.load());
        EXPECT_EQ(INVALID_SOCKET, link.udpSocket.load());
        EXPECT_EQ(1, link.captureStopped.load());
        EXPECT_EQ(0, link.playoutReady.load());
        // The reset handed every written buffer back: none is left marked.
        for (int i = 0; i < kPlayoutBufferCount; ++i)
            EXPECT_EQ(0u, link.playoutBuffers[i].InUse().load())
                << "run " << run << " buffer " << i;
    }
    EXPECT_GT(received, 0u);
    EXPECT_GT(played, 0u);
    EXPECT_GT(sent, 0u);
    EXPECT_GT(peer.Heard(), 0u);
}

}  // namespace
}  // namespace qv

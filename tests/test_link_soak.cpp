// A thousand starts and stops of one link while a peer floods it with datagrams, on real
// threads (thread timer, null wave devices, loopback sockets): every run starts, and the
// process's descriptors, threads and heap stay where they were after the first runs. Run by
// tests/integration/tsan_race.sh under ThreadSanitizer, which sets QUORVEL_SOAK_CYCLES; in
// other builds it is skipped unless that is set.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <thread>

#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
// The sanitizer's allocator replaces malloc's; its runtime tells what is in use.
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#else
#include <malloc.h>
#endif

#include "control/quorvel_ctrl.h"
#include "link/link_state.h"
#include "platform/mixer.h"
#include "platform/platform.h"
#include "platform/select.h"
#include "platform/windows.h"
#include "support/test_support.h"

namespace qv {
namespace {

std::size_t Entries(const char* dir) {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir)) ++n;
    return n;
}

// Bytes the program has allocated and not freed.
std::size_t HeapInUse() {
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
    return __sanitizer_get_current_allocated_bytes();
#else
    return mallinfo2().uordblks;
#endif
}

struct Usage {
    std::size_t descriptors, threads, heap;
    static Usage Now() {
        return {Entries("/proc/self/fd"), Entries("/proc/self/task"), HeapInUse()};
    }
};

// Sends G.711 packets to the link as fast as a 1 ms pace allows, and drains what it sends.
class CFlood {
public:
    CFlood() {
        m_fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = ::htonl(INADDR_LOOPBACK);
        socklen_t n = sizeof a;
        if (m_fd >= 0 && ::bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
            ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&a), &n) == 0)
            m_port = ::ntohs(a.sin_port);
    }
    ~CFlood() {
        Stop();
        if (m_fd >= 0) ::close(m_fd);
    }
    std::uint16_t port() const { return m_port; }
    void Start(std::uint16_t linkPort) {
        m_thread = std::thread([this, linkPort] { Run(linkPort); });
    }
    void Stop() {
        m_stop.store(true);
        if (m_thread.joinable()) m_thread.join();
    }

private:
    void Run(std::uint16_t linkPort) {
        std::uint8_t packet[12 + 160] = {0x80, 0};
        for (int i = 0; i < 160; ++i) packet[12 + i] = static_cast<std::uint8_t>(0x55 ^ i);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = ::htonl(INADDR_LOOPBACK);
        to.sin_port = ::htons(linkPort);
        std::uint8_t in[2048];
        while (!m_stop.load()) {
            ::sendto(m_fd, packet, sizeof packet, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
            pollfd p{m_fd, POLLIN, 0};
            while (::poll(&p, 1, 0) == 1 && ::recv(m_fd, in, sizeof in, 0) > 0) {
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    int m_fd = -1;
    std::uint16_t m_port = 0;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

// The window model keeps a fixed table of window slots, used in turn, whose texts are
// allocated when a slot is first used: every start makes two mixer notification windows,
// which would take fresh slots for the first two thousand runs. Using every slot once with
// longer texts than the link's windows have leaves only real growth to be seen.
void UseEveryWindowSlot() {
    const char* cls = "Soak test window class with a name longer than any the link uses";
    WNDCLASSEXA wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = &DefWindowProcA;
    wc.lpszClassName = cls;
    RegisterClassExA(&wc);
    for (int i = 0; i < 4096; ++i) {
        HWND w =
            CreateWindowExA(0, cls, "a window title longer than any that the link gives its own",
                            WS_POPUP, 0, 0, 0, 0, nullptr, 0, nullptr, nullptr);
        if (w) DestroyWindow(w);
    }
}

TEST(LinkSoak, AThousandStartsAndStopsWhileDatagramsFlowLeaveNothingBehind) {
    const char* cycles = std::getenv("QUORVEL_SOAK_CYCLES");
    if (!cycles || std::atoi(cycles) <= 0)
        GTEST_SKIP() << "runs in integration.tsan_race; QUORVEL_SOAK_CYCLES=N runs it here";
    const int kCycles = std::atoi(cycles);
    constexpr int kWarmUp = 50;  // first-use allocations (thread pools, tables) settle here

    test::LogCapture log;  // the flood overruns the playout buffers: lines stay off stdout
    DeviceSpec null;
    null.kind = DeviceSpec::Kind::Null;
    std::string error;
    auto sockets = MakePosixSockets();
    auto timer = MakeThreadTimer();
    auto socketWait = MakePollSocketWait();
    auto wave = MakeWaveDevices(null, null, &error);
    auto mixer = MakeMixer(null, null);
    ASSERT_TRUE(sockets && timer && wave) << error;
    Platform p;
    p.sockets = sockets.get();
    p.timer = timer.get();
    p.socketWait = socketWait.get();
    p.wave = wave.get();
    p.mixer = mixer.get();
    ScopedPlatform scope(p);

    // The link's port: one the system just handed out and took back.
    std::uint16_t linkPort = 0;
    {
        CFlood probe;
        linkPort = probe.port();
    }
    ASSERT_NE(0, linkPort);
    CFlood flood;
    ASSERT_NE(0, flood.port());
    CQuorvelCtrl control;
    ASSERT_TRUE(control.CreateControlWindow(nullptr, RECT{0, 0, 200, 100}));
    control.SetLocalAddress("127.0.0.1", static_cast<SHORT>(linkPort));
    control.SetRemoteAddress("127.0.0.1", static_cast<SHORT>(flood.port()));
    flood.Start(linkPort);
    UseEveryWindowSlot();

    Usage settled{};
    std::uint64_t received = 0;
    int runsWithTraffic = 0;
    const SHORT codecs[] = {1, 2, 3};
    for (int cycle = 0; cycle < kCycles; ++cycle) {
        control.SetCodecType(codecs[cycle % 3]);
        ASSERT_EQ(TRUE, control.StartAudio()) << "cycle " << cycle;
        ASSERT_NE(INVALID_SOCKET, Link().udpSocket.load()) << "cycle " << cycle;
        // Until the first datagram is taken in (a timer tick or two), bounded so that a link
        // that hears nothing still ends; every other run stops at once, mid-start.
        if (cycle % 2 == 0) {
            const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
            while (Link().counters.packetsReceived.load() == 0 &&
                   std::chrono::steady_clock::now() < end) {
                PumpMessages();
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        }
        PumpMessages();
        const std::uint32_t heard = Link().counters.packetsReceived.load();
        received += heard;
        runsWithTraffic += heard > 0;
        ASSERT_EQ(TRUE, control.EndAudio()) << "cycle " << cycle;
        log.Clear();
        if (cycle + 1 == kWarmUp) settled = Usage::Now();
    }
    flood.Stop();
    const Usage end = Usage::Now();

    EXPECT_GT(runsWithTraffic, kCycles / 4) << "the datagrams hardly reached the link";
    EXPECT_GT(received, 0u);
    if (kCycles > kWarmUp) {
        // The flood's thread is gone by now; everything else must be where it was.
        EXPECT_EQ(end.descriptors, settled.descriptors);
        EXPECT_EQ(end.threads + 1, settled.threads);
        // A leak of ten bytes a run would show over the runs after the warm-up.
        EXPECT_LT(end.heap, settled.heap + 8 * 1024)
            << "heap grew from " << settled.heap << " to " << end.heap << " bytes";
    }
}

}  // namespace
}  // namespace qv

// timer_probe: how closely the thread timer keeps its period.
//
//   timer_probe PERIOD_MS SECONDS
//
// Prints the number of ticks, the mean and worst spacing, the worst lateness against the
// ideal schedule and the drift at the end (last tick against start + n * period).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "platform/select.h"
#include "platform/timer.h"

namespace {

using Clock = std::chrono::steady_clock;
std::vector<Clock::time_point> g_ticks;  // reserved up front: the callback allocates nothing
std::atomic<std::size_t> g_count{0};

void Tick(qv::UINT, qv::UINT, qv::DWORD_PTR, qv::DWORD_PTR, qv::DWORD_PTR) {
    const std::size_t i = g_count.load(std::memory_order_relaxed);
    if (i < g_ticks.size()) g_ticks[i] = Clock::now();
    g_count.store(i + 1, std::memory_order_release);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: timer_probe PERIOD_MS SECONDS\n");
        return 2;
    }
    const unsigned period = static_cast<unsigned>(std::atoi(argv[1]));
    const double seconds = std::atof(argv[2]);
    g_ticks.resize(static_cast<std::size_t>(seconds * 1000 / period) + 16);
    auto timer = qv::MakeThreadTimer();
    timer->timeBeginPeriod(period);
    const auto start = Clock::now();
    const qv::UINT id = timer->timeSetEvent(period, period, &Tick, 0, qv::TIME_PERIODIC);
    if (!id) {
        std::fprintf(stderr, "timeSetEvent failed\n");
        return 1;
    }
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    timer->timeKillEvent(id);
    timer->timeEndPeriod(period);
    const std::size_t n = std::min(g_count.load(std::memory_order_acquire), g_ticks.size());
    if (n < 2) return 1;
    double worstGap = 0, worstLate = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const double ideal = static_cast<double>((i + 1) * period);
        const double at = std::chrono::duration<double, std::milli>(g_ticks[i] - start).count();
        worstLate = std::max(worstLate, at - ideal);
        if (i)
            worstGap = std::max(
                worstGap,
                std::chrono::duration<double, std::milli>(g_ticks[i] - g_ticks[i - 1]).count());
    }
    const double span =
        std::chrono::duration<double, std::milli>(g_ticks[n - 1] - g_ticks[0]).count();
    const double drift = std::chrono::duration<double, std::milli>(g_ticks[n - 1] - start).count() -
                         static_cast<double>(n * period);
    std::printf("ticks=%zu mean_ms=%.4f worst_gap_ms=%.3f worst_late_ms=%.3f drift_ms=%.3f\n", n,
                span / static_cast<double>(n - 1), worstGap, worstLate, drift);
    return 0;
}

// The level measure shared by both audio paths, and the meter handover from the audio threads.
#include "link/meter.h"

#include "diag/log.h"
#include "link/capture.h"
#include "link/link_state.h"
#include "platform/timer.h"
#include "platform/windows.h"

namespace qv {

std::uint32_t MeanAbsLevel(const std::int16_t* samples, std::uint32_t bytes) {
    // An empty block has no level; the paths treat it as silence rather than divide by 0.
    if (!samples || bytes == 0) return 0;
    const std::uint32_t count = bytes / 2;
    // 64 bits: the sum of 960 full-scale samples fits 32 bits, but nothing here relies on it.
    std::uint64_t sum = 0;
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::int32_t s = samples[i];
        sum += static_cast<std::uint32_t>(s < 0 ? -s : s);  // |-32768| is 32768
    }
    return static_cast<std::uint32_t>((2 * sum) / bytes);
}

std::uint32_t MeterPercent(std::uint32_t level) {
    const std::uint32_t capped = level < 32767u ? level : 32767u;
    return capped * 100u / 32767u;
}

std::atomic<std::int32_t> DialogOpen{0};

namespace {
std::atomic<ILinkMeters*> g_meters{nullptr};

// "Dialog closed" comes from both audio threads, once per buffer or datagram: like the
// rejection lines, the first is written, then at most one a second with the count since.
constexpr DWORD kClosedLineIntervalMs = 1000;
std::atomic<bool> g_closedLogged{false};
std::atomic<DWORD> g_closedLineMs{0};
std::atomic<std::uint32_t> g_closedCount{0};

void DialogClosedLine() {
    g_closedCount.fetch_add(1, std::memory_order_relaxed);
    const DWORD now = timeGetTime();
    if (g_closedLogged.exchange(true, std::memory_order_relaxed)) {
        DWORD last = g_closedLineMs.load(std::memory_order_relaxed);
        if (static_cast<DWORD>(now - last) < kClosedLineIntervalMs) return;
        // One of the two threads writes the line.
        if (!g_closedLineMs.compare_exchange_strong(last, now, std::memory_order_relaxed)) return;
    } else {
        g_closedLineMs.store(now, std::memory_order_relaxed);
    }
    const std::uint32_t count = g_closedCount.exchange(0, std::memory_order_relaxed);
    if (count > 1)
        LogMessage("Can't display because dialog closed! (%u since the last line)   %s(%d)", count,
                   __FILE__, __LINE__);
    else
        LogMessage("Can't display because dialog closed!   %s(%d)", __FILE__, __LINE__);
}
}  // namespace

void ResetMeterLines() {
    g_closedLogged.store(false, std::memory_order_relaxed);
    g_closedCount.store(0, std::memory_order_relaxed);
}

void SetLinkMeters(ILinkMeters* meters) {
    g_meters.store(meters, std::memory_order_release);
}

bool UpdateMeter(int meterId, std::uint32_t level) {
    if (DialogOpen.load(std::memory_order_acquire) == 0) {
        DialogClosedLine();
        return true;
    }
    // No pointer to the control is kept: the window property says whether it is still there.
    if (!GetPropA(Link().controlWindow.load(), "@")) return false;
    ILinkMeters* meters = g_meters.load(std::memory_order_acquire);
    if (!meters) return false;
    meters->ShowLevel(meterId, static_cast<int>(MeterPercent(level)));
    return true;
}

}  // namespace qv

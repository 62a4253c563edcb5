/*
 * Hands playout events from one thread to another through a single static ring. The appending side
 * moves only head and the reading side only tail; each publishes its move with a release store
 * that the other side acquires. So an event is fully written before it can be read, and a slot is
 * copied out before it is used again.
 */
#include "link/playout_trace.h"

#include <atomic>

namespace qv {

namespace {
constexpr std::uint32_t kRing = 16384;  // a few seconds of events at the busiest
struct TraceRing {
    std::atomic<bool> enabled{false};
    std::atomic<std::uint32_t> head{0};  // next to write
    std::atomic<std::uint32_t> tail{0};  // next to read
    std::atomic<std::uint32_t> lost{0};
    PlayoutEvent events[kRing];
};
TraceRing& Ring() {
    static TraceRing ring;
    return ring;
}
}  // namespace

void EnablePlayoutTrace(bool on) {
    Ring().enabled.store(on, std::memory_order_release);
}

bool PlayoutTraceEnabled() {
    return Ring().enabled.load(std::memory_order_acquire);
}

void AppendPlayoutTrace(void*, const PlayoutEvent& event) {
    TraceRing& r = Ring();
    const std::uint32_t head = r.head.load(std::memory_order_relaxed);
    // Both counters run on without being wrapped to the ring. 16384 divides 2^32, so this
    // difference and the remainders below stay right when they overflow.
    if (head - r.tail.load(std::memory_order_acquire) >= kRing) {
        r.lost.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    r.events[head % kRing] = event;
    r.head.store(head + 1, std::memory_order_release);
}

std::uint32_t ReadPlayoutTrace(PlayoutEvent* out, std::uint32_t most) {
    TraceRing& r = Ring();
    std::uint32_t tail = r.tail.load(std::memory_order_relaxed);
    const std::uint32_t head = r.head.load(std::memory_order_acquire);
    std::uint32_t n = 0;
    while (tail != head && n < most) out[n++] = r.events[tail++ % kRing];
    r.tail.store(tail, std::memory_order_release);
    return n;
}

std::uint32_t PlayoutTraceLost() {
    return Ring().lost.load(std::memory_order_relaxed);
}

}  // namespace qv

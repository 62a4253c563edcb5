#include "diag/log_ring.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace qv {

namespace {

// A second of the busiest paths' lines (all rate-limited) many times over.
constexpr std::size_t kSlots = 64;

struct Slot {
    // The turn of the slot, as in a bounded multi-producer queue: the producer that wins
    // position p finds p, fills the slot and sets p + 1; the reader then finds p + 1, reads and
    // sets p + kSlots, the slot's next turn.
    std::atomic<std::uint64_t> turn{0};
    std::uint64_t lostBefore = 0;  // lines lost just before this one
    std::time_t stamp = 0;
    bool toFile = false;
    std::size_t length = 0;
    char text[kRingTextBytes];
};

struct Ring {
    Ring() {
        for (std::size_t i = 0; i < kSlots; ++i) slots[i].turn.store(i, std::memory_order_relaxed);
    }
    Slot slots[kSlots];
    alignas(64) std::atomic<std::uint64_t> pushAt{0};
    alignas(64) std::uint64_t popAt = 0;        // under drainMutex
    std::atomic<std::uint64_t> lostPending{0};  // lost since the last line that got in
    std::atomic<std::uint64_t> lostTotal{0};
    std::atomic<int> wake{-1};  // the writer thread's eventfd, -1 before it runs
    std::mutex drainMutex;
    std::mutex startMutex;  // ordinary threads only
    bool writerStarted = false;
};

// Never destroyed: the writer thread may still be at work while the process exits.
Ring& TheRing() {
    static Ring* ring = new Ring();
    return *ring;
}
[[maybe_unused]] Ring& g_ringSettled = TheRing();  // made at load, not on a callback thread

void Wake(Ring& r) {
    const int fd = r.wake.load(std::memory_order_acquire);
    if (fd < 0) return;
    const std::uint64_t one = 1;
    // Non-blocking eventfd: a counter that is already set is as good as a second wake.
    [[maybe_unused]] const ssize_t n = ::write(fd, &one, sizeof one);
}

void WriteLost(RingWriter writer, std::uint64_t lost) {
    char text[160];
    const int n = std::snprintf(text, sizeof text,
                                "%llu diagnostic lines lost: the log output could not keep up!   "
                                "%s(%d)\r\n",
                                static_cast<unsigned long long>(lost), __FILE__, __LINE__);
    if (n <= 0) return;
    const std::size_t length =
        static_cast<std::size_t>(n) < sizeof text ? static_cast<std::size_t>(n) : sizeof text - 1;
    writer(RingLine{std::time(nullptr), false, length, text});
}

void WriterLoop(RingWriter writer, int fd) {
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, -1) < 0 && errno != EINTR) return;
        std::uint64_t count;
        [[maybe_unused]] const ssize_t n = ::read(fd, &count, sizeof count);
        DrainRing(writer);
    }
}

}  // namespace

void PushRingLine(std::time_t stamp, bool toFile, const char* text, std::size_t length) {
    Ring& r = TheRing();
    if (length > kRingTextBytes) length = kRingTextBytes;
    std::uint64_t at = r.pushAt.load(std::memory_order_relaxed);
    Slot* slot;
    for (;;) {
        slot = &r.slots[at % kSlots];
        const std::uint64_t turn = slot->turn.load(std::memory_order_acquire);
        if (turn == at) {
            if (r.pushAt.compare_exchange_weak(at, at + 1, std::memory_order_relaxed)) break;
        } else if (turn < at) {
            // The reader has not taken this slot's last line yet: the ring is full.
            r.lostPending.fetch_add(1, std::memory_order_relaxed);
            r.lostTotal.fetch_add(1, std::memory_order_relaxed);
            Wake(r);
            return;
        } else {
            at = r.pushAt.load(std::memory_order_relaxed);
        }
    }
    slot->lostBefore = r.lostPending.exchange(0, std::memory_order_relaxed);
    slot->stamp = stamp;
    slot->toFile = toFile;
    slot->length = length;
    std::memcpy(slot->text, text, length);
    slot->turn.store(at + 1, std::memory_order_release);
    Wake(r);
}

bool DrainRing(RingWriter writer, void (*then)(void*), void* context, bool wait) {
    Ring& r = TheRing();
    std::unique_lock<std::mutex> lock(r.drainMutex, std::defer_lock);
    if (wait)
        lock.lock();
    else if (!lock.try_lock())
        return false;
    for (;;) {
        Slot& slot = r.slots[r.popAt % kSlots];
        if (slot.turn.load(std::memory_order_acquire) != r.popAt + 1) break;
        if (slot.lostBefore) WriteLost(writer, slot.lostBefore);
        writer(RingLine{slot.stamp, slot.toFile, slot.length, slot.text});
        slot.turn.store(r.popAt + kSlots, std::memory_order_release);
        ++r.popAt;
    }
    // Lines lost after the last one that got in are said now, not only with the next one.
    if (const std::uint64_t lost = r.lostPending.exchange(0, std::memory_order_relaxed))
        WriteLost(writer, lost);
    if (then) then(context);
    return true;
}

void StartRingWriter(RingWriter writer) {
    Ring& r = TheRing();
    std::lock_guard<std::mutex> lock(r.startMutex);
    if (r.writerStarted) return;
    const int fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (fd < 0) return;  // lines then wait for the next ordinary line
    try {
        std::thread(WriterLoop, writer, fd).detach();
    } catch (...) {
        ::close(fd);
        return;
    }
    r.writerStarted = true;
    r.wake.store(fd, std::memory_order_release);
    Wake(r);  // lines pushed before it ran
}

std::uint64_t RingLinesLost() {
    return TheRing().lostTotal.load(std::memory_order_relaxed);
}

}  // namespace qv

/*
 * Carries audio bytes between two threads and one volume per direction between the mixer table and
 * a sound server's stream. The ring and the wait word rest on atomics alone: a side moves bytes,
 * publishes its counter, and can then ring the word that the other side sleeps on. A mixer write
 * goes through the store to Set and on to the attached stream. A change reported from the stream
 * goes the other way, through Reported to a watcher thread, which runs the mixer's callback away
 * from the reporting thread.
 */
#include "platform/linux/server_stream.h"

#include "platform/linux/mixer_devices.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <ctime>

namespace qv::serverdev {

// The two counters grow without wrapping at the capacity, so their difference is the fill and a
// full ring differs from an empty one. With capacity 8, w = 14 and r = 10 there is room for 4; a
// request for 5 puts 2 bytes at offset 6 and 2 at offset 0, and returns 4.
template <typename Copy>
std::size_t CByteRing::Put(std::size_t bytes, Copy copy) {
    const std::uint64_t w = m_write.load(std::memory_order_relaxed);
    // Pairs with the release in Read: the reader has finished copying out the bytes whose room is
    // reused here.
    const std::uint64_t r = m_read.load(std::memory_order_acquire);
    const std::size_t room = m_data.size() - static_cast<std::size_t>(w - r);
    const std::size_t n = std::min(bytes, room);
    const std::size_t at = static_cast<std::size_t>(w % m_data.size());
    const std::size_t first = std::min(n, m_data.size() - at);
    copy(m_data.data() + at, 0, first);
    copy(m_data.data(), first, n - first);
    // Published after the copies, or the reader could take bytes not yet written.
    m_write.store(w + n, std::memory_order_release);
    return n;
}

std::size_t CByteRing::Write(const void* src, std::size_t bytes) {
    const char* s = static_cast<const char*>(src);
    return Put(bytes, [s](char* to, std::size_t from, std::size_t n) {
        if (n) std::memcpy(to, s + from, n);
    });
}

std::size_t CByteRing::WriteZeros(std::size_t bytes) {
    return Put(bytes, [](char* to, std::size_t, std::size_t n) {
        if (n) std::memset(to, 0, n);
    });
}

std::size_t CByteRing::Read(void* dst, std::size_t bytes) {
    char* d = static_cast<char*>(dst);
    const std::uint64_t r = m_read.load(std::memory_order_relaxed);
    const std::uint64_t w = m_write.load(std::memory_order_acquire);
    const std::size_t n = std::min(bytes, static_cast<std::size_t>(w - r));
    const std::size_t at = static_cast<std::size_t>(r % m_data.size());
    const std::size_t first = std::min(n, m_data.size() - at);
    if (first) std::memcpy(d, m_data.data() + at, first);
    if (n > first) std::memcpy(d + first, m_data.data(), n - first);
    m_read.store(r + n, std::memory_order_release);
    return n;
}

// Counts first and looks for sleepers second, while Wait registers first and checks the count
// second. In sequentially consistent order at least one sees the other, so a ring cannot slip by
// unnoticed.
void CWaitWord::Ring() {
    m_count.fetch_add(1, std::memory_order_seq_cst);
    if (m_sleepers.load(std::memory_order_seq_cst))
        syscall(SYS_futex, &m_count, FUTEX_WAKE_PRIVATE, 1 << 30, nullptr, nullptr, 0);
}

// Read `seen` before testing the condition waited for; a ring between that test and this call then
// ends the wait at once. A signal can also end the sleep early, so callers test their condition
// again.
bool CWaitWord::Wait(std::uint32_t seen, std::chrono::nanoseconds timeout) {
    static_assert(sizeof(std::atomic<std::uint32_t>) == 4, "a futex is 32 bits");
    if (timeout.count() <= 0) return m_count.load(std::memory_order_seq_cst) != seen;
    timespec ts{};
    ts.tv_sec = static_cast<time_t>(timeout.count() / 1000000000);
    ts.tv_nsec = static_cast<long>(timeout.count() % 1000000000);
    m_sleepers.fetch_add(1, std::memory_order_seq_cst);
    // The kernel compares the word with `seen` once more before sleeping, which covers a ring just
    // after this check.
    if (m_count.load(std::memory_order_seq_cst) == seen)
        syscall(SYS_futex, &m_count, FUTEX_WAIT_PRIVATE, seen, &ts, nullptr, 0);
    m_sleepers.fetch_sub(1, std::memory_order_seq_cst);
    return m_count.load(std::memory_order_seq_cst) != seen;
}

// Rounds to the nearest step: 0.5 gives 32767.5 and so 32768. A level made by dividing a value by
// kMax comes back as that same value, which lets Reported recognise an echo.
std::uint32_t CStreamVolume::ValueOfLevel(double level) {
    if (!(level > 0)) return 0;  // also NaN
    if (level >= 1) return kMax;
    return static_cast<std::uint32_t>(std::lround(level * kMax));
}

void CStreamVolume::Set(std::uint32_t value) {
    value = std::min(value, kMax);
    std::lock_guard<std::mutex> lock(m_mutex);
    // Stored before the target is called, so an echo arriving during ApplyLevel already matches.
    // The lock stays held through that call, so Detach cannot return while the target is in use.
    m_value.store(value, std::memory_order_relaxed);
    if (m_target) m_target->ApplyLevel(value / static_cast<double>(kMax));
}

void CStreamVolume::Attach(ITarget* target) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_target = target;
}

void CStreamVolume::Detach(ITarget* target) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // A stream that closes after another has attached leaves the newer one in place.
    if (m_target == target) m_target = nullptr;
}

void CStreamVolume::Reported(double level) {
    const std::uint32_t v = ValueOfLevel(level);
    if (m_value.exchange(v, std::memory_order_relaxed) == v) return;
    std::lock_guard<std::mutex> lock(m_watchMutex);
    m_pending = true;
    m_watchWake.notify_one();
}

void CStreamVolume::StartWatching(std::function<void()> changed) {
    // A running watcher must be joined first: assigning over a joinable std::thread ends the
    // process.
    StopWatching();
    std::lock_guard<std::mutex> lock(m_watchMutex);
    m_changed = std::move(changed);
    m_stop = false;
    m_pending = false;
    m_watcher = std::thread([this] { WatchLoop(); });
}

// Must not be called from the `changed` callback, since the watcher would then join itself. The
// join is outside the lock because WatchLoop needs that lock to see m_stop.
void CStreamVolume::StopWatching() {
    {
        std::lock_guard<std::mutex> lock(m_watchMutex);
        if (!m_watcher.joinable()) return;
        m_stop = true;
        m_watchWake.notify_one();
    }
    m_watcher.join();
    std::lock_guard<std::mutex> lock(m_watchMutex);
    m_changed = nullptr;
}

void CStreamVolume::WatchLoop() {
    std::unique_lock<std::mutex> lock(m_watchMutex);
    for (;;) {
        m_watchWake.wait(lock, [&] { return m_stop || m_pending; });
        if (m_stop) return;
        m_pending = false;
        // Copied so the callback runs unlocked. A change reported meanwhile sets m_pending again
        // and brings another round; several before that round merge into one notice.
        const auto changed = m_changed;
        lock.unlock();
        if (changed) changed();  // the mixer table's notice: takes the table's lock
        lock.lock();
    }
}

CStreamVolume& CaptureStreamVolume() {
    static CStreamVolume v;
    return v;
}

CStreamVolume& PlaybackStreamVolume() {
    static CStreamVolume v;
    return v;
}

namespace {

// The software mixer's control ids (platform/linux/soft_mixer.cpp), whose lines these are.
constexpr DWORD kPlaybackVolumeId = 1;
constexpr DWORD kCaptureVolumeId = 2;

// Any id but the capture one means playback, so these ids must stay equal to those MakeSoftDevice
// gives its controls.
CStreamVolume& VolumeOf(DWORD controlId) {
    return controlId == kCaptureVolumeId ? CaptureStreamVolume() : PlaybackStreamVolume();
}

class CStreamVolumeStore : public CMixerTable::CValueStore {
public:
    CStreamVolumeStore(bool capture, bool playback) : m_capture(capture), m_playback(playback) {}
    // The volumes outlive this store, so their watchers must be stopped before it goes.
    ~CStreamVolumeStore() override { StopWatching(); }
    bool Read(const CMixerTable::Control& c, DWORD* values, DWORD count) override {
        const std::uint32_t v = VolumeOf(c.id).Value();
        for (DWORD i = 0; i < count; ++i) values[i] = v;
        return true;
    }
    bool Write(const CMixerTable::Control& c, const DWORD* values, DWORD count) override {
        if (count == 0) return false;
        // One value serves all channels: writing 30000 and 50000 keeps 30000, and Read then gives
        // 30000 for both.
        VolumeOf(c.id).Set(values[0]);
        return true;
    }
    void StartWatching(std::function<void(DWORD controlId)> changed) override {
        if (m_capture)
            CaptureStreamVolume().StartWatching([changed] { changed(kCaptureVolumeId); });
        if (m_playback)
            PlaybackStreamVolume().StartWatching([changed] { changed(kPlaybackVolumeId); });
    }
    void StopWatching() override {
        if (m_capture) CaptureStreamVolume().StopWatching();
        if (m_playback) PlaybackStreamVolume().StopWatching();
    }

private:
    const bool m_capture, m_playback;
};

}  // namespace

CMixerTable::Device MakeStreamVolumeDevice(bool capture, bool playback, const std::string& name) {
    // The software mixer's lines and control ids, with the values on the server's streams.
    CMixerTable::Device d = mixerdev::MakeSoftDevice(capture, playback);
    d.name = name;
    // Replaces the store MakeSoftDevice attached, so reads and writes reach the stream volumes
    // instead of SoftVolumes().
    d.store = std::make_shared<CStreamVolumeStore>(capture, playback);
    return d;
}

}  // namespace qv::serverdev

// Internal to the Linux wave devices (platform/linux/*wave*.cpp): the piece of I/O that each
// backend supplies for one open device. wave_devices.cpp owns the buffer queue, the device
// thread and the callbacks; a backend only moves samples and keeps time.
//
// Threads: Open and Close run on the caller's thread while no device thread runs; Begin,
// Transfer and Halt run on the device thread, or for a playout buffer that TakesNow accepts on
// the writer's thread, never two at once; Wake may come from any thread.
// Transfer is the steady loop: it allocates nothing.
#pragma once
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "platform/wave.h"

namespace qv::wavedev {

using Clock = std::chrono::steady_clock;

class CStreamIo {
public:
    virtual ~CStreamIo() = default;
    // Opens the device for `format` (already checked to be consistent PCM). On failure it
    // says why on standard error and returns the result for waveInOpen/waveOutOpen.
    virtual MMRESULT Open(const WAVEFORMATEX& format) = 0;
    // An open without a callback, which only names the device (the mixer asks which mixer
    // belongs to it): says whether the device is there, leaves nothing open and carries no
    // audio, so the format asked does not have to be one the device plays.
    virtual MMRESULT Probe(const WAVEFORMATEX& format) {
        const MMRESULT r = Open(format);
        if (r == 0) Close();
        return r;
    }
    // The stream (re)starts: first buffer after open, waveInStart or a stop/reset.
    virtual void Begin() {}
    // Capture: fills up to `bytes` of `data`; playout: plays them. Returns the bytes moved,
    // fewer when Interrupted() cut it short. Returns once the buffer is complete, as a real
    // device completes it.
    virtual DWORD Transfer(char* data, DWORD bytes) = 0;
    // Drops what the device holds (stop, reset).
    virtual void Halt() {}
    // Playout, where Transfer may run: a buffer of `bytes` would be taken at once, without
    // waiting for the device (a file or the null device, not far ahead of its clock). The
    // writer's own thread then moves it, and the device thread is not woken for it.
    virtual bool TakesNow(DWORD bytes) const {
        (void)bytes;
        return false;
    }
    // Makes a Transfer that waits return soon; Interrupted() is already true.
    virtual void Wake() = 0;
    virtual void Close() {}
    // Playout: the bytes of the written buffers that have been played (any thread, no lock);
    // -1 when the backend cannot tell.
    virtual std::int64_t PlayedBytes() const { return -1; }

    void AttachInterrupt(const std::atomic<bool>* flag) { m_interrupt = flag; }
    // Set by the device thread before each Transfer: another buffer waits behind this one
    // (the writer runs ahead of the device, as a file player does; a live stream does not).
    void SetQueuedBehind(bool more) { m_queuedBehind = more; }

protected:
    bool Interrupted() const { return m_interrupt && m_interrupt->load(std::memory_order_acquire); }
    bool QueuedBehind() const { return m_queuedBehind; }

private:
    const std::atomic<bool>* m_interrupt = nullptr;
    bool m_queuedBehind = false;
};

// Base of the backends paced by the monotonic clock (WAV files, null). A wait is one futex
// call to an absolute deadline: a condition variable's timed wait costs a second trip through
// the kernel on the way out, and this wait comes once a buffer.
class CPacedIo : public CStreamIo {
public:
    void Wake() override {
        m_wakes.fetch_add(1, std::memory_order_acq_rel);
        syscall(SYS_futex, &m_wakes, FUTEX_WAKE_PRIVATE, INT32_MAX, nullptr, nullptr, 0);
    }

protected:
    // False when interrupted before `deadline`.
    bool SleepUntil(Clock::time_point deadline) {
        static_assert(std::is_same_v<Clock::duration, std::chrono::nanoseconds>);
        const std::int64_t ns = deadline.time_since_epoch().count();
        const timespec at{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
        for (;;) {
            // Read before the flag: a Wake after this changes the word, and the wait returns.
            const std::uint32_t seen = m_wakes.load(std::memory_order_acquire);
            if (Interrupted()) return false;
            // A deadline already past costs no trip through the kernel (once a buffer, mostly).
            if (Clock::now() >= deadline) return true;
            syscall(SYS_futex, &m_wakes, FUTEX_WAIT_BITSET_PRIVATE, seen, &at, nullptr,
                    FUTEX_BITSET_MATCH_ANY);
        }
    }

private:
    // steady_clock is CLOCK_MONOTONIC, the clock of FUTEX_WAIT_BITSET's deadline.
    std::atomic<std::uint32_t> m_wakes{0};
};

// The position of a playback stream paced by the monotonic clock (WAV files, null): what was
// written less what is still ahead of the clock. Wrote and Restart run on the device thread
// (Restart also in Open, before it runs); Played on any thread, without a lock.
class CPacedPosition {
public:
    void Restart() {
        m_high.store(0, std::memory_order_relaxed);
        m_endNs.store(0, std::memory_order_relaxed);
        m_written.store(0, std::memory_order_release);
    }
    // `bytes` more were taken; the audio written so far plays until `end`.
    void Wrote(std::int64_t bytes, Clock::time_point end) {
        m_endNs.store(end.time_since_epoch().count(), std::memory_order_relaxed);
        m_written.store(m_written.load(std::memory_order_relaxed) + bytes,
                        std::memory_order_release);
    }
    std::int64_t Played(std::int64_t bytesPerSecond, std::int64_t blockAlign) const {
        const std::int64_t written = m_written.load(std::memory_order_acquire);
        const std::int64_t aheadNs =
            m_endNs.load(std::memory_order_relaxed) - Clock::now().time_since_epoch().count();
        std::int64_t played = written;
        if (aheadNs > 0) played -= aheadNs * bytesPerSecond / 1000000000 / blockAlign * blockAlign;
        // Never backwards: a look between the two stores of a write sees the new end early.
        std::int64_t high = m_high.load(std::memory_order_relaxed);
        while (played > high &&
               !m_high.compare_exchange_weak(high, played, std::memory_order_relaxed)) {
        }
        return std::min(written, std::max<std::int64_t>(high, played > 0 ? played : 0));
    }

private:
    static_assert(std::is_same_v<Clock::duration, std::chrono::nanoseconds>);
    std::atomic<std::int64_t> m_written{0};
    std::atomic<std::int64_t> m_endNs{0};
    mutable std::atomic<std::int64_t> m_high{0};
};

// When a playback device that reports its delay will have played down to what it keeps for
// itself, from its report after each buffer. A server's report wanders (through PipeWire's
// PulseAudio protocol by ten milliseconds and more over a few seconds), and a writer fed by it
// takes the wander for a change of its own delay and scales speech to follow it. So the time is
// carried on by the frames written and follows the report an eighth of the way a buffer; a
// report that disagrees by more than kJump (a stall, a lost stretch) is taken whole, as it is
// when the stream (re)starts. Device thread only.
class CDelayFollower {
public:
    void Restart() { m_valid = false; }
    // `written`: the time of the frames handed to the device since the last call (silence put
    // in included); `ahead`: what the device says it holds beyond its own part, at `now`
    // (negative when it has eaten into that part); `steady`: it has played on since then.
    Clock::time_point Next(Clock::time_point now, Clock::duration written, Clock::duration ahead,
                           bool steady) {
        const Clock::time_point measured = now + ahead;
        if (m_valid && steady) {
            const Clock::time_point carried = m_end + written;
            const Clock::duration error = measured - carried;
            if (error < kJump && error > -kJump) return m_end = carried + error / kFollow;
        }
        m_valid = true;
        return m_end = measured;
    }

private:
    static constexpr auto kJump = std::chrono::milliseconds(30);
    static constexpr int kFollow = 8;
    Clock::time_point m_end{};
    bool m_valid = false;
};

// The capture clock: each buffer is complete when the time of its bytes has passed since
// the stream began. A stream that was starved of buffers (or has just begun) starts again
// from now instead of delivering the missed time in a burst.
class CCaptureClock {
public:
    void Restart() { m_running = false; }
    Clock::time_point Next(DWORD bytes, DWORD bytesPerSecond) {
        const auto now = Clock::now();
        if (!m_running || now - Deadline(bytesPerSecond) > kStarved) {
            m_origin = now;
            m_bytes = 0;
            m_running = true;
        }
        m_bytes += bytes;
        return Deadline(bytesPerSecond);
    }

private:
    static constexpr auto kStarved = std::chrono::milliseconds(100);
    Clock::time_point Deadline(DWORD bytesPerSecond) const {
        return m_origin + std::chrono::nanoseconds(
                              static_cast<std::int64_t>(m_bytes * 1000000000ull / bytesPerSecond));
    }
    Clock::time_point m_origin{};
    std::uint64_t m_bytes = 0;
    bool m_running = false;
};

// How a playback stream keeps what the device holds (in frames) at a small target. Before
// each buffer the backend says whether the device is playing, what it holds (its delay), what
// ALSA's ring holds of that (written, not yet taken by the device or the server's plugin) and
// whether another buffer waits behind this one, and is told what to do first:
//  - a device that is not playing (new, or after an underrun) gets the target as silence;
//  - one about to run dry (both measures under `low`) is topped up to the target with silence;
//  - one that held more than `surplus` over the target for a whole `window` of frames written
//    has what it held over the target at least cut from the head of the buffer when the
//    writer is live, since that audio is late anyway; a writer that runs ahead (it kept
//    buffers queued: a file player) is waited for instead, and loses nothing.
// The delay is the whole depth (a server keeps part of it in its own buffer, beyond the ring),
// but a server's report of it is not always to be trusted at one look: PipeWire's PulseAudio
// protocol, at an 8 kHz graph, reports a delay that drifts over by about 1 % a second and
// falls back, now and then even under what the ring still holds. So a top-up needs the ring
// low as well, and a surplus is what was held at least over a window that spans those falls
// (and a server's chunks: it takes the ring a graph cycle at a time).
class CPlaybackDepth {
public:
    enum class Step { Write, Prebuffer, TopUp, Cut, Wait };
    struct Decision {
        Step step;
        std::int64_t frames;  // silence to write first, frames to cut, or frames to wait for
    };
    CPlaybackDepth(std::int64_t target, std::int64_t surplus, std::int64_t low, std::int64_t window)
        : m_target(target), m_surplus(surplus), m_low(low), m_window(window) {}

    // After Wait, the backend sleeps that long and asks again.
    Decision Next(bool playing, std::int64_t held, std::int64_t ring, bool queuedBehind,
                  std::int64_t total) {
        if (queuedBehind) m_ahead = true;
        if (!playing) {
            Restart();
            return {Step::Prebuffer, m_target};
        }
        if (held < 0) held = 0;
        if (m_ahead && held > m_target + m_surplus)
            return {Step::Wait, held - m_target - m_surplus};
        if (!queuedBehind) m_ahead = false;
        const std::int64_t least = std::max(held, ring);
        if (least < m_low) {
            Restart();
            return {Step::TopUp, m_target - least};
        }
        m_least = std::min(m_least, held);
        if ((m_seen += total) < m_window) return {Step::Write, 0};
        const std::int64_t steady = m_least;
        Restart();
        if (!m_ahead && steady > m_target + m_surplus)
            return {Step::Cut, std::min(total, steady - m_target)};
        return {Step::Write, 0};
    }

private:
    void Restart() {
        m_least = INT64_MAX;
        m_seen = 0;
    }
    std::int64_t m_target, m_surplus, m_low, m_window;
    std::int64_t m_least = INT64_MAX, m_seen = 0;
    bool m_ahead = false;
};

// Format checks shared by the backends.
bool ConsistentPcm(const WAVEFORMATEX& f);
bool IsMono8k16(const WAVEFORMATEX& f);
std::string FormatText(const WAVEFORMATEX& f);

// The wave devices of the process over one maker of capture streams and one of playout
// streams (each open device gets a stream of its own). Which backend makes them is chosen in
// platform/select.cpp.
using StreamMaker = std::function<std::unique_ptr<CStreamIo>()>;
std::unique_ptr<IWaveDevices> MakeStreamWaveDevices(StreamMaker capture, StreamMaker playout);

// The backends.
std::unique_ptr<CStreamIo> MakeAlsaIo(bool capture, const std::string& pcmName);
std::unique_ptr<CStreamIo> MakeNullIo(bool capture);
std::unique_ptr<CStreamIo> MakeWavCaptureIo(const std::string& path);
// One WAV playback file is written by one device at a time; the devices made by one call
// share `busy`.
std::unique_ptr<CStreamIo> MakeWavPlaybackIo(const std::string& path,
                                             std::shared_ptr<std::atomic<bool>> busy);
// Checks up front what waveInOpen will check again; "" when the file will do.
std::string CheckWavCaptureFile(const std::string& path);
std::string CheckWavPlaybackPath(const std::string& path);
bool AlsaAvailable();

// The desktop's sound servers, spoken to natively. A device name is the server's node or
// sink/source name; empty is the server's default. A capture may name a sink's monitor,
// "NAME.monitor". Each Check says "" when the server answers and has the device, else one
// sentence why not.
struct ServerDeviceInfo {
    std::string name;
    std::string description;
    bool capture = false;
    bool playback = false;
    bool monitor = false;  // a sink's output offered as a capture device
};
struct ServerBackend {
    const char* name;  // "PipeWire", "PulseAudio"
    bool (*answers)();
    std::string (*check)(bool capture, const std::string& name);
    std::unique_ptr<CStreamIo> (*make)(bool capture, const std::string& name);
    std::vector<ServerDeviceInfo> (*list)(std::string* error);
};
// Null in a build without the server's library, or when its module cannot be loaded.
const ServerBackend* PipeWireBackend();
const ServerBackend* PulseBackend();
// The same, defined in the sound servers' module (lib/libqv_server.so, beside
// libqv_platform.so), which the two above load on their first call: the servers' client
// libraries and what they pull in stay out of a process that plays through none of them.
extern "C" const ServerBackend* QvPipeWireBackend();
extern "C" const ServerBackend* QvPulseBackend();
// Opens and closes the PCM to see that it is there (the library's own reports are kept
// back); "" when it is, else one sentence naming the device and the reason.
std::string CheckAlsaDevice(bool capture, const std::string& name);
// While one lives, ALSA's reports on this thread are kept back (the first one is kept): for
// steps that ask ALSA what there is, where a missing card is an answer, not a fault.
class CAlsaMessagesKept {
public:
    CAlsaMessagesKept();
    ~CAlsaMessagesKept();
    CAlsaMessagesKept(const CAlsaMessagesKept&) = delete;
    CAlsaMessagesKept& operator=(const CAlsaMessagesKept&) = delete;

private:
    std::string m_first;
    std::string* m_outer = nullptr;
};

}  // namespace qv::wavedev

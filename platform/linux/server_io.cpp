#include "platform/linux/server_io.h"

#include <sched.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace qv::serverdev {

namespace {
constexpr auto kRetry = std::chrono::seconds(1);
constexpr int kRealTimePriority = 4;
constexpr auto kDrain = std::chrono::milliseconds(300);
constexpr auto kFlushWait = std::chrono::milliseconds(100);
}  // namespace

void MakeThisThreadRealTime() {
    sched_param p{};
    p.sched_priority = kRealTimePriority;
    sched_setscheduler(0, SCHED_FIFO | SCHED_RESET_ON_FORK, &p);  // refused: stays as it was
}

MMRESULT CServerIo::Open(const WAVEFORMATEX& format) {
    m_format = format;
    try {
        m_ring = std::make_unique<CByteRing>(format.nAvgBytesPerSec);  // a second
    } catch (...) {
        return MMSYSERR_NOMEM;
    }
    m_broken.store(false);
    std::string why;
    if (!Connect(kAnswer, &why)) {
        std::fprintf(stderr, "quorvel: %s %s stream cannot be opened: %s\n", m_server, Role(),
                     why.c_str());
        return MMSYSERR_NODRIVER;
    }
    m_cyclesSeen = m_cycles.load();
    m_lastCycle = Clock::now();
    m_openedAt = m_lastCycle;
    m_open = true;
    Volume().Attach(this);
    return MMSYSERR_NOERROR;
}

MMRESULT CServerIo::Probe(const WAVEFORMATEX&) {
    std::string why;
    if (Answers(&why)) return MMSYSERR_NOERROR;
    std::fprintf(stderr, "quorvel: %s: %s\n", m_server, why.c_str());
    return MMSYSERR_NODRIVER;
}

void CServerIo::Begin() {
    if (!m_capture) return;
    m_ring->Discard();  // what came before the start is not the call's
    m_active.store(true, std::memory_order_release);
}

void CServerIo::Halt() {
    if (m_capture) {
        m_active.store(false, std::memory_order_release);
        m_ring->Discard();
        return;
    }
    m_live.store(false, std::memory_order_release);
    m_dry.store(false, std::memory_order_release);  // a stop is not a late writer
    m_written.store(0, std::memory_order_release);  // a reset starts the position again
    m_playedHigh.store(0, std::memory_order_relaxed);
    m_flush.store(true, std::memory_order_release);
    // The flush is the server thread's to make (it reads the ring); wait for it, so that
    // nothing written after the halt is lost to it.
    m_wakeAt.store(SIZE_MAX);
    const auto until = Clock::now() + kFlushWait;
    while (m_flush.load(std::memory_order_acquire) && !m_broken.load()) {
        const auto left = until - Clock::now();
        if (left <= Clock::duration::zero()) break;
        const std::uint32_t seen = m_bell.Seen();
        if (!m_flush.load(std::memory_order_acquire)) break;
        m_bell.Wait(seen, left);
    }
    if (m_broken.load()) m_ring->Discard();  // nobody reads it: the device thread may
}

DWORD CServerIo::Transfer(char* data, DWORD bytes) {
    if (!m_raised) {  // the device thread's first buffer
        m_raised = true;
        MakeThisThreadRealTime();
    }
    if (m_broken.load(std::memory_order_acquire)) return Recovering(data, bytes);
    return m_capture ? Capture(data, bytes) : Play(data, bytes);
}

std::int64_t CServerIo::PlayedBytes() const {
    if (m_capture || !m_ring) return -1;
    const std::size_t fill = m_ring->Fill(), headroom = m_headroom.load(std::memory_order_acquire);
    std::int64_t played = m_written.load(std::memory_order_acquire) -
                          static_cast<std::int64_t>(fill > headroom ? fill - headroom : 0);
    played -= played % std::max<std::int64_t>(m_format.nBlockAlign, 1);
    // Never backwards: the silence put in ahead of the call's audio makes the estimate dip.
    std::int64_t high = m_playedHigh.load(std::memory_order_relaxed);
    while (played > high &&
           !m_playedHigh.compare_exchange_weak(high, played, std::memory_order_relaxed)) {
    }
    return std::max<std::int64_t>(high, played > 0 ? played : 0);
}

void CServerIo::Close() {
    if (!m_open) return;
    m_open = false;
    if (!m_capture && !m_broken.load()) {
        // What the ring holds is the end of the call's sound: let it play out. Running dry
        // after it is the end, not an underrun.
        m_live.store(false, std::memory_order_release);
        const auto until = Clock::now() + kDrain;
        m_wakeAt.store(0);
        for (;;) {
            const auto left = until - Clock::now();
            const std::uint32_t seen = m_bell.Seen();
            if (m_ring->Fill() == 0 || m_broken.load() || left <= Clock::duration::zero()) break;
            m_bell.Wait(seen, left);
        }
        if (m_ring->Fill() == 0 && !m_broken.load()) PlayOut(kDrain);
    }
    Volume().Detach(this);
    Teardown();
    Report();
}

void CServerIo::Captured(const void* data, std::size_t bytes) {
    if (m_active.load(std::memory_order_acquire) && m_ring->Write(data, bytes) < bytes)
        m_overruns.fetch_add(1, std::memory_order_relaxed);
}

void CServerIo::CapturedSilence(std::size_t bytes) {
    if (m_active.load(std::memory_order_acquire) && m_ring->WriteZeros(bytes) < bytes)
        m_overruns.fetch_add(1, std::memory_order_relaxed);
}

void CServerIo::Playback(void* data, std::size_t bytes) {
    if (m_flush.load(std::memory_order_acquire)) {
        m_ring->Discard();
        m_flush.store(false, std::memory_order_release);
    }
    const std::size_t got = m_ring->Read(data, bytes);
    if (got < bytes) {
        std::memset(static_cast<char*>(data) + got, 0, bytes - got);
        if (m_live.exchange(false, std::memory_order_acq_rel)) {
            m_underruns.fetch_add(1, std::memory_order_relaxed);
            m_dryBytes.store(bytes - got, std::memory_order_relaxed);
            m_dry.store(true, std::memory_order_release);
        } else if (m_dry.load(std::memory_order_acquire)) {
            m_dryBytes.fetch_add(bytes - got, std::memory_order_relaxed);
        }
    }
}

void CServerIo::Cycle() {
    m_cycles.fetch_add(1, std::memory_order_release);
    // Paired with the fence in AwaitCycle: either the device thread sees what this cycle
    // moved, or this sees what it waits for.
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (Reached(m_wakeAt.load(std::memory_order_relaxed))) m_bell.Ring();
}

void CServerIo::Lose() {
    m_broken.store(true, std::memory_order_release);
    m_bell.Ring();
}

void CServerIo::AwaitCycles(unsigned n, std::chrono::nanoseconds limit) {
    const std::uint64_t until = m_cycles.load(std::memory_order_acquire) + n;
    const auto deadline = Clock::now() + limit;
    m_wakeAt.store(m_capture ? 0 : SIZE_MAX);  // rung every cycle
    for (;;) {
        const std::uint32_t seen = m_bell.Seen();
        const auto left = deadline - Clock::now();
        if (m_cycles.load(std::memory_order_acquire) >= until || m_broken.load() ||
            left <= Clock::duration::zero())
            return;
        m_bell.Wait(seen, left);
    }
}

// Waits for the server's thread; false when interrupted or when the server has stopped
// cycling (the device is then taken as broken).
bool CServerIo::AwaitCycle(std::uint32_t seen, std::size_t wakeAt) {
    if (Interrupted() || m_broken.load(std::memory_order_acquire)) return false;
    m_wakeAt.store(wakeAt, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_seq_cst);
    // The stall check below needs a look at least once in the stall limit, rung or not.
    if (!Reached(wakeAt)) m_bell.Wait(seen, std::chrono::milliseconds(m_tuning.stallMs));
    const std::uint64_t cycles = m_cycles.load(std::memory_order_acquire);
    const auto now = Clock::now();
    if (cycles != m_cyclesSeen) {
        m_cyclesSeen = cycles;
        m_lastCycle = now;
    } else if (now - m_lastCycle >= std::chrono::milliseconds(m_tuning.stallMs) &&
               !m_broken.load()) {
        std::fprintf(stderr, "quorvel: %s %s stream: the server stopped answering\n", m_server,
                     Role());
        Lose();
    }
    return !Interrupted() && !m_broken.load(std::memory_order_acquire);
}

DWORD CServerIo::Capture(char* data, DWORD bytes) {
    std::size_t got = 0;
    for (;;) {
        const std::uint32_t seen = m_bell.Seen();
        got += m_ring->Read(data + got, bytes - got);
        if (got == bytes) return bytes;
        if (!AwaitCycle(seen, bytes - got)) break;
    }
    if (m_broken.load() && !Interrupted())
        return static_cast<DWORD>(got) + Recovering(data + got, static_cast<DWORD>(bytes - got));
    return static_cast<DWORD>(got);
}

void CServerIo::RaiseHeadroom(std::size_t dry) {
    if (dry > Bytes(kLateMs)) return;
    // The lateness met, and a margin: the same load then finds audio in the ring. At least
    // one more margin each time, so that a load that grows still catches up.
    const std::size_t have = m_headroom.load(std::memory_order_relaxed);
    const std::size_t want =
        std::min(Bytes(kMaxHeadroomMs), std::max(dry, have) + Bytes(kHeadroomMarginMs));
    if (want <= have) return;
    m_headroom.store(want, std::memory_order_release);
    if (m_saidHeadroom) return;
    m_saidHeadroom = true;
    char why[48] = "was all but dry";
    if (dry) std::snprintf(why, sizeof why, "ran dry for %zu ms", (dry + Bytes(1) - 1) / Bytes(1));
    std::fprintf(stderr, "quorvel: %s playback stream: %s; keeping %zu ms more from now on\n",
                 m_server, why, want / Bytes(1));
}

DWORD CServerIo::Play(const char* data, DWORD bytes) {
    // Taken first: a ring that ran dry is no longer live then.
    const bool dry = m_dry.exchange(false, std::memory_order_acq_rel);
    const std::size_t fill = m_ring->Fill();
    const bool live = m_live.load(std::memory_order_acquire);
    const bool topUp = live && fill < Bytes(m_tuning.lowMs);
    if (dry)
        RaiseHeadroom(m_dryBytes.exchange(0, std::memory_order_relaxed));
    else if (topUp)
        RaiseHeadroom(0);  // all but dry: as late a writer, short of a server cycle
    const std::size_t headroom = m_headroom.load(std::memory_order_relaxed);
    const std::size_t target = Bytes(m_tuning.prebufferMs) + headroom;
    if (!live) {
        // New, or ran dry: the prebuffer (and headroom) rides out the next buffer's lateness.
        if (fill < target) m_ring->WriteZeros(target - fill);
        if (m_wrote) {
            ++m_restarts;
            m_lastMendAt = Clock::now();
        }
        m_live.store(true, std::memory_order_release);
    } else if (topUp) {
        ++m_topUps;
        m_lastMendAt = Clock::now();
        m_ring->WriteZeros(target - fill);
    }
    m_wrote = true;
    std::size_t put = 0;
    for (;;) {
        const std::uint32_t seen = m_bell.Seen();
        const std::size_t n = m_ring->Write(data + put, bytes - put);
        put += n;
        m_written.fetch_add(static_cast<std::int64_t>(n), std::memory_order_release);
        if (put == bytes) break;
        if (!AwaitCycle(seen, m_ring->Capacity() - (bytes - put))) {
            if (m_broken.load() && !Interrupted())
                return static_cast<DWORD>(put) +
                       Recovering(nullptr, static_cast<DWORD>(bytes - put));
            return static_cast<DWORD>(put);
        }
    }
    // Complete once all but a little has played: the next buffer is due then. Not only at
    // the target: a buffer that waits behind this one must be put in the ring before the
    // server's next cycle would find it short, and this thread may wake late.
    const std::size_t complete = std::max(target, Bytes(m_tuning.completeMs) + headroom);
    for (;;) {
        const std::uint32_t seen = m_bell.Seen();
        if (m_ring->Fill() <= complete) break;
        if (!AwaitCycle(seen, complete)) break;
    }
    return bytes;
}

// A broken stream: paced silence (capture) or paced discarding (playback), with a new
// connection tried once a second.
DWORD CServerIo::Recovering(char* data, DWORD bytes) {
    if (!m_recovering) {
        m_recovering = true;
        m_clock.Restart();
        m_nextTry = Clock::now() + kRetry / 4;  // a restarting server is soon back
        std::fprintf(stderr,
                     "quorvel: %s %s stream: the server went away; going on silent and "
                     "connecting again\n",
                     m_server, Role());
    }
    const auto now = Clock::now();
    if (now >= m_nextTry && !Interrupted()) {
        m_nextTry = now + kRetry;
        Volume().Detach(this);
        Teardown();
        m_broken.store(false);
        std::string why;
        if (Connect(kRecoverAnswer, &why)) {
            Volume().Attach(this);
            m_recovering = false;
            ++m_reconnects;
            m_cyclesSeen = m_cycles.load();
            m_lastCycle = Clock::now();
            m_live.store(false);
            m_ring->Discard();  // nobody read it meanwhile: no server thread ran
            if (m_capture && m_active.load()) m_active.store(true);
            std::fprintf(stderr, "quorvel: %s %s stream: connected again\n", m_server, Role());
            return Transfer(data, bytes);
        }
        m_broken.store(true);
    }
    if (data && m_capture) std::memset(data, 0, bytes);
    const auto deadline = m_clock.Next(bytes, m_format.nAvgBytesPerSec);
    while (!Interrupted()) {
        const auto left = deadline - Clock::now();
        if (left <= Clock::duration::zero()) {
            // Discarded audio has gone by as if played: the position keeps up with the writer.
            if (!m_capture) m_written.fetch_add(bytes, std::memory_order_release);
            return bytes;
        }
        const std::uint32_t seen = m_bell.Seen();
        if (Interrupted()) break;
        m_bell.Wait(seen, left);
    }
    return 0;
}

void CServerIo::Report() {
    const auto underruns = m_underruns.load(), overruns = m_overruns.load();
    if (!underruns && !overruns && !m_topUps && !m_reconnects) return;
    char mended[128] = "";
    int n = 0;
    if (m_lastMendAt != Clock::time_point{})
        n = std::snprintf(mended, sizeof mended, " (silence last put in %.1f s after the start)",
                          std::chrono::duration<double>(m_lastMendAt - m_openedAt).count());
    if (const std::size_t headroom = m_headroom.load(); headroom && n >= 0)
        std::snprintf(mended + n, sizeof mended - static_cast<std::size_t>(n), ", headroom %zu ms",
                      headroom / Bytes(1));
    std::fprintf(stderr,
                 "quorvel: %s %s stream: %llu underruns, %llu overruns, %llu top-ups, %llu "
                 "reconnects%s\n",
                 m_server, Role(), static_cast<unsigned long long>(underruns),
                 static_cast<unsigned long long>(overruns),
                 static_cast<unsigned long long>(m_topUps),
                 static_cast<unsigned long long>(m_reconnects), mended);
}

}  // namespace qv::serverdev

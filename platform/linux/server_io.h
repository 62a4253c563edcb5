// Internal to the sound-server wave devices: what a PipeWire and a PulseAudio stream share,
// written once. A backend connects, tears down and sets the stream volume; from its server's
// thread it hands captured audio to Captured, asks Playback for the audio to play, and calls
// Cycle once per server cycle and Lose when the server is gone. Everything else is here:
//   - the ring between the server's thread and the device thread, and the device thread's
//     waits on it (Transfer reads whole capture buffers; a playback buffer goes into the ring
//     over a prebuffer and is complete once all but a little more than that has played, so
//     WOM_DONE follows the server's clock as a sound card's would);
//   - a playback ring that ran dry (or all but: a top-up) because its writer came late gains
//     headroom, as desktop clients raise their latency after an underrun: the lateness met
//     and a margin more is kept in the ring from then on (at most kMaxHeadroomMs), said once;
//   - a server that goes away, or stops cycling for a while (Tuning), turns the device into a paced
//     silent one that tries a new connection once a second; the call goes on;
//   - the call's own stream volume: attached while a connection stands.
// Captured, Playback and Cycle run on the server's (real-time) thread: they copy, store to
// atomics and ring the wait word; no allocation, no lock, no blocking.
#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "platform/linux/server_stream.h"
#include "platform/linux/wave_backend.h"

namespace qv::serverdev {

using wavedev::Clock;

// Threads that move a stream's audio (the device thread, PulseAudio's loop thread) must not
// come late on a busy machine: an ordinary thread there met 40-60 ms stalls at load 40 and
// the stream ran dry. They are made real-time (SCHED_FIFO) where the process may (privileges
// or RLIMIT_RTPRIO), as the PipeWire backend's client configuration does for its own thread,
// at a low priority: one step under PulseAudio's default for its server. Elsewhere they stay
// as they were and the headroom below grows instead. The callbacks they run are the
// real-time callbacks of the platform's contract (no allocation, no lock, no blocking).
void MakeThisThreadRealTime();

class CServerIo : public wavedev::CStreamIo, public CStreamVolume::ITarget {
public:
    struct Tuning {
        unsigned prebufferMs;  // the playback target: what the ring holds before a write
        unsigned lowMs;        // under this before a write, the ring is topped up to the target
        unsigned stallMs;      // no server cycle for this long: the server is taken as gone
        // A playback buffer is complete once the ring holds no more than this (at least the
        // target): the device thread then has this long to put a waiting buffer behind it.
        unsigned completeMs;
    };
    CServerIo(bool capture, const char* server, Tuning tuning)
        : m_capture(capture),
          m_server(server),
          m_tuning(tuning),
          m_wakeAt(capture ? 0 : SIZE_MAX) {}

    MMRESULT Open(const WAVEFORMATEX& format) override;
    // Only names the device: the server answers.
    MMRESULT Probe(const WAVEFORMATEX& format) override;
    void Begin() override;
    void Halt() override;
    DWORD Transfer(char* data, DWORD bytes) override;
    void Wake() override { m_bell.Ring(); }
    // What was written, less what the ring still holds beyond the headroom. Not less the
    // server's own buffer (nor the headroom, which plays the same part):
    // the receive side feeds by this position, and a server asks for its buffer to be kept
    // full (PulseAudio's target length, PipeWire's quantum and a card's delay), so a request
    // that found the ring emptied down to the server's part would be answered with silence.
    // The server's buffer is the device's cushion, as a sound card's hardware buffer is.
    std::int64_t PlayedBytes() const override;
    // Backends call this from their destructor's Close (the connection is theirs).
    void Close() override;

    // A ring that ran short for longer than this was left idle (a pause), not written late.
    static constexpr unsigned kLateMs = 150;
    static constexpr unsigned kHeadroomMarginMs = 10;
    static constexpr unsigned kMaxHeadroomMs = 60;

protected:
    static constexpr auto kAnswer = std::chrono::seconds(2);
    static constexpr auto kRecoverAnswer = std::chrono::milliseconds(500);

    // Connects a stream for Format(); false with `why` filled.
    virtual bool Connect(std::chrono::nanoseconds answer, std::string* why) = 0;
    // Connects and disconnects: the server is there.
    virtual bool Answers(std::string* why) = 0;
    // Ends the connection; after it no server callback runs.
    virtual void Teardown() = 0;
    // An orderly close, the ring played out: waits (at most `limit`) until the server has
    // played what it holds of the stream, which a disconnect would drop.
    virtual void PlayOut(std::chrono::nanoseconds /*limit*/) {}

    // Waits (at most `limit`) until the server's thread has cycled `n` more times.
    void AwaitCycles(unsigned n, std::chrono::nanoseconds limit);

    bool Capturing() const { return m_capture; }
    // A Connect now is a reconnection: the call is running (on paced silence meanwhile).
    bool Reconnecting() const { return m_open; }
    const WAVEFORMATEX& Format() const { return m_format; }
    const char* Role() const { return m_capture ? "capture" : "playback"; }
    CStreamVolume& Volume() const {
        return m_capture ? CaptureStreamVolume() : PlaybackStreamVolume();
    }
    std::uint32_t FrameBytes() const { return m_format.nBlockAlign; }
    // What the ring holds now (either side).
    std::size_t Held() const { return m_ring ? m_ring->Fill() : 0; }

    // The server's thread.
    void Captured(const void* data, std::size_t bytes);
    void CapturedSilence(std::size_t bytes);
    void Playback(void* data, std::size_t bytes);
    void Cycle();
    void Lose();

private:
    std::size_t Bytes(unsigned ms) const {
        return static_cast<std::size_t>(m_format.nSamplesPerSec) * ms / 1000 * m_format.nBlockAlign;
    }
    // Waits for the server's thread until the ring holds at least (capture) or at most
    // (playback) `wakeAt` bytes; false when interrupted or when the server stopped cycling.
    bool AwaitCycle(std::uint32_t seen, std::size_t wakeAt);
    bool Reached(std::size_t wakeAt) const {
        const std::size_t fill = m_ring->Fill();
        return m_capture ? fill >= wakeAt : fill <= wakeAt;
    }
    DWORD Capture(char* data, DWORD bytes);
    DWORD Play(const char* data, DWORD bytes);
    DWORD Recovering(char* data, DWORD bytes);
    // The device thread, writing after the ring ran dry for `dry` bytes (or all but).
    void RaiseHeadroom(std::size_t dry);
    void Report();

    const bool m_capture;
    const char* const m_server;
    const Tuning m_tuning;
    WAVEFORMATEX m_format{};
    std::unique_ptr<CByteRing> m_ring;
    bool m_open = false;

    CWaitWord m_bell;
    std::atomic<bool> m_broken{false};
    std::atomic<bool> m_active{false};  // capture: the call's audio goes into the ring
    std::atomic<bool> m_live{false};    // playback: the ring carries the call's audio
    std::atomic<bool> m_flush{false};
    std::atomic<std::uint64_t> m_cycles{0};
    // What the device thread waits for (AwaitCycle): the server's thread rings only once it
    // is reached, so the device thread wakes once a buffer, not once a server cycle. The
    // default (capture 0, playback the most) rings every cycle.
    std::atomic<std::size_t> m_wakeAt;
    std::atomic<std::uint64_t> m_underruns{0}, m_overruns{0};
    // Set by the server's thread when the ring runs dry while live, with the silence it has
    // played since in place of audio; taken by the device thread when it writes again.
    std::atomic<bool> m_dry{false};
    std::atomic<std::size_t> m_dryBytes{0};
    std::atomic<std::size_t> m_headroom{0};  // bytes; the device thread's, read by PlayedBytes
    std::atomic<std::int64_t> m_written{0};  // the call's bytes put in the ring since a halt
    mutable std::atomic<std::int64_t> m_playedHigh{0};  // what PlayedBytes said last

    // The device thread's.
    std::uint64_t m_cyclesSeen = 0;
    Clock::time_point m_lastCycle{};
    bool m_wrote = false;
    std::uint64_t m_topUps = 0, m_restarts = 0, m_reconnects = 0;
    // When the stream opened, and when silence last went in to mend it (a top-up, or the
    // target again after an underrun): the report says whether the mending went on.
    Clock::time_point m_openedAt{}, m_lastMendAt{};
    bool m_recovering = false;
    bool m_saidHeadroom = false;
    bool m_raised = false;  // the device thread is made real-time
    Clock::time_point m_nextTry{};
    wavedev::CCaptureClock m_clock;
};

}  // namespace qv::serverdev

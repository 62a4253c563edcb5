// Internal to the sound-server wave devices: what a PipeWire and a PulseAudio stream share,
// written once. A backend connects, tears down and sets the stream volume; from its server's
// thread it hands captured audio to Captured, asks Playback for the audio to play, and calls
// Cycle once per server cycle and Lose when the server is gone. Everything else is here:
//   - the ring between the server's thread and the device thread, and the device thread's
//     waits on it (Transfer reads whole capture buffers; a playback buffer goes into the ring
//     over a prebuffer and is complete once all but the prebuffer target has played, so
//     WOM_DONE follows the server's clock as a sound card's would);
//   - a server that goes away, or stops cycling for a while (Tuning), turns the device into a paced
//     silent one that tries a new connection once a second; the call goes on;
//   - the call's own stream volume: attached while a connection stands.
// Captured, Playback and Cycle run on the server's (real-time) thread: they copy, store to
// atomics and ring the wait word; no allocation, no lock, no blocking.
#pragma once
#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include "platform/linux/server_stream.h"
#include "platform/linux/wave_backend.h"

namespace qv::serverdev {

using wavedev::Clock;

class CServerIo : public wavedev::CStreamIo, public CStreamVolume::ITarget {
public:
    struct Tuning {
        unsigned prebufferMs;  // the playback target: what the ring holds before a write
        unsigned lowMs;        // under this before a write, the ring is topped up to the target
        unsigned stallMs;      // no server cycle for this long: the server is taken as gone
    };
    CServerIo(bool capture, const char* server, Tuning tuning)
        : m_capture(capture), m_server(server), m_tuning(tuning) {}

    MMRESULT Open(const WAVEFORMATEX& format) override;
    // Only names the device: the server answers.
    MMRESULT Probe(const WAVEFORMATEX& format) override;
    void Begin() override;
    void Halt() override;
    DWORD Transfer(char* data, DWORD bytes) override;
    void Wake() override { m_bell.Ring(); }
    // Backends call this from their destructor's Close (the connection is theirs).
    void Close() override;

protected:
    static constexpr auto kAnswer = std::chrono::seconds(2);
    static constexpr auto kRecoverAnswer = std::chrono::milliseconds(500);

    // Connects a stream for Format(); false with `why` filled.
    virtual bool Connect(std::chrono::nanoseconds answer, std::string* why) = 0;
    // Connects and disconnects: the server is there.
    virtual bool Answers(std::string* why) = 0;
    // Ends the connection; after it no server callback runs.
    virtual void Teardown() = 0;

    bool Capturing() const { return m_capture; }
    const WAVEFORMATEX& Format() const { return m_format; }
    const char* Role() const { return m_capture ? "capture" : "playback"; }
    CStreamVolume& Volume() const {
        return m_capture ? CaptureStreamVolume() : PlaybackStreamVolume();
    }
    std::uint32_t FrameBytes() const { return m_format.nBlockAlign; }

    // The server's thread.
    void Captured(const void* data, std::size_t bytes);
    void CapturedSilence(std::size_t bytes);
    void Playback(void* data, std::size_t bytes);
    void Cycle(std::int64_t serverDelayUs);
    void Lose();

private:
    std::size_t Bytes(unsigned ms) const {
        return static_cast<std::size_t>(m_format.nSamplesPerSec) * ms / 1000 * m_format.nBlockAlign;
    }
    bool AwaitCycle(std::uint32_t seen);
    DWORD Capture(char* data, DWORD bytes);
    DWORD Play(const char* data, DWORD bytes);
    DWORD Recovering(char* data, DWORD bytes);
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
    std::atomic<std::uint64_t> m_underruns{0}, m_overruns{0};
    std::atomic<std::int64_t> m_serverDelayUs{0};

    // The device thread's.
    std::uint64_t m_cyclesSeen = 0;
    Clock::time_point m_lastCycle{};
    bool m_wrote = false;
    std::uint64_t m_topUps = 0, m_restarts = 0, m_reconnects = 0;
    bool m_recovering = false;
    Clock::time_point m_nextTry{};
    wavedev::CCaptureClock m_clock;
};

}  // namespace qv::serverdev

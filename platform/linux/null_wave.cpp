// The null devices: capture delivers silence and playout discards, both in real time, so a
// call runs with no sound card at the pace a real device would set.
#include <cstring>

#include "platform/linux/wave_backend.h"

namespace qv::wavedev {
namespace {

class CNullCapture : public CPacedIo {
public:
    MMRESULT Open(const WAVEFORMATEX& format) override {
        m_bytesPerSecond = format.nAvgBytesPerSec;
        m_silence = format.wBitsPerSample == 8 ? 0x80 : 0;
        return MMSYSERR_NOERROR;
    }
    void Begin() override { m_clock.Restart(); }
    DWORD Transfer(char* data, DWORD bytes) override {
        if (!SleepUntil(m_clock.Next(bytes, m_bytesPerSecond))) return 0;
        // Silence scaled by any volume is still silence: the software volume has no work here.
        std::memset(data, m_silence, bytes);
        return bytes;
    }
    void Halt() override { m_clock.Restart(); }

private:
    CCaptureClock m_clock;
    DWORD m_bytesPerSecond = 16000;
    int m_silence = 0;
};

class CNullPlayout : public CPacedIo {
public:
    MMRESULT Open(const WAVEFORMATEX& format) override {
        m_bytesPerSecond = format.nAvgBytesPerSec;
        m_blockAlign = std::max<DWORD>(format.nBlockAlign, 1);
        m_position.Restart();
        return MMSYSERR_NOERROR;
    }
    DWORD Transfer(char*, DWORD bytes) override {
        // A buffer written while the previous one plays follows it; one written to an idle
        // device starts now (small lateness counts as back to back, so no drift).
        const auto now = Clock::now();
        if (now - m_end > kIdle) m_end = now;
        m_end += Duration(bytes);
        // Done once taken, as a sound card's buffer takes it; a writer that runs ahead of the
        // clock is held back.
        m_position.Wrote(bytes, m_end);
        SleepUntil(m_end - kAhead);
        return bytes;
    }
    void Halt() override {
        m_end = Clock::time_point{};
        m_position.Restart();
    }
    bool TakesNow(DWORD bytes) const override {
        const auto now = Clock::now();
        const auto end = (now - m_end > kIdle ? now : m_end) + Duration(bytes);
        return end - kAhead <= now;
    }
    std::int64_t PlayedBytes() const override {
        return m_position.Played(m_bytesPerSecond, m_blockAlign);
    }

private:
    std::chrono::nanoseconds Duration(DWORD bytes) const {
        return std::chrono::nanoseconds(
            static_cast<std::int64_t>(bytes * 1000000000ull / m_bytesPerSecond));
    }
    static constexpr auto kIdle = std::chrono::milliseconds(20);
    static constexpr auto kAhead = std::chrono::milliseconds(120);
    Clock::time_point m_end{};
    DWORD m_bytesPerSecond = 16000;
    DWORD m_blockAlign = 2;
    CPacedPosition m_position;  // the device's own clock, for waveOutGetPosition
};

}  // namespace

std::unique_ptr<CStreamIo> MakeNullIo(bool capture) {
    if (capture) return std::make_unique<CNullCapture>();
    return std::make_unique<CNullPlayout>();
}

}  // namespace qv::wavedev

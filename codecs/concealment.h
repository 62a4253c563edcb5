// Concealment of lost speech for the waveform codecs (G.711, IMA ADPCM): the last pitch period
// heard is repeated (one, then two, then three periods, so that it does not buzz), attenuated
// from its start to a faint floor by 30 ms (a repeated period soon stops matching what was
// said, and loud wrong sound is worse than quiet), held there through a burst of losses and
// faded out by 200 ms; when real speech comes back, its start is cross-faded with the
// continued concealment so there is no click.
//
// One per received stream; used only by the thread that plays the stream. Pure, fixed size,
// nothing allocated.
#pragma once
#include <cstdint>

namespace qv {

constexpr std::uint32_t kConcealTailSamples = 960;   // 120 ms: the floor starts to fade
constexpr std::uint32_t kConcealFadeSamples = 1600;  // 200 ms: silence from here on
constexpr std::int32_t kConcealFloorQ15 = 4915;      // the floor: 0.15 of the speech's level

class CConcealer {
public:
    // Speech that was played: the concealment continues from its end.
    void Played(const std::int16_t* samples, std::uint32_t n);
    // Writes n samples that stand for lost speech, continuing an erasure already under way.
    void Conceal(std::int16_t* out, std::uint32_t n);
    // The first real samples after an erasure: their start is faded in from the concealment
    // (in place), and the erasure ends. Does nothing outside an erasure.
    void Merge(std::int16_t* samples, std::uint32_t n);
    bool InErasure() const { return m_erased > 0; }
    // Samples concealed in the current erasure.
    std::uint32_t Erased() const { return m_erased; }
    // The last sample written (played or concealed): where a stateful decoder should resume.
    std::int16_t LastSample() const { return m_history[kHistory - 1]; }
    void Reset();

private:
    static constexpr std::uint32_t kHistory = 390;  // 48.75 ms: three of the longest periods
    static constexpr std::uint32_t kPeriods = 3;
    void Begin();         // an erasure starts: pitch and levels
    std::int16_t Next();  // one concealed sample, before attenuation
    void Push(const std::int16_t* samples, std::uint32_t n);
    std::int16_t m_history[kHistory] = {};
    std::uint32_t m_filled = 0;  // real samples in the history (up to kHistory)
    std::uint32_t m_erased = 0;
    std::uint32_t m_pitch = 0;
    std::uint32_t m_periods = 1;                             // periods repeated
    std::uint32_t m_phase = 0;                               // position within the repeated periods
    std::int32_t m_levelQ12[kPeriods] = {4096, 4096, 4096};  // each period to the last's level
    std::int16_t m_buffer[kHistory] = {};                    // the history as the erasure began
};

}  // namespace qv

// Concealment of lost speech for the waveform codecs (G.711, IMA ADPCM): the last pitch period
// heard is repeated (one, then two, then three periods, so that it does not buzz), attenuated
// from its start to a faint floor by 20 ms (a repeated period soon stops matching what was
// said, and loud wrong sound is worse than quiet), held there through a burst of losses and
// faded out by 200 ms; when real speech comes back, its start is cross-faded with the
// continued concealment so there is no click, or, when the speech after the loss is already
// here, the gap is bridged into it (from the louder side: a word may start inside the loss).
//
// One per received stream; used only by the thread that plays the stream. Pure, fixed size,
// nothing allocated.
#pragma once
#include <cstdint>

namespace qv {

constexpr std::uint32_t kConcealTailSamples = 960;    // 120 ms: the floor starts to fade
constexpr std::uint32_t kConcealFadeSamples = 1600;   // 200 ms: silence from here on
constexpr std::int32_t kConcealFloorQ15 = 6554;       // the floor: 0.2 of the speech's level
constexpr std::uint32_t kConcealBridgeSamples = 480;  // 60 ms: bridged into the next speech

class CConcealer {
public:
    // Speech that was played: the concealment continues from its end.
    void Played(const std::int16_t* samples, std::uint32_t n);
    // Writes n samples that stand for lost speech, continuing an erasure already under way.
    void Conceal(std::int16_t* out, std::uint32_t n);
    // The same, where the speech after the loss is already here: it starts `remaining`
    // samples from this block's start (remaining >= n), and `next` holds its first nextLen
    // samples. From the first call (at most kConcealBridgeSamples before it), the concealment
    // is cross-faded into that speech continued backwards by its own pitch, each side weighed
    // by its level as well as its distance, so the gap is bridged from both sides (speech that
    // starts inside the loss is heard from the side after) and then starts as it is, with no
    // merge.
    void ConcealInto(std::int16_t* out, std::uint32_t n, std::uint32_t remaining,
                     const std::int16_t* next, std::uint32_t nextLen);
    // The first real samples after an erasure: their start is faded in from the concealment
    // (in place), and the erasure ends. Does nothing outside an erasure.
    void Merge(std::int16_t* samples, std::uint32_t n);
    bool InErasure() const { return m_erased > 0; }
    // Samples concealed in the current erasure.
    std::uint32_t Erased() const { return m_erased; }
    // The mean absolute level of the last 20 ms of speech heard (before the erasure, in one):
    // what a stateful decoder should resume at.
    std::int32_t SpeechLevel() const;
    void Reset();

private:
    static constexpr std::uint32_t kHistory = 390;  // 48.75 ms: three of the longest periods
    static constexpr std::uint32_t kPeriods = 3;
    static constexpr std::uint32_t kMaxPitch = 120;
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
    // The speech after the loss: its first pitch period, and how long the bridge into it is.
    std::uint32_t m_nextPitch = 0;  // 0: not known (yet)
    std::uint32_t m_bridge = 0;     // 0: no bridge started
    std::uint32_t m_nextLevel = 0;  // mean absolute level of that period
    std::int16_t m_next[kMaxPitch] = {};
};

}  // namespace qv

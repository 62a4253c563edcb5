#include "codecs/concealment.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

namespace qv {

namespace {
constexpr std::uint32_t kConcealMinPitch = 40;   // 5 ms
constexpr std::uint32_t kConcealMaxPitch = 120;  // 15 ms
constexpr std::uint32_t kMinPitchWindow = 40;
constexpr std::uint32_t kPitchWindow = 160;  // the last 20 ms heard are matched
constexpr std::uint32_t kTenMs = 80;
// The level, in 1/32768, at each 10 ms of an erasure: a repeated period matches the lost speech
// less and less (about 0.7, 0.4, 0.2, then nothing, measured on speech), and the gain that
// errs least is that match. A faint floor then holds until the tail fades out, so that a
// burst of losses is not a hole in the speech.
constexpr std::int32_t kGainKnots[] = {26214, 13107, kConcealFloorQ15};
constexpr std::uint32_t kKnots = sizeof kGainKnots / sizeof *kGainKnots;

// The envelope at `at` samples into an erasure, in 1/32768.
std::int32_t Envelope(std::uint32_t at) {
    if (at >= kConcealFadeSamples) return 0;
    if (at >= kConcealTailSamples)
        return static_cast<std::int32_t>(static_cast<std::int64_t>(kConcealFloorQ15) *
                                         (kConcealFadeSamples - at) /
                                         (kConcealFadeSamples - kConcealTailSamples));
    const std::uint32_t k = at / kTenMs;
    if (k + 1 >= kKnots) return kGainKnots[kKnots - 1];
    const std::int32_t from = kGainKnots[k], to = kGainKnots[k + 1];
    return from +
           (to - from) * static_cast<std::int32_t>(at % kTenMs) / static_cast<std::int32_t>(kTenMs);
}
// The lag in [kConcealMinPitch, maxLag] at which the window w[0..n) matches best the samples
// `direction` lags away (-1: before it, +1: after it).
std::uint32_t Pitch(const std::int16_t* w, std::uint32_t n, int direction, std::uint32_t maxLag) {
    double best = -2;
    std::uint32_t pitch = kConcealMinPitch;
    for (std::uint32_t lag = kConcealMinPitch; lag <= maxLag; ++lag) {
        const std::int16_t* v = w + direction * static_cast<std::int32_t>(lag);
        double xy = 0, xx = 0, yy = 0;
        for (std::uint32_t i = 0; i < n; ++i) {
            const double a = w[i], b = v[i];
            xy += a * b;
            xx += a * a;
            yy += b * b;
        }
        const double score = xx > 0 && yy > 0 ? xy / std::sqrt(xx * yy) : 0;
        // Ties go to the shorter lag, so that a multiple of the period is not preferred.
        if (score > best + 1e-6) {
            best = score;
            pitch = lag;
        }
    }
    return pitch;
}
}  // namespace

void CConcealer::Reset() {
    *this = CConcealer{};
}

void CConcealer::Push(const std::int16_t* samples, std::uint32_t n) {
    if (n >= kHistory) {
        std::memcpy(m_history, samples + n - kHistory, sizeof m_history);
        return;
    }
    std::memmove(m_history, m_history + n, (kHistory - n) * sizeof *m_history);
    std::memcpy(m_history + kHistory - n, samples, n * sizeof *samples);
}

void CConcealer::Played(const std::int16_t* samples, std::uint32_t n) {
    Push(samples, n);
    m_filled = m_filled + n > kHistory ? kHistory : m_filled + n;
}

std::int16_t CConcealer::Next() {
    // Cycles through the last m_periods periods of the history as it was at the loss, each at
    // the last one's level (at the start of a word the older periods are quieter).
    const std::uint32_t span = m_pitch * m_periods;
    const std::uint32_t at = m_phase % span;
    const std::uint32_t back = (span - 1 - at) / m_pitch;  // 0: the last period
    ++m_phase;
    return static_cast<std::int16_t>((m_buffer[kHistory - span + at] * m_levelQ12[back]) / 4096);
}

std::int32_t CConcealer::SpeechLevel() const {
    const std::int16_t* h = m_erased > 0 ? m_buffer : m_history;
    std::int32_t sum = 0;
    for (std::uint32_t i = kHistory - kPitchWindow; i < kHistory; ++i) sum += std::abs(h[i]);
    return sum / static_cast<std::int32_t>(kPitchWindow);
}

void CConcealer::Begin() {
    std::memcpy(m_buffer, m_history, sizeof m_buffer);
    m_periods = 1;
    m_phase = 0;
    m_pitch = 0;
    m_nextPitch = 0;
    m_bridge = 0;
    // The pitch: the lag at which the last 20 ms heard match best what came just before. A
    // history too short to tell gives silence.
    if (m_filled < kPitchWindow + kConcealMaxPitch) return;
    m_pitch = Pitch(m_buffer + kHistory - kPitchWindow, kPitchWindow, -1, kConcealMaxPitch);
    double energy[kPeriods];
    for (std::uint32_t j = 0; j < kPeriods; ++j) {
        energy[j] = 1;
        for (std::uint32_t i = 0; i < m_pitch; ++i) {
            const double v = m_buffer[kHistory - (j + 1) * m_pitch + i];
            energy[j] += v * v;
        }
    }
    for (std::uint32_t j = 0; j < kPeriods; ++j) {
        double g = std::sqrt(energy[0] / energy[j]);
        g = g > 2 ? 2 : g < 0.5 ? 0.5 : g;
        m_levelQ12[j] = static_cast<std::int32_t>(g * 4096 + 0.5);
    }
}

void CConcealer::Conceal(std::int16_t* out, std::uint32_t n) {
    if (m_erased == 0) Begin();
    for (std::uint32_t i = 0; i < n; ++i, ++m_erased) {
        if (m_pitch == 0 || m_erased >= kConcealFadeSamples) {
            out[i] = 0;
            continue;
        }
        // One more period in the cycle at 10 and 20 ms, so a long loss does not buzz.
        if ((m_erased == kTenMs || m_erased == 2 * kTenMs) && m_periods < kPeriods) {
            m_phase = m_phase % (m_pitch * m_periods) + m_pitch;  // continue into the new span
            ++m_periods;
        }
        out[i] = static_cast<std::int16_t>((Next() * Envelope(m_erased)) / 32768);
    }
    Push(out, n);
}

void CConcealer::ConcealInto(std::int16_t* out, std::uint32_t n, std::uint32_t remaining,
                             const std::int16_t* next, std::uint32_t nextLen) {
    Conceal(out, n);
    if (m_nextPitch == 0) {
        // The next speech's pitch, from its start; too short to tell, it is not bridged into.
        if (nextLen < 2 * kConcealMinPitch + kMinPitchWindow) return;
        std::uint32_t maxLag = nextLen - kMinPitchWindow;
        if (maxLag > kConcealMaxPitch) maxLag = kConcealMaxPitch;
        std::uint32_t window = nextLen - maxLag;
        if (window > kPitchWindow) window = kPitchWindow;
        m_nextPitch = Pitch(next, window, 1, maxLag);
        std::memcpy(m_next, next, m_nextPitch * sizeof *next);
        std::uint32_t sum = 0;
        for (std::uint32_t i = 0; i < m_nextPitch; ++i)
            sum += static_cast<std::uint32_t>(std::abs(next[i]));
        m_nextLevel = sum / m_nextPitch;
    }
    if (m_bridge == 0) {
        if (remaining - n >= kConcealBridgeSamples) return;  // not near it yet
        m_bridge = remaining < kConcealBridgeSamples ? remaining : kConcealBridgeSamples;
    }
    // Each side weighs by how loud it is here as well as by how near: speech that starts
    // inside the loss after a quiet stretch has nothing before it to repeat, and is heard
    // from the speech after instead of as silence.
    std::uint32_t sideLevel = 0;
    for (std::uint32_t i = 0; i < n; ++i) sideLevel += static_cast<std::uint32_t>(std::abs(out[i]));
    const std::int64_t before = sideLevel / n + 1;
    for (std::uint32_t i = 0; i < n; ++i) {
        const std::uint32_t d = remaining - i;  // samples to the next speech, 1 or more
        if (d > m_bridge) continue;
        // The next speech's first period, continued backwards; attenuated with the distance
        // from it as the concealment is from the speech before.
        const std::int32_t back = m_next[(m_nextPitch - d % m_nextPitch) % m_nextPitch];
        std::int32_t gain = Envelope(d - 1) * 32768 / kGainKnots[0];
        if (gain > 32768) gain = 32768;
        const std::int64_t near = ((m_bridge - d + 1) * 256u) / (m_bridge + 1);
        const std::int64_t after = static_cast<std::int64_t>(m_nextLevel) * gain / 32768 + 1;
        const std::int64_t w = after * near * 256 / (after * near + before * (256 - near));
        out[i] = static_cast<std::int16_t>((out[i] * (256 - w) + (back * gain / 32768) * w) / 256);
    }
    // What is heard is what the history holds.
    if (n <= kHistory) std::memcpy(m_history + kHistory - n, out, n * sizeof *out);
}

void CConcealer::Merge(std::int16_t* samples, std::uint32_t n) {
    if (m_erased == 0) return;
    if (m_bridge > 0) {
        // Bridged into this speech already: it starts as it is.
        m_erased = 0;
        Played(samples, n);
        return;
    }
    // Fade over a quarter period, and 1 ms more for each 10 ms lost (at most 10 ms).
    std::uint32_t len = m_pitch / 4 + 8 * (m_erased / kTenMs);
    if (len > kTenMs) len = kTenMs;
    if (len > n) len = n;
    std::int16_t tail[kTenMs];
    Conceal(tail, len);
    for (std::uint32_t i = 0; i < len; ++i) {
        const std::int32_t w = static_cast<std::int32_t>(((i + 1) * 256u) / (len + 1));
        samples[i] = static_cast<std::int16_t>((samples[i] * w + tail[i] * (256 - w)) / 256);
    }
    m_erased = 0;
    // The concealed tail pushed by Conceal is replaced by what is really heard.
    Played(samples, n);
}

}  // namespace qv

#include "codecs/concealment.h"

#include <cstring>

#include "codecs/time_scale.h"

namespace qv {

namespace {
constexpr std::uint32_t kConcealMinPitch = 40;   // 5 ms
constexpr std::uint32_t kConcealMaxPitch = 120;  // 15 ms
constexpr std::uint32_t kTenMs = 80;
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
    // Cycles through the last m_periods periods of the history as it was at the loss.
    const std::uint32_t span = m_pitch * m_periods;
    const std::int16_t s = m_buffer[kHistory - span + m_phase % span];
    ++m_phase;
    return s;
}

void CConcealer::Conceal(std::int16_t* out, std::uint32_t n) {
    if (m_erased == 0) {
        std::memcpy(m_buffer, m_history, sizeof m_buffer);
        float corr = 0;
        // The pitch of the last 2 x 15 ms heard; a history too short to tell gives silence.
        m_pitch = m_filled >= 2 * kConcealMaxPitch
                      ? BestPeriod(m_buffer + kHistory - 2 * kConcealMaxPitch, kConcealMinPitch,
                                   kConcealMaxPitch, &corr)
                      : 0;
        m_periods = 1;
        m_phase = 0;
    }
    for (std::uint32_t i = 0; i < n; ++i, ++m_erased) {
        if (m_pitch == 0 || m_erased >= kConcealFadeSamples) {
            out[i] = 0;
            continue;
        }
        // One more period in the cycle at 10 and 20 ms, so a long loss does not buzz.
        if ((m_erased == kTenMs || m_erased == 2 * kTenMs) && m_periods < 3) {
            m_phase = m_phase % (m_pitch * m_periods) + m_pitch;  // continue into the new span
            ++m_periods;
        }
        std::int32_t s = Next();
        // Full level for 10 ms, then down linearly to nothing at 60 ms.
        if (m_erased >= kTenMs)
            s = s * static_cast<std::int32_t>(kConcealFadeSamples - m_erased) /
                static_cast<std::int32_t>(kConcealFadeSamples - kTenMs);
        out[i] = static_cast<std::int16_t>(s);
    }
    Push(out, n);
}

void CConcealer::Merge(std::int16_t* samples, std::uint32_t n) {
    if (m_erased == 0) return;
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

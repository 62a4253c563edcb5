#include "codecs/time_scale.h"

#include <cmath>
#include <cstring>

namespace qv {

namespace {

// A match this close makes a voiced period safe to take out or repeat.
constexpr float kVoicedCorrelation = 0.7f;
constexpr std::uint32_t kPauseLag = 80;  // 10 ms: the step by which pauses are scaled

std::uint32_t MeanAbs(const std::int16_t* x, std::uint32_t n) {
    if (n == 0) return 0;
    std::uint64_t sum = 0;
    for (std::uint32_t i = 0; i < n; ++i) sum += static_cast<std::uint32_t>(std::abs(x[i]));
    return static_cast<std::uint32_t>(sum / n);
}

// out[i] fades from a[i] to b[i] over `len` samples.
void CrossFade(const std::int16_t* a, const std::int16_t* b, std::uint32_t len, std::int16_t* out) {
    for (std::uint32_t i = 0; i < len; ++i) {
        const std::int32_t w = static_cast<std::int32_t>((i * 256u) / len);
        out[i] = static_cast<std::int16_t>((a[i] * (256 - w) + b[i] * w) / 256);
    }
}

// The period to scale by at `x` (`avail` samples from there), or 0 when this part must be left
// alone (unvoiced speech, or too short for two periods).
std::uint32_t ScalablePeriod(const std::int16_t* x, std::uint32_t avail, bool anyPart = false) {
    if (avail < 2 * kMinPitchLag) return 0;
    std::uint32_t maxLag = avail / 2 < kMaxPitchLag ? avail / 2 : kMaxPitchLag;
    if (MeanAbs(x, 2 * maxLag) < kPauseLevel) return kPauseLag <= maxLag ? kPauseLag : maxLag;
    float corr = 0;
    const std::uint32_t lag = BestPeriod(x, kMinPitchLag, maxLag, &corr);
    return corr >= kVoicedCorrelation || anyPart ? lag : 0;
}

}  // namespace

std::uint32_t BestPeriod(const std::int16_t* x, std::uint32_t minLag, std::uint32_t maxLag,
                         float* corr) {
    std::uint32_t best = minLag;
    double bestScore = -2.0;
    for (std::uint32_t lag = minLag; lag <= maxLag; ++lag) {
        double xy = 0, xx = 0, yy = 0;
        for (std::uint32_t i = 0; i < lag; ++i) {
            const double a = x[i], b = x[i + lag];
            xy += a * b;
            xx += a * a;
            yy += b * b;
        }
        const double score = (xx > 0 && yy > 0) ? xy / std::sqrt(xx * yy) : 0.0;
        // Ties go to the shorter lag, so a multiple of the period is never preferred.
        if (score > bestScore + 1e-6) {
            bestScore = score;
            best = lag;
        }
    }
    *corr = static_cast<float>(bestScore);
    return best;
}

std::uint32_t CompressSpeech(const std::int16_t* in, std::uint32_t n, std::int16_t* out,
                             std::uint32_t want, bool anyPart) {
    std::uint32_t i = 0, o = 0, removed = 0;
    while (i < n) {
        const std::uint32_t lag = removed < want ? ScalablePeriod(in + i, n - i, anyPart) : 0;
        if (lag == 0 || removed + lag > want + lag / 2) {
            // Nothing more to take out here: step on by a small piece and look again.
            const std::uint32_t step = removed < want ? (n - i < 40 ? n - i : 40) : n - i;
            std::memcpy(out + o, in + i, step * sizeof *in);
            i += step;
            o += step;
            continue;
        }
        // Two periods become one: the first fades into the second.
        CrossFade(in + i, in + i + lag, lag, out + o);
        i += 2 * lag;
        o += lag;
        removed += lag;
    }
    return o;
}

std::uint32_t ShortenSilence(const std::int16_t* in, std::uint32_t n, std::int16_t* out,
                             std::uint32_t want) {
    constexpr std::uint32_t kKeep = 80, kSeam = 16;
    if (n <= kKeep) {
        std::memcpy(out, in, n * sizeof *in);
        return n;
    }
    if (want > n - kKeep) want = n - kKeep;
    const std::uint32_t keep = n - want, head = keep / 2, tail = keep - head;
    std::memcpy(out, in, head * sizeof *in);
    std::memcpy(out + head, in + n - tail, tail * sizeof *in);
    if (want > 0 && head >= kSeam) {
        // The head's last samples fade into what comes before the tail.
        CrossFade(in + head - kSeam, in + n - tail - kSeam, kSeam, out + head - kSeam);
    }
    return keep;
}

std::uint32_t StretchSpeech(const std::int16_t* in, std::uint32_t n, std::int16_t* out,
                            std::uint32_t want) {
    std::uint32_t i = 0, o = 0, added = 0;
    while (i < n) {
        const std::uint32_t lag = added < want ? ScalablePeriod(in + i, n - i) : 0;
        if (lag == 0 || added + lag > want) {
            const std::uint32_t step = added < want ? (n - i < 40 ? n - i : 40) : n - i;
            std::memcpy(out + o, in + i, step * sizeof *in);
            i += step;
            o += step;
            continue;
        }
        // One period, then a second that fades from what follows back to the period's start,
        // then the original second period: one period more, with no seam.
        std::memcpy(out + o, in + i, lag * sizeof *in);
        CrossFade(in + i + lag, in + i, lag, out + o + lag);
        std::memcpy(out + o + 2 * lag, in + i + lag, lag * sizeof *in);
        i += 2 * lag;
        o += 3 * lag;
        added += lag;
    }
    return o;
}

}  // namespace qv

#include "codecs/agc.h"

#include <limits>

namespace qv {
namespace {

constexpr double kClipThreshold = 32000.0;
constexpr double kFullScale = 32767.0;
constexpr double kTargetFraction = 0.95;
constexpr std::int32_t kWindowSamples = 800;
constexpr std::uint32_t kQuietPeak = 800;
constexpr double kSlowFactor = 0.05;
constexpr double kFastFactor = 0.25;
constexpr std::int32_t kFastAfterQuietWindows = 40;  // more than this adapts with kFastFactor
constexpr std::int32_t kDecayAfterQuietWindows = 20;
constexpr double kDecay = 0.95;

// The gain that brings `peak` to 95 % of full scale.
inline double TargetGain(std::uint32_t peak) {
    return kFullScale / static_cast<double>(peak) * kTargetFraction;
}

// Truncation toward zero; callers keep |x * gain| within 32000 (see ProcessSample).
inline std::int16_t Scale(std::int16_t x, double gain) {
    return static_cast<std::int16_t>(static_cast<std::int32_t>(x * gain));
}

}  // namespace

std::int16_t CaptureAgc::ProcessSample(std::int16_t x) {
    const std::int32_t a = x < 0 ? -static_cast<std::int32_t>(x) : x;
    if (static_cast<std::uint32_t>(a) > peak) peak = static_cast<std::uint32_t>(a);
    ++windowSamples;

    // A sample that would come near full scale cuts the gain at once; the window goes on.
    // The output uses the exact gain, so |output| <= 0.95 * 32767 because peak >= |x|.
    if (a * static_cast<double>(gain) > kClipThreshold) {
        quietWindows = 0;
        const double g = TargetGain(peak);
        gain = static_cast<float>(g);
        return Scale(x, g);
    }

    if (windowSamples < kWindowSamples) return Scale(x, gain);

    // Window end. The new gain lies between the old gain and the target, or below the old one,
    // so the product stays within the clip threshold as well.
    if (peak > kQuietPeak) {
        const double factor = quietWindows <= kFastAfterQuietWindows ? kSlowFactor : kFastFactor;
        const double current = gain;
        gain = static_cast<float>((TargetGain(peak) - current) * factor + current);
        quietWindows = 0;
    } else {
        // Saturates rather than wrapping after years of silence.
        if (quietWindows < std::numeric_limits<std::int32_t>::max()) ++quietWindows;
        if (gain > 1.0f && quietWindows >= kDecayAfterQuietWindows) {
            gain = static_cast<float>(static_cast<double>(gain) * kDecay);
        }
    }
    windowSamples = 0;
    peak = 1;
    return Scale(x, gain);
}

void CaptureAgc::ProcessBlock(const std::int16_t* in, std::int16_t* out, std::int32_t count) {
    for (std::int32_t i = 0; i < count; ++i) out[i] = ProcessSample(in[i]);
}

}  // namespace qv

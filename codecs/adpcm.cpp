#include "codecs/adpcm.h"

#include <cmath>
#include <cstdlib>

namespace qv {
namespace {

constexpr std::int32_t kStepSizes[89] = {
    7,     8,     9,     10,    11,    12,    13,    14,    16,    17,    19,   21,    23,
    25,    28,    31,    34,    37,    41,    45,    50,    55,    60,    66,   73,    80,
    88,    97,    107,   118,   130,   143,   157,   173,   190,   209,   230,  253,   279,
    307,   337,   371,   408,   449,   494,   544,   598,   658,   724,   796,  876,   963,
    1060,  1166,  1282,  1411,  1552,  1707,  1878,  2066,  2272,  2499,  2749, 3024,  3327,
    3660,  4026,  4428,  4871,  5358,  5894,  6484,  7132,  7845,  8630,  9493, 10442, 11487,
    12635, 13899, 15289, 16818, 18500, 20350, 22385, 24623, 27086, 29794, 32767};

// The sign bit does not change the adjustment.
constexpr std::int32_t kIndexAdjust[16] = {-1, -1, -1, -1, 2, 4, 6, 8, -1, -1, -1, -1, 2, 4, 6, 8};

constexpr std::int32_t kMaxIndex = 88;
// Recovery after a loss: the leak's time constant in speech and in a pause (step index 0, where
// the voice has nothing to lose), and the samples at step index 0 that end it (both indices
// move the same way, only the clamp at 0 closes a gap between them, so after more than 88 such
// samples the encoder's is 0 too).
constexpr std::int32_t kLeakSamples = 512;
constexpr std::int32_t kQuietLeakSamples = 64;
constexpr std::uint16_t kQuietRunToEnd = 480;

inline std::int32_t ClampIndex(std::int32_t index) {
    return index < 0 ? 0 : (index > kMaxIndex ? kMaxIndex : index);
}

inline std::int32_t ClampSample(std::int32_t value) {
    return value < -32768 ? -32768 : (value > 32767 ? 32767 : value);
}

}  // namespace

void AdpcmEncode(const std::int16_t* in, std::uint8_t* out, std::int32_t count, AdpcmState* state) {
    if (count <= 0) return;
    std::int32_t predicted = state->predicted;
    // A state from outside the codec may hold any index: clamp it before it indexes the table.
    std::int32_t index = ClampIndex(state->stepIndex);
    std::int32_t step = kStepSizes[index];
    std::uint32_t pending = 0;
    for (std::int32_t i = 0; i < count; ++i) {
        std::int32_t diff = in[i] - predicted;
        const std::int32_t sign = diff < 0 ? 8 : 0;
        if (sign) diff = -diff;

        // The same reconstruction as the decoder, so both sides track one predicted value.
        std::int32_t code = 0;
        std::int32_t delta = step >> 3;
        if (diff >= step) {
            code = 4;
            diff -= step;
            delta += step;
        }
        step >>= 1;
        if (diff >= step) {
            code |= 2;
            diff -= step;
            delta += step;
        }
        step >>= 1;
        if (diff >= step) {
            code |= 1;
            delta += step;
        }
        predicted = ClampSample(sign ? predicted - delta : predicted + delta);
        code |= sign;

        index = ClampIndex(index + kIndexAdjust[code]);
        step = kStepSizes[index];

        if ((i & 1) == 0) {
            pending = static_cast<std::uint32_t>(code) << 4;
        } else {
            *out++ = static_cast<std::uint8_t>(pending | static_cast<std::uint32_t>(code));
        }
    }
    if (count & 1) *out = static_cast<std::uint8_t>(pending);  // last code, low nibble 0
    state->predicted = static_cast<std::int16_t>(predicted);
    state->stepIndex = static_cast<std::int8_t>(index);
}

void AdpcmDecode(const std::uint8_t* in, std::int16_t* out, std::int32_t count, AdpcmState* state) {
    if (count <= 0) return;
    std::int32_t predicted = state->predicted;
    std::int32_t index = ClampIndex(state->stepIndex);
    std::int32_t step = kStepSizes[index];
    for (std::int32_t i = 0; i < count; ++i) {
        const std::int32_t code = (i & 1) == 0 ? in[i >> 1] >> 4 : in[i >> 1] & 0x0F;
        const std::int32_t next = ClampIndex(index + kIndexAdjust[code]);

        std::int32_t delta = step >> 3;
        if (code & 4) delta += step;
        if (code & 2) delta += step >> 1;
        if (code & 1) delta += step >> 2;
        predicted = ClampSample((code & 8) ? predicted - delta : predicted + delta);

        index = next;
        step = kStepSizes[index];
        if (state->recovering) {
            // predicted / time constant a sample, the remainder carried so small values leak too.
            const std::int32_t timeConstant = index == 0 ? kQuietLeakSamples : kLeakSamples;
            state->leak += predicted;
            const std::int32_t take = state->leak / timeConstant;
            predicted -= take;
            state->leak -= take * timeConstant;
            state->quietRun = index == 0 ? static_cast<std::uint16_t>(state->quietRun + 1) : 0;
            if (state->quietRun >= kQuietRunToEnd) state->recovering = false;
        }
        out[i] = static_cast<std::int16_t>(predicted);
    }
    state->predicted = static_cast<std::int16_t>(predicted);
    state->stepIndex = static_cast<std::int8_t>(index);
}

void AdpcmLoseTrack(AdpcmState* state) {
    state->recovering = true;
    state->quietRun = 0;
    state->leak = 0;
}

void AdpcmResume(AdpcmState* state, const std::uint8_t* in, std::int32_t count,
                 std::int32_t level) {
    constexpr std::int32_t kLook = 160;
    if (count > kLook) count = kLook;
    if (count > 0) {
        std::int16_t trial[kLook];
        const double want = std::log(static_cast<double>(level) + 8);
        double bestMiss = 1e9;
        std::int32_t bestIndex = ClampIndex(state->stepIndex), bestMean = 0;
        for (std::int32_t index = 0; index <= kMaxIndex; ++index) {
            AdpcmState s;
            s.stepIndex = static_cast<std::int8_t>(index);
            AdpcmDecode(in, trial, count, &s);
            std::int64_t sum = 0;
            for (std::int32_t i = 0; i < count; ++i) sum += trial[i];
            const std::int32_t mean = static_cast<std::int32_t>(sum / count);
            std::int64_t dev = 0;
            for (std::int32_t i = 0; i < count; ++i) dev += std::abs(trial[i] - mean);
            const double miss = std::fabs(std::log(static_cast<double>(dev) / count + 8) - want);
            // Ties go to the index the decoder had.
            if (miss < bestMiss - 1e-9 ||
                (miss < bestMiss + 1e-9 &&
                 std::abs(index - state->stepIndex) < std::abs(bestIndex - state->stepIndex))) {
                bestMiss = miss;
                bestIndex = index;
                bestMean = mean;
            }
        }
        state->stepIndex = static_cast<std::int8_t>(bestIndex);
        state->predicted = static_cast<std::int16_t>(ClampSample(-bestMean));
    }
    AdpcmLoseTrack(state);
}

}  // namespace qv

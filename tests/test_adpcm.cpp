/*
 * Checks the ADPCM encoder and decoder against fixed byte runs, against the standard IMA tables,
 * and against each other. Codes are 4 bits wide, two to a byte with the earlier sample in the high
 * half, and an AdpcmState carries the predicted sample and step index from one call to the next.
 * The early tests pin exact outputs from a known state. Later ones cover saturation, empty counts
 * and step indexes outside the table. The last runs long signals through an encoder and a decoder
 * with separate states and requires those states to agree after each call.
 */
#include "codecs/adpcm.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <utility>
#include <vector>

namespace qv {
namespace {

// `predicted` and `stepIndex` are the state expected after the whole run, not after the first
// sample.
struct EncodeCase {
    const char* name;
    std::vector<std::int16_t> samples;
    std::vector<std::uint8_t> bytes;
    std::int16_t predicted;
    std::int8_t stepIndex;
};

// Traced for 1000, 1000, 1000: from 0 with step 7, code 7 adds 0 + 7 + 3 + 1 = 11 and moves the
// index to 8. Step 16 then adds 30, giving 41, and step 34 adds 63, giving 104 at index 24. The
// inputs are too far away to reach, so the code stays at its largest. The third code fills only a
// high half, hence the final 0x70.
TEST(Adpcm, EncodesTheKnownRunsFromTheInitialState) {
    const EncodeCase cases[] = {
        {"silence", {0, 0, 0, 0}, {0x00, 0x00}, 0, 0},
        {"odd count", {1000, 1000, 1000}, {0x77, 0x70}, 104, 24},
        {"positive full scale", {32767, 32767}, {0x77}, 41, 16},
        {"negative full scale", {-32768, -32768}, {0xFF}, -41, 16},
        {"ramp", {100, 200, 300, 400}, {0x77, 0x77}, 240, 32},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AdpcmState state;
        // One guard byte beyond the expected output shows whether the encoder writes too far.
        std::vector<std::uint8_t> out(c.bytes.size() + 1, 0xA5);
        AdpcmEncode(c.samples.data(), out.data(), static_cast<std::int32_t>(c.samples.size()),
                    &state);
        EXPECT_EQ(std::vector<std::uint8_t>(out.begin(), out.end() - 1), c.bytes);
        EXPECT_EQ(out.back(), 0xA5) << "wrote past (count + 1) / 2 bytes";
        EXPECT_EQ(state.predicted, c.predicted);
        EXPECT_EQ(state.stepIndex, c.stepIndex);
    }
}

// `count` is given apart from the bytes because an odd count leaves the low half of the last byte
// unused: 0x70 with count 1 yields the single sample 11.
struct DecodeCase {
    std::vector<std::uint8_t> bytes;
    std::int32_t count;
    std::vector<std::int16_t> samples;
    std::int16_t predicted;
    std::int8_t stepIndex;
};

TEST(Adpcm, DecodesTheKnownBytesFromTheInitialState) {
    const DecodeCase cases[] = {
        {{0x77, 0x77}, 4, {11, 41, 104, 240}, 240, 32},
        {{0x77}, 2, {11, 41}, 41, 16},
        {{0xFF}, 2, {-11, -41}, -41, 16},
        {{0x70}, 1, {11}, 11, 8},
        {{0x00, 0x00}, 4, {0, 0, 0, 0}, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message()
                     << "first byte " << int(c.bytes[0]) << ", count " << c.count);
        AdpcmState state;
        std::vector<std::int16_t> out(c.samples.size() + 1, 0x5A5A);
        AdpcmDecode(c.bytes.data(), out.data(), c.count, &state);
        EXPECT_EQ(std::vector<std::int16_t>(out.begin(), out.end() - 1), c.samples);
        EXPECT_EQ(out.back(), 0x5A5A) << "wrote past count samples";
        EXPECT_EQ(state.predicted, c.predicted);
        EXPECT_EQ(state.stepIndex, c.stepIndex);
    }
}

// The standard IMA ADPCM step sizes and index adjustments, written out here from the
// standard rather than taken from the coder.
constexpr std::int32_t kImaSteps[89] = {
    7,     8,     9,     10,    11,    12,    13,    14,    16,    17,    19,   21,    23,
    25,    28,    31,    34,    37,    41,    45,    50,    55,    60,    66,   73,    80,
    88,    97,    107,   118,   130,   143,   157,   173,   190,   209,   230,  253,   279,
    307,   337,   371,   408,   449,   494,   544,   598,   658,   724,   796,  876,   963,
    1060,  1166,  1282,  1411,  1552,  1707,  1878,  2066,  2272,  2499,  2749, 3024,  3327,
    3660,  4026,  4428,  4871,  5358,  5894,  6484,  7132,  7845,  8630,  9493, 10442, 11487,
    12635, 13899, 15289, 16818, 18500, 20350, 22385, 24623, 27086, 29794, 32767};
// Bit 3 of a code is the sign, so both halves of the table are alike. Codes with a magnitude below
// 4 shrink the step slowly, while larger ones grow it by up to eight places.
constexpr std::int32_t kImaIndexAdjust[16] = {-1, -1, -1, -1, 2, 4, 6, 8,
                                              -1, -1, -1, -1, 2, 4, 6, 8};

std::int32_t Clamp(std::int32_t v, std::int32_t lo, std::int32_t hi) {
    return v < lo ? lo : (v > hi ? hi : v);
}

// One code from the bottom of the range: code 4 alone adds step + step / 8, which names the
// step exactly (from -32768 nothing is clamped, so even the last step's low bit shows).
TEST(Adpcm, EveryStepSizeIsTheStandardOne) {
    for (std::int8_t index = 0; index <= 88; ++index) {
        SCOPED_TRACE(static_cast<int>(index));
        const std::int32_t step = kImaSteps[index];
        const std::uint8_t byte = 0x40;
        std::int16_t out = 0;
        AdpcmState state{-32768, index};
        // At index 0 the result is -32768 + 7 + 0 = -32761. At index 88 it is -32768 + 32767 +
        // 4095 = 4094, still inside the 16-bit range.
        AdpcmDecode(&byte, &out, 1, &state);
        EXPECT_EQ(-32768 + step + (step >> 3), out);
        EXPECT_EQ(Clamp(index + 2, 0, 88), state.stepIndex);

        // The encoder takes the same step: a sample exactly one step up gives code 4.
        const std::int16_t sample = static_cast<std::int16_t>(-32768 + step);
        std::uint8_t code = 0xFF;
        AdpcmState encoder{-32768, index};
        AdpcmEncode(&sample, &code, 1, &encoder);
        // The buffer began as 0xFF, so this also shows that the unused low half is written as
        // zero.
        EXPECT_EQ(0x40, code);
        EXPECT_EQ(out, encoder.predicted);
    }
}

TEST(Adpcm, EveryCodeMovesTheIndexByItsStandardAdjustment) {
    for (std::uint8_t code = 0; code < 16; ++code) {
        // Index 0 exercises the lower clamp (code 0 would give -1), 86 the upper one (code 7 would
        // give 94), and 40 shows the plain adjustment.
        for (std::int8_t index : {std::int8_t{0}, std::int8_t{40}, std::int8_t{86}}) {
            SCOPED_TRACE(::testing::Message() << "code " << int(code) << " index " << int(index));
            const std::uint8_t byte = static_cast<std::uint8_t>(code << 4);
            std::int16_t out = 0;
            AdpcmState state{0, index};
            AdpcmDecode(&byte, &out, 1, &state);
            EXPECT_EQ(Clamp(index + kImaIndexAdjust[code], 0, 88), state.stepIndex);
        }
    }
}

// Each code 7 adds 8 to the index, so it reaches 88 after 11 codes. The predicted value must then
// stop at the 16-bit limit instead of wrapping round.
TEST(Adpcm, ALongRunOfLargestCodesSaturatesAndHolds) {
    const std::vector<std::uint8_t> bytes(200, 0x77);
    std::vector<std::int16_t> out(400);
    AdpcmState state;
    AdpcmDecode(bytes.data(), out.data(), 400, &state);
    EXPECT_EQ(state.predicted, 32767);
    EXPECT_EQ(state.stepIndex, 88);
    for (int i = 300; i < 400; ++i) ASSERT_EQ(out[i], 32767) << i;

    // And stays there across further calls.
    AdpcmDecode(bytes.data(), out.data(), 400, &state);
    EXPECT_EQ(state.predicted, 32767);
    EXPECT_EQ(state.stepIndex, 88);

    // This continues from the saturated positive state. At step 32767 one code 15 subtracts 61436,
    // so the value goes from 32767 to -28669 and the next code clamps it at -32768.
    const std::vector<std::uint8_t> negative(200, 0xFF);
    AdpcmDecode(negative.data(), out.data(), 400, &state);
    EXPECT_EQ(state.predicted, -32768);
    EXPECT_EQ(state.stepIndex, 88);
}

TEST(Adpcm, ANonPositiveCountTouchesNothing) {
    const std::int16_t samples[2] = {1000, -1000};
    const std::uint8_t bytes[2] = {0x77, 0x77};
    for (std::int32_t count : {0, -1, -480}) {
        SCOPED_TRACE(count);
        AdpcmState state;
        // Values other than the initial ones, so a call that reset the state would be noticed as
        // well as one that advanced it.
        state.predicted = 1234;
        state.stepIndex = 40;
        std::uint8_t codes[2] = {0xA5, 0xA5};
        AdpcmEncode(samples, codes, count, &state);
        EXPECT_EQ(codes[0], 0xA5);
        EXPECT_EQ(state.predicted, 1234);
        EXPECT_EQ(state.stepIndex, 40);

        std::int16_t pcm[2] = {0x5A5A, 0x5A5A};
        AdpcmDecode(bytes, pcm, count, &state);
        EXPECT_EQ(pcm[0], 0x5A5A);
        EXPECT_EQ(state.predicted, 1234);
        EXPECT_EQ(state.stepIndex, 40);
    }
}

// A state that did not come from the codec (a caller's record, memory gone bad) may hold any
// step index; the codec works as if it held the nearest index in range.
TEST(Adpcm, AnIndexOutOfRangeIsTakenAsTheNearestInRange) {
    const std::int16_t samples[4] = {3000, -12000, 50, 32767};
    // The codes are 7, 15, 1 and 9: large and small magnitudes, each with both signs.
    const std::uint8_t bytes[2] = {0x7F, 0x19};
    for (const auto& [given, clamped] :
         {std::pair<int, int>{-128, 0}, {-1, 0}, {89, 88}, {127, 88}}) {
        SCOPED_TRACE(given);
        AdpcmState in{500, static_cast<std::int8_t>(given)};
        AdpcmState ref{500, static_cast<std::int8_t>(clamped)};
        std::uint8_t codes[2], refCodes[2];
        AdpcmEncode(samples, codes, 4, &in);
        AdpcmEncode(samples, refCodes, 4, &ref);
        EXPECT_EQ(std::vector<std::uint8_t>(codes, codes + 2),
                  std::vector<std::uint8_t>(refCodes, refCodes + 2));
        EXPECT_EQ(in.predicted, ref.predicted);
        EXPECT_EQ(in.stepIndex, ref.stepIndex);

        in = {500, static_cast<std::int8_t>(given)};
        // Both states are set again because the encoder calls above have moved them on.
        ref = {500, static_cast<std::int8_t>(clamped)};
        std::int16_t pcm[4], refPcm[4];
        AdpcmDecode(bytes, pcm, 4, &in);
        AdpcmDecode(bytes, refPcm, 4, &ref);
        EXPECT_EQ(std::vector<std::int16_t>(pcm, pcm + 4),
                  std::vector<std::int16_t>(refPcm, refPcm + 4));
        EXPECT_EQ(in.predicted, ref.predicted);
        EXPECT_GE(in.stepIndex, 0);
        EXPECT_LE(in.stepIndex, 88);
    }
}

// Jumps across the full 16-bit range, which the predictor cannot follow, so the states are
// compared under large errors and clamping.
std::vector<std::int16_t> NoiseSignal(std::mt19937& rng, std::size_t n) {
    std::uniform_int_distribution<int> any(-32768, 32767);
    std::vector<std::int16_t> s(n);
    for (auto& x : s) x = static_cast<std::int16_t>(any(rng));
    return s;
}

std::vector<std::int16_t> SpeechLikeSignal(std::mt19937& rng, std::size_t n) {
    // Sum of two tones under a slowly wandering envelope, with a little noise.
    std::normal_distribution<double> noise(0.0, 200.0);
    std::vector<std::int16_t> s(n);
    for (std::size_t i = 0; i < n; ++i) {
        const double t = static_cast<double>(i) / 8000.0;
        const double envelope = 0.5 + 0.5 * std::sin(2 * M_PI * 1.3 * t);
        const double v = envelope * (9000 * std::sin(2 * M_PI * 440 * t) +
                                     4000 * std::sin(2 * M_PI * 1250 * t)) +
                         noise(rng);
        // The noise has no bound, so the value is limited before the narrowing cast.
        s[i] = static_cast<std::int16_t>(std::lround(std::fmax(-32768.0, std::fmin(32767.0, v))));
    }
    return s;
}

// Sender and receiver carry their states from call to call; with the same call lengths
// (odd ones included, whose last byte holds a single code) they must stay in step exactly.
TEST(Adpcm, EncoderAndDecoderTrackTheSameStateOverLongSignals) {
    // The seed is fixed so that a failure repeats. Both signals draw from this one generator in
    // list order, so changing the first also changes the noise in the second.
    std::mt19937 rng(20240611);
    const std::vector<std::vector<std::int16_t>> signals = {
        NoiseSignal(rng, 48000),
        SpeechLikeSignal(rng, 48000),
    };
    // The lengths add up to 1006 and repeat. After 47 rounds 718 samples remain, so the last call
    // is cut from 480 to 195.
    const std::int32_t lengths[] = {480, 1, 7, 2, 33, 480, 3};
    for (std::size_t s = 0; s < signals.size(); ++s) {
        SCOPED_TRACE(s);
        const auto& in = signals[s];
        AdpcmState sender;
        AdpcmState receiver;
        std::vector<std::int16_t> decoded;
        std::size_t pos = 0;
        for (std::size_t k = 0; pos < in.size(); ++k) {
            const std::int32_t n = std::min<std::int32_t>(
                lengths[k % std::size(lengths)], static_cast<std::int32_t>(in.size() - pos));
            std::vector<std::uint8_t> bytes((n + 1) / 2);
            std::vector<std::int16_t> out(n);
            AdpcmEncode(in.data() + pos, bytes.data(), n, &sender);
            AdpcmDecode(bytes.data(), out.data(), n, &receiver);
            // The decoder sees nothing but the bytes, so equal states show that the encoder
            // predicts from the decoded value rather than the true sample. ASSERT stops at the
            // first difference, since later samples would build on it.
            ASSERT_EQ(receiver.predicted, sender.predicted) << "after sample " << pos + n;
            ASSERT_EQ(receiver.stepIndex, sender.stepIndex) << "after sample " << pos + n;
            ASSERT_GE(sender.stepIndex, 0);
            ASSERT_LE(sender.stepIndex, 88);
            ASSERT_EQ(out.back(), receiver.predicted);
            decoded.insert(decoded.end(), out.begin(), out.end());
            pos += n;
        }
        // Only the speech-like signal is measured, as noise is not predictable. The first 800
        // samples, 0.1 s at 8000 per second, are left out while the step adapts. More than 20 dB
        // means the signal's energy is over 100 times the error's.
        if (s == 1) {
            // The coder follows a band-limited signal closely once the step has adapted.
            double signal = 0, error = 0;
            for (std::size_t i = 800; i < in.size(); ++i) {
                signal += double(in[i]) * in[i];
                error += (double(in[i]) - decoded[i]) * (double(in[i]) - decoded[i]);
            }
            EXPECT_GT(10 * std::log10(signal / error), 20.0);
        }
    }
}

}  // namespace
}  // namespace qv

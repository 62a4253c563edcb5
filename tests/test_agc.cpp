/*
 * Pins down how CaptureAgc turns input into levelled 16-bit output and how its four fields move.
 * The tests feed square waves, silence and random bursts through ProcessSample or ProcessBlock,
 * then read peak, windowSamples, gain and quietWindows directly. Two mechanisms share that state:
 * a cut that acts at once when a scaled sample exceeds 32000, and a slower adjustment made when a
 * window closes. An object carries its state from call to call, so the order in which windows are
 * fed is part of a scenario.
 */
#include "codecs/agc.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <random>
#include <vector>

namespace qv {
namespace {

// Samples to a window: feeding a fresh CaptureAgc a whole multiple leaves windowSamples at 0,
// unless a closing sample is cut.
constexpr int kWindow = 800;

// A square wave of the given amplitude, eight samples up, eight down.
std::vector<std::int16_t> Square(int amplitude, int samples) {
    std::vector<std::int16_t> s(samples);
    for (int i = 0; i < samples; ++i) {
        s[i] = static_cast<std::int16_t>((i / 8) % 2 == 0 ? amplitude : -amplitude);
    }
    return s;
}

std::vector<std::int16_t> Level(CaptureAgc& agc, const std::vector<std::int16_t>& in) {
    std::vector<std::int16_t> out(in.size());
    agc.ProcessBlock(in.data(), out.data(), static_cast<std::int32_t>(in.size()));
    return out;
}

// Widens to int before abs, so -32768 gives 32768; an empty vector gives 0.
int MaxMagnitude(const std::vector<std::int16_t>& s) {
    int m = 0;
    for (auto x : s) m = std::max(m, std::abs(int(x)));
    return m;
}

TEST(CaptureAgc, StartsInItsInitialState) {
    CaptureAgc agc;
    EXPECT_EQ(agc.peak, 1u);
    EXPECT_EQ(agc.windowSamples, 0);
    EXPECT_EQ(agc.gain, 1.0f);
    EXPECT_EQ(agc.quietWindows, 0);
}

struct FirstSampleCase {
    std::int16_t in;
    std::int16_t out;
    float gain;
    std::uint32_t peak;
};

TEST(CaptureAgc, FirstSampleFromAFreshState) {
    // A cut sets gain to 32767 / peak x 0.95 and applies it to the same sample: 32768 x 0.949971 =
    // 31128.65, stored as -31128 because the conversion truncates toward zero. Peak must hold
    // 32768, one more than int16_t can. A zero sample leaves peak at its starting 1.
    const FirstSampleCase cases[] = {
        {32767, 31128, 0.95f, 32767},
        {-32768, -31128, static_cast<float>(32767.0 / 32768.0 * 0.95), 32768},
        {32000, 32000, 1.0f, 32000},  // 32000 x 1.0 is not above the threshold
        {-32000, -32000, 1.0f, 32000},
        {0, 0, 1.0f, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        CaptureAgc agc;
        EXPECT_EQ(agc.ProcessSample(c.in), c.out);
        EXPECT_EQ(agc.gain, c.gain);
        EXPECT_EQ(agc.peak, c.peak);
        EXPECT_EQ(agc.windowSamples, 1);
        EXPECT_EQ(agc.quietWindows, 0);
    }
    CaptureAgc agc;
    agc.ProcessSample(-32768);
    EXPECT_NEAR(agc.gain, 0.949971, 1e-6);
}

TEST(CaptureAgc, ASampleJustAboveTheThresholdIsCut) {
    CaptureAgc agc;
    EXPECT_EQ(agc.ProcessSample(32000), 32000);
    // 32767 / 32001 x 0.95 is about 0.97274, and 32001 times that is again 31128.65: a cut lands
    // on 31128 however far the sample was over.
    EXPECT_EQ(agc.ProcessSample(32001), 31128);
    EXPECT_EQ(agc.gain, static_cast<float>(32767.0 / 32001.0 * 0.95));
    EXPECT_EQ(agc.peak, 32001u);
    EXPECT_EQ(agc.windowSamples, 2);
}

TEST(CaptureAgc, SilencePassesUnchangedAndCountsQuietWindows) {
    CaptureAgc agc;
    const std::vector<std::int16_t> window(kWindow, 0);
    for (int k = 1; k <= 10; ++k) {
        const auto out = Level(agc, window);
        EXPECT_EQ(MaxMagnitude(out), 0);
        EXPECT_EQ(agc.quietWindows, k);
        EXPECT_EQ(agc.gain, 1.0f);
        EXPECT_EQ(agc.peak, 1u);
        EXPECT_EQ(agc.windowSamples, 0);
    }
}

TEST(CaptureAgc, ALoudSignalIsDrawnTowardNinetyFivePercentOfFullScale) {
    CaptureAgc agc;
    const auto window = Square(1000, kWindow);

    auto out = Level(agc, window);
    // The last sample is left out because it closes the window and already carries the new gain,
    // about 2506 in magnitude.
    EXPECT_EQ(MaxMagnitude(std::vector<std::int16_t>(out.begin(), out.end() - 1)), 1000);
    EXPECT_NEAR(agc.gain, 2.5064, 1e-4);  // 1 + 0.05 x (31.12865 - 1)
    out = Level(agc, window);
    EXPECT_NEAR(agc.gain, 3.9375, 1e-4);

    int largest = 0;
    float previous = agc.gain;
    // Each loud window closes 5% of the distance to the target, so after 302 windows the remaining
    // 30.13 x 0.95^302 is far below the tolerance. At the target 1000 becomes 31128, under 32000,
    // so the cut does not interfere.
    for (int k = 0; k < 300; ++k) {
        out = Level(agc, window);
        largest = std::max(largest, MaxMagnitude(out));
        EXPECT_GE(agc.gain, previous);
        previous = agc.gain;
    }
    EXPECT_LE(largest, 31128);
    EXPECT_GE(MaxMagnitude(out), 31120);
    EXPECT_NEAR(agc.gain, 31.12865, 1e-3);
}

TEST(CaptureAgc, AWindowPeakingAt800IsQuietAnd801IsLoud) {
    CaptureAgc agc;
    Level(agc, Square(800, kWindow));
    EXPECT_EQ(agc.quietWindows, 1);
    EXPECT_EQ(agc.gain, 1.0f);

    // The target here is 32767 / 801 x 0.95 = 38.862, so one 5% step gives about 2.893.
    Level(agc, Square(801, kWindow));
    EXPECT_EQ(agc.quietWindows, 0);
    EXPECT_NEAR(agc.gain, 1 + 0.05 * (32767.0 / 801 * 0.95 - 1), 1e-5);
}

TEST(CaptureAgc, AnAmplifyingGainDecaysAfterTwentyQuietWindows) {
    CaptureAgc agc;
    Level(agc, Square(1000, kWindow));
    const float loud = agc.gain;
    ASSERT_NEAR(loud, 2.5064, 1e-4);

    const auto quiet = Square(100, kWindow);
    float expected = loud;
    bool reachedOne = false;
    for (int k = 1; k <= 60; ++k) {
        SCOPED_TRACE(k);
        const float before = agc.gain;
        const auto out = Level(agc, quiet);
        // Within the window the gain is the one it found; the last sample already has the new one.
        EXPECT_EQ(out[0], static_cast<std::int16_t>(100 * double(before)));
        // Repeats the decay in the same arithmetic, a double product stored as float, so that the
        // gains can be compared exactly. Decay starts with the 20th quiet window and needs 18
        // steps from 2.5064: window 37 brings it to about 0.9956, where it stays.
        if (k >= 20 && expected > 1.0f) expected = static_cast<float>(double(expected) * 0.95);
        EXPECT_EQ(agc.gain, expected);
        EXPECT_EQ(agc.quietWindows, k);
        if (k < 20) {
            EXPECT_EQ(agc.gain, loud);
        }
        if (agc.gain <= 1.0f) reachedOne = true;
    }
    EXPECT_TRUE(reachedOne);
    EXPECT_GT(agc.gain, 0.95f);  // stopped at the first value at or below 1.0
}

TEST(CaptureAgc, TheFirstLoudWindowAfterLongQuietAdaptsFaster) {
    struct Case {
        int quietWindows;
        double gain;
    };
    const Case cases[] = {
        {0, 2.50643},  // 1 + 0.05 x (31.12865 - 1)
        {40, 2.50643},
        {41, 8.53216},  // 1 + 0.25 x (31.12865 - 1)
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.quietWindows);
        CaptureAgc agc;
        // For the case of 0 quiet windows this is an empty block, which leaves the state as
        // constructed.
        Level(agc, std::vector<std::int16_t>(kWindow * c.quietWindows, 0));
        ASSERT_EQ(agc.quietWindows, c.quietWindows);
        Level(agc, Square(1000, kWindow));
        EXPECT_NEAR(agc.gain, c.gain, 1e-4);
        EXPECT_EQ(agc.quietWindows, 0);
    }
}

TEST(CaptureAgc, AClipCutDoesNotEndTheWindow) {
    CaptureAgc agc;
    for (int i = 0; i < 30 * kWindow; ++i) agc.ProcessSample(0);
    ASSERT_EQ(agc.quietWindows, 30);

    // One sample short of a full window, at a level that would count as quiet without the loud
    // sample that follows.
    Level(agc, std::vector<std::int16_t>(kWindow - 1, 100));
    EXPECT_EQ(agc.ProcessSample(32767), 31128);  // the window's 800th sample, cut
    EXPECT_EQ(agc.quietWindows, 0);
    EXPECT_EQ(agc.windowSamples, kWindow);
    EXPECT_EQ(agc.peak, 32767u);

    // The next sample ends the window, loud, with the cut gain as its target.
    const std::int16_t out = agc.ProcessSample(1000);
    EXPECT_EQ(agc.windowSamples, 0);
    EXPECT_EQ(agc.peak, 1u);
    // The target, 32767 / 32767 x 0.95, equals the gain the cut already set, so the adaptation
    // step moves nothing.
    EXPECT_NEAR(agc.gain, 0.95, 1e-6);
    EXPECT_EQ(out, static_cast<std::int16_t>(1000 * double(agc.gain)));
}

TEST(CaptureAgc, ANonPositiveCountLeavesEverythingAlone) {
    CaptureAgc agc;
    // 1234 samples close one window and leave 434 in the next, so peak, windowSamples and gain all
    // differ from their initial values and a reset would show.
    Level(agc, Square(1000, 1234));
    const CaptureAgc before = agc;
    std::int16_t in[2] = {30000, -30000};
    std::int16_t out[2] = {0x5A5A, 0x5A5A};
    for (std::int32_t count : {0, -1}) {
        agc.ProcessBlock(in, out, count);
        EXPECT_EQ(out[0], 0x5A5A);
        EXPECT_EQ(agc.peak, before.peak);
        EXPECT_EQ(agc.windowSamples, before.windowSamples);
        EXPECT_EQ(agc.gain, before.gain);
        EXPECT_EQ(agc.quietWindows, before.quietWindows);
    }
}

TEST(CaptureAgc, ABlockMayBeProcessedInPlace) {
    // The extra 17 samples end the block inside a window, so the comparison covers three window
    // ends and an unfinished window.
    const auto signal = Square(3000, 3 * kWindow + 17);
    CaptureAgc bySample;
    std::vector<std::int16_t> expected;
    for (auto x : signal) expected.push_back(bySample.ProcessSample(x));

    CaptureAgc inPlace;
    std::vector<std::int16_t> buffer = signal;
    inPlace.ProcessBlock(buffer.data(), buffer.data(), static_cast<std::int32_t>(buffer.size()));
    EXPECT_EQ(buffer, expected);
}

// Bursts of random loudness and length, quiet stretches between: the output never leaves the
// clip threshold and never changes sign, so nothing wraps in the 16-bit store.
TEST(CaptureAgc, OutputStaysWithinTheThresholdOnArbitraryInput) {
    std::mt19937 rng(77);
    std::uniform_int_distribution<int> amplitude(0, 32767);
    std::uniform_int_distribution<int> length(1, 5 * kWindow);
    std::uniform_int_distribution<int> quietLength(0, 60 * kWindow);
    CaptureAgc agc;
    for (int burst = 0; burst < 200; ++burst) {
        // Every third burst stays at 0 to 800, the quiet side of the loudness limit; the others
        // may reach full scale.
        const int a = burst % 3 == 0 ? amplitude(rng) % 801 : amplitude(rng);
        // The lower bound takes in -32768 when a is 32767; otherwise the range is symmetric.
        std::uniform_int_distribution<int> sample(-a - (a == 32767), a);
        std::vector<std::int16_t> in(length(rng));
        for (auto& x : in) x = static_cast<std::int16_t>(sample(rng));
        // Every fifth burst gets up to 60 windows of silence, enough to pass both the 20-window
        // decay and the 40-window limit for faster adaptation.
        in.resize(in.size() + (burst % 5 == 0 ? quietLength(rng) : 0), 0);
        const auto out = Level(agc, in);
        for (std::size_t i = 0; i < in.size(); ++i) {
            ASSERT_LE(std::abs(int(out[i])), 32000) << "burst " << burst << " sample " << i;
            // Zero is accepted for either sign, since a small sample scaled by a gain below 1
            // truncates to 0.
            ASSERT_TRUE(out[i] == 0 || (out[i] < 0) == (in[i] < 0))
                << "burst " << burst << " sample " << i;
        }
        ASSERT_GE(agc.peak, 1u);
    }
}

}  // namespace
}  // namespace qv

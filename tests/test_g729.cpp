// G.729 Annex A adapter: frame packing, the codec channels and a speech round trip.
#include "codecs/g729.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace qv {
namespace {

using Params = std::array<std::int32_t, kG729ParamCount>;
using Frame = std::array<std::uint8_t, kG729FrameBytes>;

// Widths in transmission order; they add up to 80 bits, the ten bytes of a frame.
constexpr int kParamBits[kG729ParamCount] = {8, 10, 8, 1, 13, 4, 7, 5, 13, 4, 7};
constexpr int kP1 = 2;  // index of the first subframe's pitch delay
constexpr int kP0 = 3;  // index of its parity bit

Frame Pack(const Params& p) {
    Frame out{};
    G729PackFrame(p.data(), out.data());
    return out;
}

Params Unpack(const Frame& f) {
    Params p{};
    G729UnpackFrame(f.data(), p.data());
    return p;
}

// The standard's pitch parity: over the six most significant bits of the 8-bit P1.
std::int32_t PitchParity(std::int32_t p1) {
    // The sum starts at 1, so P0 makes the number of ones among these six bits and itself odd: a
    // P1 of 0 needs parity 1. The two lowest bits of P1 are not covered.
    int sum = 1;
    for (int b = 2; b <= 7; ++b) sum += (p1 >> b) & 1;
    return sum & 1;
}

// ---------------------------------------------------------------------------------------
// Packing

struct PackCase {
    const char* name;
    Params params;
    Frame bytes;
};

// Fields are laid end to end, most significant bit first. In the mixed case the ten ones of 0x3FF
// fill byte 1 and the top two bits of byte 2; the leading six bits of 0x12, 000100, complete that
// byte as 0xC4. Setting just the top bit of each field, as msb_only does, shows where each one
// begins. Parity is plain data here: a P1 of 0x12 would call for 0, and the case carries 1.
const PackCase kPackCases[] = {
    {"mixed",
     {0xA5, 0x3FF, 0x12, 1, 0x1ABC, 0x9, 0x55, 0x1F, 0x123, 0x6, 0x7F},
     {0xA5, 0xFF, 0xC4, 0xBA, 0xBC, 0x9A, 0xBF, 0x09, 0x1B, 0x7F}},
    {"msb_only",
     {0x80, 0x200, 0x80, 1, 0x1000, 0x8, 0x40, 0x10, 0x1000, 0x8, 0x40},
     {0x80, 0x80, 0x20, 0x30, 0x00, 0x88, 0x10, 0x80, 0x04, 0x40}},
    {"counting_bytes",
     {0, 4, 8, 0, 772, 0, 40, 6, 225, 0, 9},
     {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09}},
    {"zeros", {}, {}},
};

TEST(G729Pack, KnownFramesBothWays) {
    for (const PackCase& c : kPackCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Pack(c.params), c.bytes);
        EXPECT_EQ(Unpack(c.bytes), c.params);
    }
}

TEST(G729Pack, OnlyEachParameterWidthIsPacked) {
    // Bits above a parameter's width must not spill into its neighbours.
    for (const PackCase& c : kPackCases) {
        SCOPED_TRACE(c.name);
        Params dirty = c.params;
        // For a width of 8, 0xA5 becomes 0xFFFFFFA5, which must still pack as 0xA5.
        for (int i = 0; i < kG729ParamCount; ++i)
            dirty[i] |= static_cast<std::int32_t>(0xFFFFFFFFu << kParamBits[i]);
        EXPECT_EQ(Pack(dirty), c.bytes);
    }
}

TEST(G729Pack, RandomRoundTrips) {
    // The fixed seed gives the same sequence on each run, so a failure can be repeated.
    std::mt19937 rng(729);
    for (int n = 0; n < 2000; ++n) {
        Params p{};
        for (int i = 0; i < kG729ParamCount; ++i)
            p[i] = static_cast<std::int32_t>(rng() & ((1u << kParamBits[i]) - 1u));
        ASSERT_EQ(Unpack(Pack(p)), p);

        Frame f{};
        for (auto& b : f) b = static_cast<std::uint8_t>(rng());
        // The first direction shows that no two fields overlap; this one, from random bytes, shows
        // that all 80 bits of a frame belong to some field.
        ASSERT_EQ(Pack(Unpack(f)), f);
    }
}

TEST(G729Pack, NothingCarriesOverBetweenFrames) {
    const Params& mixed = kPackCases[0].params;
    const Frame first = Pack(mixed);
    Params ones{};
    for (int i = 0; i < kG729ParamCount; ++i) ones[i] = (1 << kParamBits[i]) - 1;
    // A frame of all ones between two packings of the same values would expose bits kept from one
    // call to the next.
    const Frame allOnes = Pack(ones);
    Frame ff;
    ff.fill(0xFF);
    EXPECT_EQ(allOnes, ff);
    EXPECT_EQ(Pack(mixed), first);
    EXPECT_EQ(Pack(Params{}), Frame{});

    const Params back = Unpack(first);
    Unpack(allOnes);
    EXPECT_EQ(Unpack(first), back);
}

// ---------------------------------------------------------------------------------------
// Test signals

// Voiced, speech-like: harmonics of a gliding pitch shaped by three formants, with a
// syllable-rate envelope.
std::vector<std::int16_t> SyntheticVoice(int samples) {
    std::vector<std::int16_t> out(samples);
    const double fs = 8000.0;
    const double formants[3][2] = {{700, 130}, {1220, 170}, {2600, 250}};  // centre, bandwidth
    double phase = 0.0;
    for (int n = 0; n < samples; ++n) {
        const double t = n / fs;
        const double f0 = 140.0 + 50.0 * std::sin(2 * std::numbers::pi * 0.7 * t);  // pitch glide
        // The phase is accumulated because f0 changes with time; computing it as f0 * t would not
        // follow the glide. Harmonics take whole multiples of this one phase and so stay locked
        // together.
        phase += 2 * std::numbers::pi * f0 / fs;
        double v = 0.0;
        // Stops below 4000 Hz, half the sampling rate, so that no harmonic folds back. At 140 Hz
        // this gives 25 harmonics, the last at 3500 Hz.
        for (int h = 1; h * f0 < 3600.0; ++h) {
            const double f = h * f0;
            double gain = 0.0;
            // Each formant adds 1 at its centre and one half at a distance of one bandwidth.
            for (const auto& fm : formants)
                gain += 1.0 / (1.0 + std::pow((f - fm[0]) / fm[1], 2.0));
            v += gain / std::sqrt(h) * std::sin(h * phase);
        }
        // Swings between 0.1 and 1.0 three times a second, so the voice fades but does not stop.
        const double envelope = 0.55 + 0.45 * std::sin(2 * std::numbers::pi * 3.0 * t);
        out[n] = static_cast<std::int16_t>(std::lround(4000.0 * envelope * v));
    }
    return out;
}

// A spoken sentence from espeak-ng at 8 kHz, or empty when the tools are missing.
std::vector<std::int16_t> SpokenSentence() {
    if (std::system("command -v espeak-ng >/dev/null 2>&1 && command -v sox >/dev/null 2>&1") != 0)
        return {};
    char dirTemplate[] = "/tmp/qv_g729_XXXXXX";
    // mkdtemp rewrites the XXXXXX in place and returns a pointer to the same array, so the
    // template has to be writable and must outlive dir.
    const char* dir = mkdtemp(dirTemplate);
    if (dir == nullptr) return {};
    const std::string wav = std::string(dir) + "/speech.wav";
    const std::string raw = std::string(dir) + "/speech.raw";
    const std::string cmd =
        "espeak-ng -v en -s 140 -w " + wav +
        " 'The quick brown fox jumps over the lazy dog, and then it runs away home.'"
        " >/dev/null 2>&1 && sox " +
        wav + " -t raw -r 8000 -c 1 -b 16 -e signed-integer " + raw + " >/dev/null 2>&1";
    std::vector<std::int16_t> samples;
    // A failed command leaves samples empty, and the directory is removed on that path too. The
    // raw file has no header, so it can be read straight into 16-bit samples.
    if (std::system(cmd.c_str()) == 0) {
        std::ifstream in(raw, std::ios::binary);
        std::int16_t s;
        while (in.read(reinterpret_cast<char*>(&s), sizeof s)) samples.push_back(s);
    }
    std::filesystem::remove_all(dir);
    return samples;
}

// Cuts the signal into whole frames and drops a shorter tail. It does not reset the encoder, so
// state runs on from one call to the next; a caller that wants a repeatable result calls
// G729EncoderInit first.
std::vector<std::uint8_t> EncodeAll(const std::vector<std::int16_t>& pcm) {
    const int frames = static_cast<int>(pcm.size()) / kG729FrameSamples;
    std::vector<std::uint8_t> bits(frames * kG729FrameBytes);
    for (int k = 0; k < frames; ++k)
        G729EncodeFrame(&pcm[k * kG729FrameSamples], &bits[k * kG729FrameBytes]);
    return bits;
}

// Carries decoder state between calls in the same way. The final 0 marks each frame as received;
// the erasure test passes 1.
std::vector<std::int16_t> DecodeAll(const std::vector<std::uint8_t>& bits) {
    const int frames = static_cast<int>(bits.size()) / kG729FrameBytes;
    std::vector<std::int16_t> pcm(frames * kG729FrameSamples);
    for (int k = 0; k < frames; ++k)
        G729DecodeFrame(&bits[k * kG729FrameBytes], &pcm[k * kG729FrameSamples], 0);
    return pcm;
}

// Best normalised cross-correlation of y against x delayed by 0..maxLag samples,
// skipping the first `skip` samples of x (the codec's start-up).
double BestCorrelation(const std::vector<std::int16_t>& x, const std::vector<std::int16_t>& y,
                       int maxLag, int skip, int* bestLag) {
    double best = -1.0;
    for (int lag = 0; lag <= maxLag; ++lag) {
        double xy = 0, xx = 0, yy = 0;
        for (std::size_t n = skip; n + lag < y.size() && n < x.size(); ++n) {
            xy += double(x[n]) * y[n + lag];
            xx += double(x[n]) * x[n];
            yy += double(y[n + lag]) * y[n + lag];
        }
        // Dividing by both energies takes out any difference in level. Silence on either side
        // counts as 0 instead of dividing by zero, and the strict comparison below keeps the
        // shortest lag on a tie.
        const double r = (xx > 0 && yy > 0) ? xy / std::sqrt(xx * yy) : 0.0;
        if (r > best) {
            best = r;
            *bestLag = lag;
        }
    }
    return best;
}

// ---------------------------------------------------------------------------------------
// The codec channels

class G729Codec : public ::testing::Test {
protected:
    // The channels are reached without a handle and keep their state between tests, so each test
    // starts by resetting both. A skip here also keeps the test body from running.
    void SetUp() override {
        if (!G729Available()) GTEST_SKIP() << "built without G.729";
        G729EncoderInit();
        G729DecoderInit();
    }
};

TEST_F(G729Codec, SixFramesFillASixtyMillisecondBufferExactly) {
    const std::vector<std::int16_t> pcm = SyntheticVoice(480);
    // Six frames take 60 bytes; the last ten are a guard.
    std::vector<std::uint8_t> payload(70, 0xEE);
    for (int k = 0; k < 6; ++k) {
        G729EncodeFrame(&pcm[k * 80], &payload[k * 10]);
        // A frame writes its own ten bytes and nothing after them.
        for (int i = (k + 1) * 10; i < 70; ++i) ASSERT_EQ(payload[i], 0xEE) << k << " " << i;
    }
    std::vector<std::int16_t> decoded(6 * 80 + 16, 0x5A5A);
    for (int k = 0; k < 6; ++k) {
        G729DecodeFrame(&payload[k * 10], &decoded[k * 80], 0);
        for (int i = (k + 1) * 80; i < int(decoded.size()); ++i) ASSERT_EQ(decoded[i], 0x5A5A);
    }
}

TEST_F(G729Codec, EncoderSetsPitchParityInTheRfcLayout) {
    // Unpacking the library's frames with our layout must find a P0 that matches P1.
    const std::vector<std::uint8_t> bits = EncodeAll(SyntheticVoice(8000));
    int distinctPitch = 0;
    std::int32_t lastP1 = -1;
    for (std::size_t k = 0; k < bits.size() / kG729FrameBytes; ++k) {
        Frame f;
        std::copy_n(&bits[k * kG729FrameBytes], kG729FrameBytes, f.begin());
        const Params p = Unpack(f);
        ASSERT_EQ(p[kP0], PitchParity(p[kP1])) << "frame " << k;
        // Counts changes from one frame to the next, so a value that comes back counts again. The
        // first frame counts too, as -1 is outside the 8-bit range.
        if (p[kP1] != lastP1) ++distinctPitch;
        lastP1 = p[kP1];
    }
    EXPECT_GT(distinctPitch, 10);  // the check saw many pitch values, not one
}

TEST_F(G729Codec, InitResetsEachChannel) {
    const std::vector<std::int16_t> pcm = SyntheticVoice(1600);
    const std::vector<std::uint8_t> fresh = EncodeAll(pcm);
    EXPECT_NE(EncodeAll(pcm), fresh);  // the state carried on
    G729EncoderInit();
    EXPECT_EQ(EncodeAll(pcm), fresh);

    // The decoder is still as SetUp left it, since only encoding has been done so far; the second
    // pass then starts from the state left after 20 frames.
    const std::vector<std::int16_t> out = DecodeAll(fresh);
    EXPECT_NE(DecodeAll(fresh), out);
    G729DecoderInit();
    EXPECT_EQ(DecodeAll(fresh), out);
}

TEST_F(G729Codec, WrongPitchParityIsConcealedNotRejected) {
    const std::vector<std::uint8_t> bits = EncodeAll(SyntheticVoice(4000));
    const int frames = int(bits.size()) / kG729FrameBytes;
    const std::vector<std::int16_t> reference = DecodeAll(bits);

    // Flip P0 in one voiced frame at a time; the frame still yields 80 samples and the
    // decoder notices (it replaces the pitch delay, so the output changes).
    int changed = 0;
    for (int k : {10, 20, 30, 40}) {
        std::vector<std::uint8_t> bad = bits;
        Frame f;
        std::copy_n(&bad[k * kG729FrameBytes], kG729FrameBytes, f.begin());
        Params p = Unpack(f);
        p[kP0] ^= 1;
        f = Pack(p);
        std::copy(f.begin(), f.end(), &bad[k * kG729FrameBytes]);

        // Each damaged stream is decoded from a fresh channel, as the reference was; otherwise the
        // frames before k could already differ.
        G729DecoderInit();
        std::vector<std::int16_t> out(frames * 80 + 8, 0x5A5A);
        for (int j = 0; j < frames; ++j) G729DecodeFrame(&bad[j * 10], &out[j * 80], 0);
        for (int i = frames * 80; i < int(out.size()); ++i) ASSERT_EQ(out[i], 0x5A5A);
        out.resize(frames * 80);
        // Frames before the damaged one are untouched.
        EXPECT_TRUE(std::equal(out.begin(), out.begin() + k * 80, reference.begin()));
        // Compares to the end, not just frame k, because a replaced delay also alters the history
        // that later frames are predicted from.
        if (!std::equal(out.begin() + k * 80, out.end(), reference.begin() + k * 80)) ++changed;
    }
    // One change out of four is enough, since a substituted delay can happen to match the one that
    // was sent.
    EXPECT_GT(changed, 0);
}

TEST_F(G729Codec, ErasedFrameIsConcealedWithoutReadingItsBytes) {
    const std::vector<std::uint8_t> bits = EncodeAll(SyntheticVoice(1600));
    const std::vector<std::int16_t> reference = DecodeAll(bits);
    const int k = 12;

    std::vector<std::int16_t> concealed[2];
    const Frame junk[2] = {Frame{},
                           Frame{0xFF, 0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC, 0xDE, 0xF0, 0x01}};
    // Both runs decode the same 12 good frames first, so the concealed frames could differ only
    // through the junk bytes.
    for (int v = 0; v < 2; ++v) {
        G729DecoderInit();
        std::vector<std::int16_t> out(bits.size() / 10 * 80);
        for (int j = 0; j < k; ++j) G729DecodeFrame(&bits[j * 10], &out[j * 80], 0);
        G729DecodeFrame(junk[v].data(), &out[k * 80], 1);
        concealed[v].assign(out.begin() + k * 80, out.begin() + (k + 1) * 80);
    }
    EXPECT_EQ(concealed[0], concealed[1]);
    EXPECT_NE(concealed[0], std::vector<std::int16_t>(reference.begin() + k * 80,
                                                      reference.begin() + (k + 1) * 80));
    EXPECT_NE(concealed[0], std::vector<std::int16_t>(80, 0));  // continues the voice
}

TEST_F(G729Codec, EncoderAndDecoderRunOnTheirOwnThreads) {
    // The capture thread encodes while the timer thread decodes; they share nothing.
    const std::vector<std::int16_t> pcm = SyntheticVoice(8000);
    // The expected results are made one after the other, and both channels are then reset so that
    // the threads start from the same state.
    const std::vector<std::uint8_t> expectBits = EncodeAll(pcm);
    G729EncoderInit();
    const std::vector<std::int16_t> expectPcm = DecodeAll(expectBits);
    G729DecoderInit();

    std::vector<std::uint8_t> bits;
    std::vector<std::int16_t> out;
    std::thread capture([&] { bits = EncodeAll(pcm); });
    std::thread timer([&] { out = DecodeAll(expectBits); });
    // Both threads write vectors captured by reference, so they must be joined before the
    // comparisons read them.
    capture.join();
    timer.join();
    EXPECT_EQ(bits, expectBits);
    EXPECT_EQ(out, expectPcm);
}

TEST(G729FirstUse, CodingBeforeInitStartsFromAFreshChannel) {
    if (!G729Available()) GTEST_SKIP() << "built without G.729";
    // A re-executed child process, so that no other test has initialised the channels yet.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child codes before any init call, then resets both channels and repeats the work. Its
    // exit status carries the answer back, because the parent process cannot see the child's
    // variables.
    EXPECT_EXIT(
        {
            const std::vector<std::int16_t> pcm = SyntheticVoice(1600);
            const std::vector<std::uint8_t> bits = EncodeAll(pcm);
            const std::vector<std::int16_t> out = DecodeAll(bits);
            G729EncoderInit();
            G729DecoderInit();
            const bool same = EncodeAll(pcm) == bits && DecodeAll(bits) == out;
            std::exit(same ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(G729Unavailable, CodesSilence) {
    if (G729Available()) GTEST_SKIP() << "for builds without G.729; this one has it";
    G729EncoderInit();
    G729DecoderInit();
    const std::vector<std::int16_t> pcm = SyntheticVoice(80);
    // Filled with 0xEE, and the PCM below with 0x5A5A, so that the zeros must have been written by
    // the calls.
    std::vector<std::uint8_t> bits(10, 0xEE);
    G729EncodeFrame(pcm.data(), bits.data());
    EXPECT_EQ(bits, std::vector<std::uint8_t>(10, 0));
    std::vector<std::int16_t> out(80, 0x5A5A);
    G729DecodeFrame(kPackCases[0].bytes.data(), out.data(), 0);
    EXPECT_EQ(out, std::vector<std::int16_t>(80, 0));
}

// ---------------------------------------------------------------------------------------
// Speech through encoder and decoder

// Best correlation measured with bcg729 1.1.1: 0.924 for the synthetic voice and about 0.85 for
// the espeak-ng sentence, both at a lag of 40 samples (the encoder's 5 ms look-ahead). The
// bounds leave room for another conforming codec or voice.
void ExpectRecognisable(const std::vector<std::int16_t>& speech, double minCorrelation) {
    G729EncoderInit();
    G729DecoderInit();
    const std::vector<std::int16_t> back = DecodeAll(EncodeAll(speech));
    // Encoding drops a partial last frame, so the length is compared in whole frames. A failed
    // ASSERT returns from this helper only.
    ASSERT_EQ(back.size(), speech.size() / 80 * 80);
    int lag = -1;
    // Lags up to 240 samples, 30 ms, are tried, and the first 800 samples, 100 ms, are left out.
    // The accepted lags below, 20 to 80, are 2.5 to 10 ms.
    const double r = BestCorrelation(speech, back, 240, 800, &lag);
    std::printf("correlation %.3f at lag %d samples\n", r, lag);
    EXPECT_GT(r, minCorrelation);
    EXPECT_GE(lag, 20);  // a few milliseconds of codec delay, not frames
    EXPECT_LE(lag, 80);
}

TEST_F(G729Codec, SyntheticVoiceComesBackRecognisably) {
    ExpectRecognisable(SyntheticVoice(3 * 8000), 0.85);
}

TEST_F(G729Codec, SpokenSentenceComesBackRecognisably) {
    const std::vector<std::int16_t> speech = SpokenSentence();
    // One second is the least that is accepted; an empty vector from a failed command ends here as
    // well.
    if (speech.size() < 8000) GTEST_SKIP() << "espeak-ng or sox not available";
    ExpectRecognisable(speech, 0.75);
}

}  // namespace
}  // namespace qv

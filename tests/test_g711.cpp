/*
 * Checks the mu-law and A-law codecs against separately written formulas, over all 65536 sample
 * values and all 256 codes. The per-sample functions are held to the reference compressors and
 * expanders and to short listed tables; the block functions are held to the per-sample ones,
 * through a table of function pointers that runs one test body for both laws. The mu-law encoder
 * departs from its reference on a fixed set of negative samples, and one test pins that set
 * exactly.
 */
#include "codecs/g711.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <vector>

namespace qv {
namespace {

// Independent references, written from the ITU-T G.191 compressors and the G.711 tables.

std::uint8_t ReferenceMuLawCompress(std::int16_t x) {
    // Negative samples go through ~x, which is -x - 1, so -1 and 0 share magnitude 0 and -32768
    // does not overflow. The bias of 33 guarantees a leading one at bit 5 or above, and counting
    // shifts then finds the segment.
    std::int32_t absno = x < 0 ? ((~x) >> 2) + 33 : (x >> 2) + 33;
    // Clipping keeps segno at 8 or below. Sample 32767 gives 8191 + 33 = 8224, which would count
    // to 9 and make high negative; clipped to 8191 it gives high 0, low 0 and code 0x80.
    if (absno > 0x1FFF) absno = 0x1FFF;
    std::int32_t segno = 1;
    for (std::int32_t i = absno >> 6; i != 0; i >>= 1) ++segno;
    const std::int32_t high = 8 - segno;
    const std::int32_t low = 0x0F - ((absno >> segno) & 0x0F);
    std::int32_t code = (high << 4) | low;
    if (x >= 0) code |= 0x80;
    return static_cast<std::uint8_t>(code);
}

// Halves the magnitude until it fits in five bits, counting the exponent. Sample 1000 gives 62,
// one shift makes it 31 with iexp 2, and 15 + (2 << 4) is 0x2F; the sign bit makes 0xAF and the
// final XOR 0xFA. Magnitudes up to 15 skip the branch and form segment 0.
std::uint8_t ReferenceALawCompress(std::int16_t x) {
    std::int32_t ix = x < 0 ? (~x) >> 4 : x >> 4;
    if (ix > 15) {
        std::int32_t iexp = 1;
        while (ix > 16 + 15) {
            ix >>= 1;
            ++iexp;
        }
        ix -= 16;
        ix += iexp << 4;
    }
    if (x >= 0) ix |= 0x80;
    return static_cast<std::uint8_t>(ix ^ 0x55);
}

// G.711 mu-law reconstruction (14-bit scale, up to 8031), times 4.
std::int16_t ReferenceMuLawExpand(std::uint8_t code) {
    // After the inversion a set top bit means negative. Code 0x80 becomes 0x7F: segment 7, step
    // 15, (63 << 7) - 33 = 8031, and 32124 after scaling.
    const int u = static_cast<std::uint8_t>(~code);
    const int segment = (u >> 4) & 7;
    const int step = u & 0x0F;
    const int magnitude = ((2 * step + 33) << segment) - 33;
    return static_cast<std::int16_t>((u & 0x80) ? -4 * magnitude : 4 * magnitude);
}

// G.711 A-law reconstruction (13-bit scale, up to 4032), times 8.
std::int16_t ReferenceALawExpand(std::uint8_t code) {
    const int a = code ^ 0x55;
    const int segment = (a >> 4) & 7;
    const int step = a & 0x0F;
    // Segment 0 has no implied leading one but the same step width as segment 1, so neither is
    // shifted. Code 0xD5 is 0x80 after the XOR, giving magnitude 1 and sample 8: A-law has no code
    // for exact zero.
    const int magnitude = segment == 0 ? 2 * step + 1 : (2 * step + 33) << (segment - 1);
    return static_cast<std::int16_t>((a & 0x80) ? 8 * magnitude : -8 * magnitude);
}

// Position of a code on its sign's scale: segment * 16 + step, 0 to 127.
int MuLawMagnitudeIndex(std::uint8_t code) {
    return (~code) & 0x7F;
}

std::vector<std::int16_t> AllSamples() {
    std::vector<std::int16_t> samples;
    samples.reserve(65536);
    // The counter is an int because a 16-bit one could never exceed 32767 and end the loop.
    for (int x = -32768; x <= 32767; ++x) samples.push_back(static_cast<std::int16_t>(x));
    return samples;
}

std::vector<std::uint8_t> AllCodes() {
    std::vector<std::uint8_t> codes(256);
    for (int c = 0; c < 256; ++c) codes[c] = static_cast<std::uint8_t>(c);
    return codes;
}

TEST(G711, ALawEncoderMatchesG191OnEveryInput) {
    for (int x = -32768; x <= 32767; ++x) {
        const auto s = static_cast<std::int16_t>(x);
        ASSERT_EQ(ALawEncodeSample(s), ReferenceALawCompress(s)) << "sample " << x;
    }
}

TEST(G711, MuLawEncoderMatchesG191ExceptOnTheKnownNegativeRuns) {
    std::vector<int> differing;
    for (int x = -32768; x <= 32767; ++x) {
        const auto s = static_cast<std::int16_t>(x);
        const std::uint8_t ours = MuLawEncodeSample(s);
        const std::uint8_t g191 = ReferenceMuLawCompress(s);
        if (ours == g191) continue;
        ASSERT_LT(x, 0) << "non-negative sample " << x << " differs";
        // Same sign, exactly one step larger in magnitude.
        ASSERT_EQ(ours & 0x80, g191 & 0x80) << "sample " << x;
        ASSERT_EQ(MuLawMagnitudeIndex(ours), MuLawMagnitudeIndex(g191) + 1) << "sample " << x;
        differing.push_back(x);
    }
    // The 128 magnitude indices have 127 boundaries on the negative side, and the encoder crosses
    // each one four samples nearer zero than the reference: 127 * 4 = 508. This has to be an
    // ASSERT, because the loop below reads in groups of four.
    ASSERT_EQ(differing.size(), 508u);

    // 127 runs of four consecutive values, each run -(4k+4) .. -(4k+1).
    std::vector<int> runStarts;  // the value nearest zero of each run
    for (std::size_t i = 0; i < differing.size(); i += 4) {
        const int top = differing[i + 3];
        EXPECT_EQ(differing[i], top - 3);
        EXPECT_EQ(differing[i + 1], top - 2);
        EXPECT_EQ(differing[i + 2], top - 1);
        EXPECT_EQ((-top - 1) % 4, 0) << "run ending at " << top;
        runStarts.push_back(top);
    }
    ASSERT_EQ(runStarts.size(), 127u);
    // Listed from the most negative; the three runs nearest zero and the last one.
    EXPECT_EQ(runStarts[126], -1);
    EXPECT_EQ(runStarts[125], -9);
    EXPECT_EQ(runStarts[124], -17);
    EXPECT_EQ(runStarts[0], -31609);
    EXPECT_EQ(differing.front(), -31612);
}

TEST(G711, DecodersGiveTheG711ReconstructionValuesOnEveryCode) {
    for (int c = 0; c < 256; ++c) {
        const auto code = static_cast<std::uint8_t>(c);
        EXPECT_EQ(MuLawDecodeSample(code), ReferenceMuLawExpand(code)) << "code " << c;
        EXPECT_EQ(ALawDecodeSample(code), ReferenceALawExpand(code)) << "code " << c;
    }
}

struct EncodeCase {
    std::int16_t sample;
    std::uint8_t code;
};

TEST(G711, MuLawEncodesTheListedSamples) {
    // The pairs straddle step edges: 3 and 4 on the positive side, -16 and -17 on the negative,
    // where -17 begins one of the differing runs. 32635 is the last sample that reaches the clip
    // level without being cut: 8158 + 33 = 8191.
    const EncodeCase cases[] = {
        {0, 0xFF},   {1, 0xFF},   {2, 0xFF},     {3, 0xFF},     {4, 0xFE},
        {-1, 0x7E},  {-4, 0x7E},  {-5, 0x7E},    {-8, 0x7E},    {16, 0xFD},
        {-16, 0x7D}, {-17, 0x7C}, {32635, 0x80}, {32767, 0x80}, {-32768, 0x00},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(MuLawEncodeSample(c.sample), c.code) << "sample " << c.sample;
    }
}

TEST(G711, ALawEncodesTheListedSamples) {
    const EncodeCase cases[] = {
        {0, 0xD5}, {-1, 0x55}, {16, 0xD4}, {-16, 0x55}, {-17, 0x54}, {32767, 0xAA}, {-32768, 0x2A},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ALawEncodeSample(c.sample), c.code) << "sample " << c.sample;
    }
}

struct DecodeCase {
    std::uint8_t code;
    std::int16_t sample;
};

TEST(G711, DecodersGiveTheListedSamples) {
    const DecodeCase muLaw[] = {
        {0xFF, 0}, {0x7F, 0}, {0x80, 32124}, {0x00, -32124}, {0xFE, 8}, {0x7E, -8},
    };
    for (const auto& c : muLaw) {
        EXPECT_EQ(MuLawDecodeSample(c.code), c.sample) << "mu-law code " << int(c.code);
    }
    const DecodeCase aLaw[] = {{0xD5, 8}, {0x55, -8}, {0xAA, 32256}, {0x2A, -32256}};
    for (const auto& c : aLaw) {
        EXPECT_EQ(ALawDecodeSample(c.code), c.sample) << "A-law code " << int(c.code);
    }
}

TEST(G711, EveryCodeSurvivesDecodeAndEncode) {
    for (int c = 0; c < 256; ++c) {
        const auto code = static_cast<std::uint8_t>(c);
        // The negative zero 0x7F decodes to 0, which encodes as the positive zero.
        const std::uint8_t muLawBack = code == 0x7F ? 0xFF : code;
        EXPECT_EQ(MuLawEncodeSample(MuLawDecodeSample(code)), muLawBack) << "code " << c;
        // A-law needs no exception: its two smallest magnitudes decode to 8 and -8, so the sign
        // survives.
        EXPECT_EQ(ALawEncodeSample(ALawDecodeSample(code)), code) << "code " << c;
    }
}

struct SearchCase {
    std::int32_t value;
    int aLaw;
    int muLaw;
};

TEST(G711, SegmentSearchFindsTheFirstEndNotBelowTheValue) {
    const std::int16_t aLawEnds[8] = {31, 63, 127, 255, 511, 1023, 2047, 4095};
    const std::int16_t muLawEnds[8] = {63, 127, 255, 511, 1023, 2047, 4095, 8191};
    // Table ends are inclusive, so 31 stays in segment 0 and 32 moves to 1; a result of 8 means
    // past the last end. The values beyond the 16-bit range catch narrowing: 40000 cut to 16 bits
    // would be negative and give 0.
    const SearchCase cases[] = {
        {-40000, 0, 0}, {0, 0, 0},    {31, 0, 0},   {32, 1, 0},   {63, 1, 0},    {64, 2, 1},
        {4095, 7, 6},   {4096, 8, 7}, {8191, 8, 7}, {8192, 8, 8}, {40000, 8, 8},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(SegmentSearch(c.value, aLawEnds), c.aLaw) << "value " << c.value;
        EXPECT_EQ(SegmentSearch(c.value, muLawEnds), c.muLaw) << "value " << c.value;
    }
    // The scan order decides for a table that does not rise.
    const std::int16_t unordered[8] = {100, 10, 50, 5, 1000, 0, 0, 0};
    // The entry 10 is a closer bound for 7, yet index 0 wins because 100 is met first.
    EXPECT_EQ(SegmentSearch(7, unordered), 0);
    EXPECT_EQ(SegmentSearch(100, unordered), 0);
    EXPECT_EQ(SegmentSearch(101, unordered), 4);
    EXPECT_EQ(SegmentSearch(1001, unordered), 8);
}

using EncodeBlockFn = int (*)(const std::int16_t*, std::uint32_t, std::uint8_t*, std::uint32_t*);
using EncodeSampleFn = std::uint8_t (*)(std::int16_t);
using DecodeBlockFn = std::uint32_t (*)(const std::uint8_t*, std::uint32_t, std::int16_t*);
using DecodeSampleFn = std::int16_t (*)(std::uint8_t);

// The two block functions count differently: the encoder takes its input length in bytes and
// stores the number of codes through its last argument, while the decoder takes a number of codes
// and returns bytes of PCM.
struct Law {
    const char* name;
    EncodeBlockFn encodeBlock;
    EncodeSampleFn encodeSample;
    DecodeBlockFn decodeBlock;
    DecodeSampleFn decodeSample;
};

const Law kLaws[] = {
    {"mu-law", MuLawEncodeBlock, MuLawEncodeSample, MuLawDecodeBlock, MuLawDecodeSample},
    {"A-law", ALawEncodeBlock, ALawEncodeSample, ALawDecodeBlock, ALawDecodeSample},
};

TEST(G711, EncodeBlockCountsWholeSamplesOnly) {
    const std::int16_t in[4] = {1000, -1000, 20000, -20000};
    for (const Law& law : kLaws) {
        SCOPED_TRACE(law.name);
        std::array<std::uint8_t, 4> out;
        out.fill(0xA5);
        std::uint32_t count = 99;
        EXPECT_EQ(law.encodeBlock(in, 0, out.data(), &count), 1);
        EXPECT_EQ(count, 0u);
        EXPECT_EQ(out, (std::array<std::uint8_t, 4>{0xA5, 0xA5, 0xA5, 0xA5}));

        // Seven bytes: three samples, the odd byte ignored.
        EXPECT_EQ(law.encodeBlock(in, 7, out.data(), &count), 1);
        EXPECT_EQ(count, 3u);
        for (int i = 0; i < 3; ++i) EXPECT_EQ(out[i], law.encodeSample(in[i])) << i;
        EXPECT_EQ(out[3], 0xA5);
    }
}

TEST(G711, DecodeBlockReturnsTheBytesWritten) {
    std::vector<std::uint8_t> codes(480);
    // 7 is odd, so its multiples modulo 256 pass through all 256 codes within the first 256
    // entries.
    for (std::size_t i = 0; i < codes.size(); ++i) codes[i] = static_cast<std::uint8_t>(i * 7);
    for (const Law& law : kLaws) {
        SCOPED_TRACE(law.name);
        std::vector<std::int16_t> out(481, 0x5A5A);
        EXPECT_EQ(law.decodeBlock(codes.data(), 0, out.data()), 0u);
        EXPECT_EQ(out[0], 0x5A5A);

        EXPECT_EQ(law.decodeBlock(codes.data(), 480, out.data()), 960u);
        for (std::size_t i = 0; i < 480; ++i) {
            ASSERT_EQ(out[i], law.decodeSample(codes[i])) << "code index " << i;
        }
        EXPECT_EQ(out[480], 0x5A5A);
    }
}

// The block loops work in runs; every length around a run boundary and every input value must
// give what the per-sample rule gives.
TEST(G711, BlocksAgreeWithThePerSampleRulesAtEveryLength) {
    const std::vector<std::int16_t> samples = AllSamples();
    const std::vector<std::uint8_t> codes = AllCodes();
    for (const Law& law : kLaws) {
        SCOPED_TRACE(law.name);
        std::vector<std::uint8_t> encoded(samples.size());
        std::uint32_t count = 0;
        law.encodeBlock(samples.data(), static_cast<std::uint32_t>(2 * samples.size()),
                        encoded.data(), &count);
        ASSERT_EQ(count, samples.size());
        for (std::size_t i = 0; i < samples.size(); ++i) {
            ASSERT_EQ(encoded[i], law.encodeSample(samples[i])) << "sample " << samples[i];
        }

        std::vector<std::int16_t> decoded(codes.size());
        law.decodeBlock(codes.data(), static_cast<std::uint32_t>(codes.size()), decoded.data());
        for (int c = 0; c < 256; ++c) ASSERT_EQ(decoded[c], law.decodeSample(codes[c])) << c;

        // Lengths below, at and past one and two runs, started off the run grid.
        for (std::uint32_t n = 0; n <= 70; ++n) {
            // The start moves with n and leaves at least 100 samples after it, more than the 70
            // that can be read. The decoder's start below stays under 128, so 127 + 70 is still
            // within the 256 codes.
            const std::int16_t* in = samples.data() + (937 * n + 3) % (samples.size() - 100);
            std::vector<std::uint8_t> out(n + 1, 0xA5);
            law.encodeBlock(in, 2 * n, out.data(), &count);
            ASSERT_EQ(count, n);
            for (std::uint32_t i = 0; i < n; ++i) ASSERT_EQ(out[i], law.encodeSample(in[i]));
            ASSERT_EQ(out[n], 0xA5) << "wrote past " << n << " codes";

            std::vector<std::int16_t> pcm(n + 1, 0x5A5A);
            const std::uint8_t* from = codes.data() + (n * 3) % 128;
            ASSERT_EQ(law.decodeBlock(from, n, pcm.data()), 2 * n);
            for (std::uint32_t i = 0; i < n; ++i) ASSERT_EQ(pcm[i], law.decodeSample(from[i]));
            ASSERT_EQ(pcm[n], 0x5A5A) << "wrote past " << n << " samples";
        }
    }
}

TEST(G711, EncodersMayWriteTheirCodesOverTheirInput) {
    std::vector<std::int16_t> samples(480);
    for (std::size_t i = 0; i < samples.size(); ++i) {
        // The values climb from -30000 in steps of 137; at index 459 they pass 32767 and wrap to
        // -32653.
        samples[i] = static_cast<std::int16_t>(i * 137 - 30000);
    }
    for (const Law& law : kLaws) {
        SCOPED_TRACE(law.name);
        std::vector<std::uint8_t> expected(480);
        std::uint32_t count = 0;
        law.encodeBlock(samples.data(), 960, expected.data(), &count);

        std::vector<std::int16_t> buffer = samples;
        auto* bytes = reinterpret_cast<std::uint8_t*>(buffer.data());
        // Code i goes to byte i while sample i lies in bytes 2i and 2i + 1, so a write never lands
        // on a sample later than the one being coded. Work in runs keeps this only if a run's
        // samples are loaded before its codes are stored over them.
        law.encodeBlock(buffer.data(), 960, bytes, &count);
        EXPECT_EQ(std::memcmp(bytes, expected.data(), expected.size()), 0);
    }
}

}  // namespace
}  // namespace qv

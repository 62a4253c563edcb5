#include "codecs/g711.h"

#include <algorithm>
#include <cstring>

namespace qv {
namespace {

constexpr std::int16_t kALawEnds[8] = {31, 63, 127, 255, 511, 1023, 2047, 4095};
constexpr std::int16_t kMuLawEnds[8] = {63, 127, 255, 511, 1023, 2047, 4095, 8191};

constexpr std::int16_t kMuLawBias = 33;
constexpr std::int16_t kMuLawClip = 8159;
constexpr std::int16_t kMuLawDecodeBias = 132;

constexpr bool Rising(const std::int16_t (&ends)[8]) {
    for (int i = 1; i < 8; ++i) {
        if (ends[i] <= ends[i - 1]) return false;
    }
    return true;
}
// The encoders take the segment as the count of ends below the value, which is the first end
// not below it only because the ends rise.
static_assert(Rising(kALawEnds) && Rising(kMuLawEnds));

// The per-sample rules below are written without branches and without shifts by a per-sample
// amount (SSE2 has no per-lane variable shift): the segment scan counts the ends below the value
// and, at each end passed, halves the step bits once more, which is the shift by the segment
// done one end at a time. Every intermediate value fits 16 bits, and the rules keep to 16-bit
// values so that the block loops run them eight samples to a vector register.
using Lane = std::int16_t;

// `a` where `mask` is all ones, `b` where it is zero. Written with masks rather than a
// conditional so that the compiler keeps the rules straight-line: given branches it sees that
// the ends rise and rebuilds the early-exit search.
inline Lane Select(Lane mask, Lane a, Lane b) {
    return (a & mask) | (b & ~mask);
}

inline Lane MaskOf(bool condition) {
    return -static_cast<Lane>(condition);
}

inline std::uint8_t MuLawEncode(std::int16_t sample) {
    Lane v = sample >> 2;
    const Lane negative = v >> 15;  // all ones for a negative sample
    const Lane mask = 0xFF ^ (negative & 0x80);
    v = (v ^ negative) - negative;  // two's complement after the shift: |x| / 4 rounded up
    v = std::min<Lane>(v, kMuLawClip) + kMuLawBias;
    Lane seg = 0;
    Lane steps = v >> 1;
#pragma GCC unroll 8
    for (int i = 0; i < 8; ++i) {
        const Lane above = MaskOf(v > kMuLawEnds[i]);
        seg -= above;
        steps = Select(above, steps >> 1, steps);
    }
    // Segment 8 (only the clipped magnitude 8192) gives 0x7F; every other code lies below it.
    const Lane code = std::min<Lane>((seg << 4) | (steps & 0x0F), 0x7F);
    return static_cast<std::uint8_t>(code ^ mask);
}

inline std::uint8_t ALawEncode(std::int16_t sample) {
    Lane v = sample >> 3;
    const Lane negative = v >> 15;
    const Lane mask = 0xD5 ^ (negative & 0x80);
    v ^= negative;  // ones' complement for a negative sample: 0 to 4095
    Lane seg = 0;
    Lane steps = v >> 1;
#pragma GCC unroll 8
    for (int i = 0; i < 8; ++i) {
        const Lane above = MaskOf(v > kALawEnds[i]);
        seg -= above;
        // Segments 0 and 1 share the step size, so passing the first end does not halve.
        if (i > 0) steps = Select(above, steps >> 1, steps);
    }
    const Lane code = std::min<Lane>((seg << 4) | (steps & 0x0F), 0x7F);
    return static_cast<std::uint8_t>(code ^ mask);
}

// Shift left by the three segment bits, one bit at a time, for the same reason as above.
inline Lane ShiftBySegment(Lane t, Lane seg) {
    t = Select(MaskOf(seg & 1), t << 1, t);
    t = Select(MaskOf(seg & 2), t << 2, t);
    t = Select(MaskOf(seg & 4), t << 4, t);
    return t;
}

// Both decoders stay within 16 bits: no intermediate value exceeds 32256.
inline std::int16_t MuLawDecode(std::uint8_t code) {
    const Lane u = static_cast<std::uint8_t>(~code);
    Lane t = ((u & 0x0F) << 3) + kMuLawDecodeBias;
    t = ShiftBySegment(t, (u >> 4) & 7);
    return Select(MaskOf(u & 0x80), kMuLawDecodeBias - t, t - kMuLawDecodeBias);
}

inline std::int16_t ALawDecode(std::uint8_t code) {
    const Lane a = code ^ 0x55;
    const Lane seg = (a >> 4) & 7;
    const Lane above0 = MaskOf(seg != 0);
    Lane t = ((a & 0x0F) << 4) + Select(above0, 264, 8);
    t = ShiftBySegment(t, (seg - 1) & above0);  // segments 0 and 1 are not shifted
    return Select(MaskOf(a & 0x80), t, -t);
}

// Samples go through in fixed runs copied to local arrays: a run of known length over arrays
// that cannot overlap is what the vectoriser takes at -O2, and a caller's buffers that overlap
// (an encoder writing its codes over its own input) still read every sample before it is
// overwritten, as a plain loop would.
constexpr std::uint32_t kRun = 32;

template <typename In, typename Out, Out (*Rule)(In)>
inline void Convert(const In* in, std::uint32_t n, Out* out) {
    std::uint32_t i = 0;
    for (; i + kRun <= n; i += kRun) {
        In src[kRun];
        Out dst[kRun];
        std::memcpy(src, in + i, sizeof src);
        for (std::uint32_t j = 0; j < kRun; ++j) dst[j] = Rule(src[j]);
        std::memcpy(out + i, dst, sizeof dst);
    }
    for (; i < n; ++i) out[i] = Rule(in[i]);
}

}  // namespace

std::uint8_t MuLawEncodeSample(std::int16_t sample) {
    return MuLawEncode(sample);
}
std::uint8_t ALawEncodeSample(std::int16_t sample) {
    return ALawEncode(sample);
}
std::int16_t MuLawDecodeSample(std::uint8_t code) {
    return MuLawDecode(code);
}
std::int16_t ALawDecodeSample(std::uint8_t code) {
    return ALawDecode(code);
}

int SegmentSearch(std::int32_t value, const std::int16_t ends[8]) {
    // Scanned from the last end back so that the first match wins, for any table.
    int seg = 8;
    for (int i = 7; i >= 0; --i) seg = value <= ends[i] ? i : seg;
    return seg;
}

int MuLawEncodeBlock(const std::int16_t* in, std::uint32_t sizeBytes, std::uint8_t* out,
                     std::uint32_t* outCount) {
    const std::uint32_t n = sizeBytes / 2;
    Convert<std::int16_t, std::uint8_t, MuLawEncode>(in, n, out);
    *outCount = n;
    return 1;
}

int ALawEncodeBlock(const std::int16_t* in, std::uint32_t sizeBytes, std::uint8_t* out,
                    std::uint32_t* outCount) {
    const std::uint32_t n = sizeBytes / 2;
    Convert<std::int16_t, std::uint8_t, ALawEncode>(in, n, out);
    *outCount = n;
    return 1;
}

std::uint32_t MuLawDecodeBlock(const std::uint8_t* in, std::uint32_t n, std::int16_t* out) {
    Convert<std::uint8_t, std::int16_t, MuLawDecode>(in, n, out);
    return 2 * n;
}

std::uint32_t ALawDecodeBlock(const std::uint8_t* in, std::uint32_t n, std::int16_t* out) {
    Convert<std::uint8_t, std::int16_t, ALawDecode>(in, n, out);
    return 2 * n;
}

}  // namespace qv

// Bit packing of one G.729 frame in the RTP payload layout (RFC 3551). The codec library
// packs and unpacks its own frames; these give the same layout for inspecting or
// rewriting a frame's parameters.
#include "codecs/g729.h"

namespace qv {
namespace {

constexpr int kParamBits[kG729ParamCount] = {8, 10, 8, 1, 13, 4, 7, 5, 13, 4, 7};

}  // namespace

void G729PackFrame(const std::int32_t params[11], std::uint8_t* out10) {
    // Accumulator and count are local so no bits can leak into the next frame.
    std::uint32_t acc = 0;
    int pending = 0;
    int pos = 0;
    for (int i = 0; i < kG729ParamCount; ++i) {
        const int bits = kParamBits[i];
        acc = (acc << bits) | (static_cast<std::uint32_t>(params[i]) & ((1u << bits) - 1u));
        pending += bits;
        while (pending >= 8) {
            pending -= 8;
            out10[pos++] = static_cast<std::uint8_t>(acc >> pending);
        }
        acc &= (1u << pending) - 1u;
    }
}

void G729UnpackFrame(const std::uint8_t* in10, std::int32_t params[11]) {
    int bit = 0;  // next bit to read, counted from bit 7 of byte 0
    for (int i = 0; i < kG729ParamCount; ++i) {
        std::int32_t value = 0;
        for (int n = 0; n < kParamBits[i]; ++n, ++bit) {
            value = (value << 1) | ((in10[bit >> 3] >> (7 - (bit & 7))) & 1);
        }
        params[i] = value;
    }
}

}  // namespace qv

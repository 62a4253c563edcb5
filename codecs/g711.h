// G.711 mu-law and A-law. Pure functions over caller-owned buffers; no state, no allocation.
// Encoders run on the capture callback thread, decoders on the receive thread, concurrently.
#pragma once
#include <cstdint>

namespace qv {

std::uint8_t MuLawEncodeSample(std::int16_t sample);
std::uint8_t ALawEncodeSample(std::int16_t sample);
std::int16_t MuLawDecodeSample(std::uint8_t code);
std::int16_t ALawDecodeSample(std::uint8_t code);

// Index of the first of the eight ends that is not below `value`, or 8.
int SegmentSearch(std::int32_t value, const std::int16_t ends[8]);

// Encode size/2 samples (an odd last byte is ignored), store the count, return 1.
// `out` may be the input's own storage: every sample is read before its bytes are overwritten.
int MuLawEncodeBlock(const std::int16_t* in, std::uint32_t sizeBytes, std::uint8_t* out,
                     std::uint32_t* outCount);
int ALawEncodeBlock(const std::int16_t* in, std::uint32_t sizeBytes, std::uint8_t* out,
                    std::uint32_t* outCount);
// Decode n codes into n samples; return 2*n, the bytes written.
std::uint32_t MuLawDecodeBlock(const std::uint8_t* in, std::uint32_t n, std::int16_t* out);
std::uint32_t ALawDecodeBlock(const std::uint8_t* in, std::uint32_t n, std::int16_t* out);

}  // namespace qv

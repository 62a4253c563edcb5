// IMA ADPCM, 4 bits per sample, first sample of a pair in the high nibble, no block header.
// The sending state belongs to the capture thread, the receiving state to the timer thread.
#pragma once
#include <cstdint>

namespace qv {

struct AdpcmState {
    std::int16_t predicted = 0;
    std::int8_t stepIndex = 0;
};

// Writes (count + 1) / 2 bytes; count <= 0 does nothing.
void AdpcmEncode(const std::int16_t* in, std::uint8_t* out, std::int32_t count, AdpcmState* state);
// Reads (count + 1) / 2 bytes, writes count samples; count <= 0 does nothing.
void AdpcmDecode(const std::uint8_t* in, std::int16_t* out, std::int32_t count, AdpcmState* state);

}  // namespace qv

// IMA ADPCM, 4 bits per sample, first sample of a pair in the high nibble, no block header.
// The sending state belongs to the capture thread, the receiving states to the receive thread (one
// per talker).
#pragma once
#include <cstdint>

namespace qv {

struct AdpcmState {
    std::int16_t predicted = 0;
    std::int8_t stepIndex = 0;
    // Decoder only, after AdpcmLoseTrack (see there): recovering, the leak's remainder, and
    // how long the step index has sat at 0.
    bool recovering = false;
    std::uint16_t quietRun = 0;
    std::int32_t leak = 0;
};

// Writes (count + 1) / 2 bytes; count <= 0 does nothing.
void AdpcmEncode(const std::int16_t* in, std::uint8_t* out, std::int32_t count, AdpcmState* state);
// Reads (count + 1) / 2 bytes, writes count samples; count <= 0 does nothing.
void AdpcmDecode(const std::uint8_t* in, std::int16_t* out, std::int32_t count, AdpcmState* state);
// The stream lost samples (a lost or late packet): the encoder's predicted value and step
// index are no longer known, and a difference in the predicted value would stay in every
// sample for the rest of the stream. From here the decoder lets its predicted value leak
// towards zero (speech has no DC, so the difference goes: a 64 ms time constant in speech, where
// the voice loses little, 8 ms in pauses) until its step index has sat at 0 for 60 ms, so that
// the encoder's is 0 as well and its value near zero.
void AdpcmLoseTrack(AdpcmState* state);
// The decoder takes a stream up again after lost samples, where the speech before the loss had
// the mean absolute level `level`. The encoder's step index moved on with the lost audio (within
// a pitch period it swings by tens of steps), and a wrong one scales every sample until a pause
// brings both to the floor; so from the next `count` codes (at most 160 are looked at) it takes
// the step index at which they decode to about that level, and the predicted value at which
// they average out around zero (speech has no DC). Then AdpcmLoseTrack. No allocation.
void AdpcmResume(AdpcmState* state, const std::uint8_t* in, std::int32_t count, std::int32_t level);

}  // namespace qv

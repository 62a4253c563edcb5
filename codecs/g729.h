// G.729 Annex A adapter: one process-wide encoder and one decoder.
// Init runs on the control's thread before the callbacks start; EncodeFrame runs only on the
// capture thread, DecodeFrame only on the timer thread. A frame coded before any Init
// initialises first. Without G.729 support in the build, G729Available() is false.
#pragma once
#include <cstdint>

namespace qv {

constexpr int kG729FrameSamples = 80;
constexpr int kG729FrameBytes = 10;

bool G729Available();
void G729EncoderInit();
void G729DecoderInit();
void G729EncodeFrame(const std::int16_t* in80, std::uint8_t* out10);
void G729DecodeFrame(const std::uint8_t* in10, std::int16_t* out80, std::int32_t erased);

// The eleven transmitted parameters in RFC 3551 order, packed MSB first into 10 bytes.
void G729PackFrame(const std::int32_t params[11], std::uint8_t* out10);
void G729UnpackFrame(const std::uint8_t* in10, std::int32_t params[11]);

}  // namespace qv

// G.729 Annex A adapter: one process-wide encoder and one decoder (no VAD, no comfort noise:
// every frame, speech or silence, is a full 80-bit frame of 10 bytes).
//
// Who calls what, on which thread:
// - G729EncoderInit / G729DecoderInit: the control's thread, at a link start (the encoder with
//   codec 6, the decoder at every start: packets pick their decoder by payload type), before
//   the capture device and the timer run. Each call closes the old channel and makes a
//   new one (that is the reset). They allocate and must never run while a frame is coded.
// - G729EncodeFrame: only the capture callback thread. G729DecodeFrame: only the receive thread.
//   Neither takes a lock or blocks. A frame coded before any Init initialises its channel
//   first: that first use allocates once (a cold path, once per process); afterwards nothing
//   is allocated per frame.
// - G729PackFrame / G729UnpackFrame: pure, any thread; the accumulators are local, so nothing
//   carries over from one frame to the next.
// Without G.729 in the build, G729Available() is false, the Init functions do nothing,
// G729EncodeFrame writes 10 zero bytes and G729DecodeFrame 80 zero samples.
#pragma once
#include <cstdint>

namespace qv {

constexpr int kG729FrameSamples = 80;
constexpr int kG729FrameBytes = 10;
constexpr int kG729ParamCount = 11;

bool G729Available();
void G729EncoderInit();
void G729DecoderInit();
void G729EncodeFrame(const std::int16_t* in80, std::uint8_t* out10);
// erased != 0 marks the frame as lost: the decoder conceals it and ignores the bytes.
// Decoders of their own for the talkers a receiver mixes, so that one talker's frames do not
// move another's state: made afresh with G729DecoderInit (same thread and rules); used by the
// receive thread only. Talker 0 is the process-wide decoder; a talker number outside
// 0..kG729TalkerDecoders-1, or one whose decoder could not be made, decodes with it too.
constexpr int kG729TalkerDecoders = 4;
void G729DecodeTalkerFrame(int talker, const std::uint8_t* in10, std::int16_t* out80,
                           std::int32_t erased);
void G729DecodeFrame(const std::uint8_t* in10, std::int16_t* out80, std::int32_t erased);

// The eleven transmitted parameters in RFC 3551 order, packed MSB first into 10 bytes:
//   L0L1 8, L2L3 10, P1 8, P0 1, C1 13, S1 4, GA1GB1 7, P2 5, C2 13, S2 4, GA2GB2 7 bits.
// Only the low bits of each parameter (its width) are packed.
void G729PackFrame(const std::int32_t params[11], std::uint8_t* out10);
void G729UnpackFrame(const std::uint8_t* in10, std::int32_t params[11]);

}  // namespace qv

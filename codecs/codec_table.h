// The codecs of the link in one table: codec type, RTP payload type, frame geometry, encoder,
// decoder, per-process state reset and whether this build can code it. The capture path, the
// receive path, the RTP writer and the link's start all look a codec up here instead of each
// keeping its own switch.
//
// Lookups are pure and may run on any thread. encode runs on the capture callback thread,
// decode on the receive thread, the resets on the user-interface thread at a link's start (they
// may allocate; the others never do, take no lock and never block).
#pragma once
#include <cstdint>

#include "codecs/adpcm.h"

namespace qv {

struct CodecInfo {
    std::uint16_t codecType;   // as the control's CodecType property numbers it
    std::uint8_t payloadType;  // RTP payload type that carries it
    const char* name;
    // A frame is the smallest unit coded on its own: frameBytes of payload carry frameSamples
    // samples. Both 0 for the entries without audio.
    std::uint32_t frameBytes;
    std::uint32_t frameSamples;
    // Codes `frames` frames from `in` (frames x frameSamples samples) into `out`; null when the
    // entry carries no audio.
    void (*encode)(const std::int16_t* in, std::uint32_t frames, std::uint8_t* out,
                   AdpcmState* state);
    // Decodes `frames` frames from `in` into `out` (frames x frameSamples samples).
    void (*decode)(const std::uint8_t* in, std::uint32_t frames, std::int16_t* out,
                   AdpcmState* state);
    // Give the codec's process-wide encoder or decoder state a fresh start; null when it has
    // none.
    void (*resetEncoder)();
    void (*resetDecoder)();
    // Whether this build can code it (G.729 may be left out); null means always.
    bool (*available)();

    bool HasAudio() const { return frameBytes != 0; }
    bool Available() const { return !available || available(); }
    // Samples carried by `bytes` of payload: whole frames only.
    std::uint32_t SamplesIn(std::uint32_t bytes) const {
        return frameBytes ? bytes / frameBytes * frameSamples : 0;
    }
};

// A link's start: every decoder that a received payload type may pick is set up afresh (a
// packet decoded by its payload type must not meet a decoder that was never made, nor one
// left from the last link), and the encoder of `codecType`, the link's own.
void ResetCodecStates(std::uint16_t codecType);

// The entry of a codec type (1 to 6), or null.
const CodecInfo* CodecByType(std::uint16_t codecType);
// The entry that decodes a payload type (0, 2, 8 or 18; 4 gives the entry without audio), or
// null for a payload type the link does not carry.
const CodecInfo* CodecByPayloadType(std::uint8_t payloadType);

}  // namespace qv

/*
 * Gives every codec one call shape, so a caller holding a CodecInfo can code audio through its
 * function pointers without knowing which codec it is. Small adapters turn a frame count into the
 * unit the codec's own routine takes: bytes, samples or single frames. The table is constant;
 * state lives in the caller's AdpcmState and in the G.729 channels that ResetCodecStates renews.
 */
#include "codecs/codec_table.h"

#include "codecs/g711.h"
#include "codecs/g729.h"

namespace qv {

namespace {

void MuLawEncode(const std::int16_t* in, std::uint32_t frames, std::uint8_t* out, AdpcmState*) {
    // The block encoder writes its count through this pointer unconditionally, so it needs a real
    // target even though the count is dropped.
    std::uint32_t written = 0;
    // The size is in bytes of 16-bit input: 160 frames pass 320, which the encoder halves back to
    // 160 codes.
    MuLawEncodeBlock(in, frames * 2, out, &written);
}
void ALawEncode(const std::int16_t* in, std::uint32_t frames, std::uint8_t* out, AdpcmState*) {
    std::uint32_t written = 0;
    ALawEncodeBlock(in, frames * 2, out, &written);
}
void MuLawDecode(const std::uint8_t* in, std::uint32_t frames, std::int16_t* out, AdpcmState*) {
    MuLawDecodeBlock(in, frames, out);
}
void ALawDecode(const std::uint8_t* in, std::uint32_t frames, std::int16_t* out, AdpcmState*) {
    ALawDecodeBlock(in, frames, out);
}
// One ADPCM frame is a byte: two samples, the first in the high nibble.
void ImaEncode(const std::int16_t* in, std::uint32_t frames, std::uint8_t* out, AdpcmState* state) {
    AdpcmEncode(in, out, static_cast<std::int32_t>(2 * frames), state);
}
void ImaDecode(const std::uint8_t* in, std::uint32_t frames, std::int16_t* out, AdpcmState* state) {
    AdpcmDecode(in, out, static_cast<std::int32_t>(2 * frames), state);
}
void G729Encode(const std::int16_t* in, std::uint32_t frames, std::uint8_t* out, AdpcmState*) {
    // Frames must go in order, since the process-wide encoder carries state between them. Frame 2
    // reads from sample 160 and writes at byte 20.
    for (std::uint32_t k = 0; k < frames; ++k)
        G729EncodeFrame(in + kG729FrameSamples * k, out + kG729FrameBytes * k);
}
void G729Decode(const std::uint8_t* in, std::uint32_t frames, std::int16_t* out, AdpcmState*) {
    // The final 0 marks each frame as received, so this path never requests concealment of an
    // erased one.
    for (std::uint32_t k = 0; k < frames; ++k)
        G729DecodeFrame(in + kG729FrameBytes * k, out + kG729FrameSamples * k, 0);
}
void G729ResetEncoder() {
    G729EncoderInit();
}
void G729ResetDecoder() {
    G729DecoderInit();
}

// Types 4 and 5 have null coders and zero geometry: check HasAudio before calling through an
// entry.
constexpr CodecInfo kCodecs[] = {
    {1, 0, "G.711 mu-law", 1, 1, &MuLawEncode, &MuLawDecode, nullptr, nullptr, nullptr},
    {2, 8, "G.711 A-law", 1, 1, &ALawEncode, &ALawDecode, nullptr, nullptr, nullptr},
    {3, 2, "IMA ADPCM", 1, 2, &ImaEncode, &ImaDecode, nullptr, nullptr, nullptr},
    {4, 4, "no codec", 0, 0, nullptr, nullptr, nullptr, nullptr, nullptr},
    {5, 4, "no codec", 0, 0, nullptr, nullptr, nullptr, nullptr, nullptr},
    {6, 18, "G.729 Annex A", kG729FrameBytes, kG729FrameSamples, &G729Encode, &G729Decode,
     &G729ResetEncoder, &G729ResetDecoder, &G729Available},
};

}  // namespace

void ResetCodecStates(std::uint16_t codecType) {
    for (const CodecInfo& c : kCodecs) {
        if (c.resetDecoder) c.resetDecoder();
        // For codecType 1, the G.729 decoders are still renewed but its encoder is left as it was.
        if (c.codecType == codecType && c.resetEncoder) c.resetEncoder();
    }
}

// The result points into the static table, so it stays valid and is not the caller's to free.
const CodecInfo* CodecByType(std::uint16_t codecType) {
    for (const CodecInfo& c : kCodecs)
        if (c.codecType == codecType) return &c;
    return nullptr;
}

const CodecInfo* CodecByPayloadType(std::uint8_t payloadType) {
    // The first entry with the payload type: codec types 4 and 5 share payload type 4.
    for (const CodecInfo& c : kCodecs)
        if (c.payloadType == payloadType) return &c;
    return nullptr;
}

}  // namespace qv

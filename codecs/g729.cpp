// G.729 Annex A over the bcg729 library. bcg729 carries the whole frame path itself: on
// encoding the 140 Hz pre-processing, the Annex A analysis, the pitch parity bit and the
// packing into the 10-byte RFC 3551 frame; on decoding the unpacking, the pitch parity check
// with its concealment, synthesis, post-filter, the 100 Hz post-processing and the saturated
// 16-bit output. So this file only owns the two channels and their lifetime.
#include "codecs/g729.h"

#include <cstring>

#if defined(QUORVEL_WITH_G729)
#include <atomic>

extern "C" {
#include <bcg729/decoder.h>
#include <bcg729/encoder.h>
}
#endif

namespace qv {

#if defined(QUORVEL_WITH_G729)
namespace {

using Encoder = bcg729EncoderChannelContextStruct;
using Decoder = bcg729DecoderChannelContextStruct;

// Process-wide channels. The pointer is atomic so that the coding threads can see whether a
// channel exists without a lock; the channel itself belongs to one thread at a time.
std::atomic<Encoder*> g_encoder{nullptr};
std::atomic<Decoder*> g_decoder{nullptr};
std::atomic<Decoder*> g_talkers[kG729TalkerDecoders] = {};  // [0] unused: g_decoder

Encoder* NewEncoder() {
    return initBcg729EncoderChannel(0);
}  // 0: no VAD/DTX (no Annex B)
Decoder* NewDecoder() {
    return initBcg729DecoderChannel();
}

// Cold path: a frame arrives before any Init. Runs once per process and allocates.
template <typename T, typename New, typename Close>
T* FirstUse(std::atomic<T*>& slot, New make, Close close) {
    T* fresh = make();
    if (fresh == nullptr) return nullptr;
    T* expected = nullptr;
    if (slot.compare_exchange_strong(expected, fresh, std::memory_order_acq_rel)) return fresh;
    close(fresh);  // someone else installed one first; use theirs
    return expected;
}

}  // namespace

bool G729Available() {
    return true;
}

void G729EncoderInit() {
    Encoder* old = g_encoder.exchange(NewEncoder(), std::memory_order_acq_rel);
    if (old != nullptr) closeBcg729EncoderChannel(old);
}

void G729DecoderInit() {
    Decoder* old = g_decoder.exchange(NewDecoder(), std::memory_order_acq_rel);
    if (old != nullptr) closeBcg729DecoderChannel(old);
    for (int t = 1; t < kG729TalkerDecoders; ++t) {
        old = g_talkers[t].exchange(NewDecoder(), std::memory_order_acq_rel);
        if (old != nullptr) closeBcg729DecoderChannel(old);
    }
}

void G729DecodeTalkerFrame(int talker, const std::uint8_t* in10, std::int16_t* out80,
                           std::int32_t erased) {
    Decoder* dec = talker > 0 && talker < kG729TalkerDecoders
                       ? g_talkers[talker].load(std::memory_order_acquire)
                       : nullptr;
    if (dec == nullptr) {
        G729DecodeFrame(in10, out80, erased);
        return;
    }
    bcg729Decoder(dec, in10, kG729FrameBytes, erased != 0 ? 1 : 0, 0, 0, out80);
}

void G729EncodeFrame(const std::int16_t* in80, std::uint8_t* out10) {
    Encoder* enc = g_encoder.load(std::memory_order_acquire);
    if (enc == nullptr) enc = FirstUse(g_encoder, NewEncoder, closeBcg729EncoderChannel);
    if (enc == nullptr) {  // out of memory: keep the frame slot defined
        std::memset(out10, 0, kG729FrameBytes);
        return;
    }
    std::uint8_t length = 0;
    bcg729Encoder(enc, in80, out10, &length);
    // Without VAD every frame is a full one; keep the slot defined whatever happens.
    if (length < kG729FrameBytes) std::memset(out10 + length, 0, kG729FrameBytes - length);
}

void G729DecodeFrame(const std::uint8_t* in10, std::int16_t* out80, std::int32_t erased) {
    Decoder* dec = g_decoder.load(std::memory_order_acquire);
    if (dec == nullptr) dec = FirstUse(g_decoder, NewDecoder, closeBcg729DecoderChannel);
    if (dec == nullptr) {
        std::memset(out80, 0, kG729FrameSamples * sizeof(std::int16_t));
        return;
    }
    bcg729Decoder(dec, in10, kG729FrameBytes, erased != 0 ? 1 : 0, 0, 0, out80);
}

#else  // built without G.729: the link reports the codec as unsupported

bool G729Available() {
    return false;
}
void G729EncoderInit() {}
void G729DecoderInit() {}

void G729EncodeFrame(const std::int16_t*, std::uint8_t* out10) {
    std::memset(out10, 0, kG729FrameBytes);
}

void G729DecodeFrame(const std::uint8_t*, std::int16_t* out80, std::int32_t) {
    std::memset(out80, 0, kG729FrameSamples * sizeof(std::int16_t));
}

void G729DecodeTalkerFrame(int, const std::uint8_t*, std::int16_t* out80, std::int32_t) {
    std::memset(out80, 0, kG729FrameSamples * sizeof(std::int16_t));
}

#endif

}  // namespace qv

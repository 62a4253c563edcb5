// Time-scaling of decoded speech without cutting it: one pitch period at a time is taken out
// (compress) or put in (stretch) by a cross-fade over two periods that match, the WSOLA way,
// so the pitch and the words stay as they were. Pauses are scaled first and by more.
//
// Pure operations over buffers that the caller owns; any thread; nothing is allocated.
#pragma once
#include <cstdint>

namespace qv {

constexpr std::uint32_t kMinPitchLag = 20;   // 2.5 ms at 8 kHz (400 Hz)
constexpr std::uint32_t kMaxPitchLag = 120;  // 15 ms (67 Hz)

// Below this mean absolute level a block is a pause: scaled without looking for the pitch.
constexpr std::uint32_t kPauseLevel = 200;

// The lag in [minLag, maxLag] whose two consecutive periods starting at `x` match best (x
// holds at least 2 * maxLag samples), and their normalised correlation (-1 to 1) in `corr`.
std::uint32_t BestPeriod(const std::int16_t* x, std::uint32_t minLag, std::uint32_t maxLag,
                         float* corr);

// Writes `in` (n samples) to `out` shortened by up to `want` samples; returns the samples
// written (n - removed). `out` holds n samples; it may not overlap `in`. Only voiced parts
// whose periods match and pauses are shortened, unless `anyPart` lets unvoiced sound (noise,
// fricatives) go by its best match too; anything else is copied as it is.
std::uint32_t CompressSpeech(const std::int16_t* in, std::uint32_t n, std::int16_t* out,
                             std::uint32_t want, bool anyPart = false);
// Below this mean absolute level a block is silence (the noise floor of a quiet room, digital
// silence): it can be shortened by almost all of it at once.
constexpr std::uint32_t kSilenceLevel = 64;

// Writes `in` (n samples) to `out` with `want` samples taken out of its middle (at least 10 ms
// is kept), the seam cross-faded; returns the samples written. For silence only.
std::uint32_t ShortenSilence(const std::int16_t* in, std::uint32_t n, std::int16_t* out,
                             std::uint32_t want);

// Writes `in` lengthened by up to `want` samples to `out`, which holds n + want; returns the
// samples written (n + added).
std::uint32_t StretchSpeech(const std::int16_t* in, std::uint32_t n, std::int16_t* out,
                            std::uint32_t want);

}  // namespace qv

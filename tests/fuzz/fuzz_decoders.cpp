// The decoders (and the ADPCM coder) on any bytes and with any state, as a caller's record or
// memory gone bad could hand them: nothing is read or written out of bounds, and the ADPCM
// state that comes back is in range. The first byte picks the codec; for ADPCM the next
// three are the state (predicted value, step index).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "codecs/adpcm.h"
#include "codecs/g711.h"
#include "codecs/g729.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 4) return 0;
    const std::uint8_t which = data[0] % 4;
    const std::uint8_t* in = data + 4;
    const std::size_t n = size - 4;
    // Exactly the room each call is owed, so that any overrun is caught.
    switch (which) {
        case 0:
        case 1: {
            std::vector<std::int16_t> out(n);
            const auto count = static_cast<std::uint32_t>(n);
            const std::uint32_t bytes = which == 0 ? qv::MuLawDecodeBlock(in, count, out.data())
                                                   : qv::ALawDecodeBlock(in, count, out.data());
            if (bytes != 2 * count) std::abort();
            break;
        }
        case 2: {
            if (n == 0) break;  // a count of 0 leaves the state as it was, in range or not
            qv::AdpcmState state;
            state.predicted = static_cast<std::int16_t>(data[1] | data[2] << 8);
            state.stepIndex = static_cast<std::int8_t>(data[3]);
            std::vector<std::int16_t> out(2 * n);
            qv::AdpcmDecode(in, out.data(), static_cast<std::int32_t>(2 * n), &state);
            if (state.stepIndex < 0 || state.stepIndex > 88) std::abort();
            // And back: any samples from the same kind of state.
            qv::AdpcmState enc;
            enc.predicted = state.predicted;
            enc.stepIndex = static_cast<std::int8_t>(data[3]);
            std::vector<std::uint8_t> codes(n);
            qv::AdpcmEncode(out.data(), codes.data(), static_cast<std::int32_t>(2 * n), &enc);
            if (enc.stepIndex < 0 || enc.stepIndex > 88) std::abort();
            break;
        }
        case 3: {
            if (!qv::G729Available()) break;
            static const bool ready = (qv::G729DecoderInit(), true);
            (void)ready;
            std::int16_t out[80];
            for (std::size_t k = 0; k + 10 <= n; k += 10)
                qv::G729DecodeFrame(in + k, out, data[1] & 1);
            break;
        }
    }
    return 0;
}

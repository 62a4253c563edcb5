// Capture automatic gain control: one instance per process, owned by the link state.
// ProcessBlock runs only on the capture callback thread; no allocation, no lock.
#pragma once
#include <cstdint>

namespace qv {

class CaptureAgc {
public:
    CaptureAgc() = default;
    std::int16_t ProcessSample(std::int16_t x);
    // Output i = ProcessSample(input i); count <= 0 does nothing; in may equal out.
    void ProcessBlock(const std::int16_t* in, std::int16_t* out, std::int32_t count);

    std::uint32_t peak = 1;
    std::int32_t windowSamples = 0;
    float gain = 1.0f;
    std::int32_t quietWindows = 0;
};

}  // namespace qv

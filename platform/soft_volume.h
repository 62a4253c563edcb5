// Software volumes that the WAV-file and null devices apply to their samples, so that the
// volume sliders work without a sound card. The software mixer writes them on the
// user-interface thread; the device threads read them (relaxed atomics, no lock).
#pragma once
#include <atomic>
#include <cstdint>

namespace qv {

struct SoftwareVolumes {
    static constexpr std::uint32_t kMax = 65535;
    std::atomic<std::uint32_t> capture{kMax};
    std::atomic<std::uint32_t> playback{kMax};
};

SoftwareVolumes& SoftVolumes();

// Scales samples in place by volume / kMax.
void ApplySoftwareVolume(std::int16_t* samples, std::size_t count, std::uint32_t volume);

}  // namespace qv

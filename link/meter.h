// Meter updates from the audio threads: look the control up through the window property "@"
// of the link's control window and hand the position to one of its dialog's meters, without
// waiting. Returns false when the control is gone (the buffer or datagram goes no further).
#pragma once
#include <cstdint>

namespace qv {

constexpr int kRemoteMeterId = 201;
constexpr int kLocalMeterId = 202;

bool UpdateMeter(int meterId, std::uint32_t level);

}  // namespace qv

// Placeholder until the capture path lands.
#include "link/capture.h"

namespace qv {
int OpenCapture() { return 0; }
int CloseCapture() { return 0; }
void CaptureCallback(HWAVEIN, UINT, DWORD_PTR, DWORD_PTR, DWORD_PTR) {}
void SendPacket(const std::uint8_t*, std::uint32_t) {}
std::uint32_t MeanAbsLevel(const std::int16_t*, std::uint32_t) { return 0; }
std::uint32_t MeterPercent(std::uint32_t) { return 0; }
WAVEFORMATEX LinkAudioFormat() { return WAVEFORMATEX{1, 1, 8000, 16000, 2, 16, 0}; }
}  // namespace qv

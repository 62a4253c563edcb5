// Placeholder until the backend lands.
#include "platform/mixer.h"
#include "platform/registry.h"
#include "platform/select.h"

namespace qv {
std::unique_ptr<IWaveDevices> MakeWaveDevices(const DeviceSpec&, const DeviceSpec&, std::string* error) { if (error) *error = "no wave backend"; return nullptr; }
}  // namespace qv

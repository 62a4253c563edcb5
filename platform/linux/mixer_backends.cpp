// Placeholder until the backend lands.
#include "platform/mixer.h"
#include "platform/registry.h"
#include "platform/select.h"

namespace qv {
std::unique_ptr<IMixer> MakeMixer(const DeviceSpec&, const DeviceSpec&) { return nullptr; }
}  // namespace qv

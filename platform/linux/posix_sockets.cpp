// Placeholder until the backend lands.
#include "platform/mixer.h"
#include "platform/registry.h"
#include "platform/select.h"

namespace qv {
std::unique_ptr<ISockets> MakePosixSockets() { return nullptr; }
}  // namespace qv

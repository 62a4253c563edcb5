// Placeholder until the backend lands.
#include "platform/mixer.h"
#include "platform/registry.h"
#include "platform/select.h"

namespace qv {
std::unique_ptr<ITimer> MakeThreadTimer() { return nullptr; }
}  // namespace qv

// Placeholder until the backend lands.
#include "platform/mixer.h"
#include "platform/registry.h"
#include "platform/select.h"

namespace qv {
std::unique_ptr<IRegistry> MakeFileRegistry() { return nullptr; }
}  // namespace qv

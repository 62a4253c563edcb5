// Registry family (to be filled with the class registry operations).
#pragma once
#include "platform/wintypes.h"

namespace qv {

class IRegistry {
public:
    virtual ~IRegistry() = default;
};

}  // namespace qv

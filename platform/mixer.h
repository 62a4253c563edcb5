// Mixer family (to be filled with the mixer operations and records).
#pragma once
#include "platform/wintypes.h"

namespace qv {

class IMixer {
public:
    virtual ~IMixer() = default;
};

}  // namespace qv

// Placeholder until the call command lands.
#include <cstdio>

#include "hosts/cli/commands.h"

namespace qv::cli {
int RunCall(int, char**) {
    std::fputs("quorvel call: not available yet\n", stderr);
    return 1;
}
}  // namespace qv::cli

// Placeholder until registration lands.
#include <cstdio>

#include "hosts/cli/commands.h"

namespace qv::cli {
int RunScript(int, char**) {
    std::fputs("quorvel script: not available yet\n", stderr);
    return 1;
}
int RunRegsvr(int, char**) {
    std::fputs("quorvel regsvr: not available yet\n", stderr);
    return 1;
}
int RunVersion() {
    std::puts("Quorvel 3.0.0.2");
    return 0;
}
}  // namespace qv::cli

// The script host's line reader on any line: it accepts or says why not, and the fixed form
// of what it accepts reads back as the same statement.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "hosts/cli/commands.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string line(reinterpret_cast<const char*>(data), size);
    if (line.find('\n') != std::string::npos) return 0;  // one line at a time, as read
    std::string canonical, error;
    if (!qv::cli::ParseScriptLine(line, &canonical, &error)) {
        if (error.empty()) std::abort();
        return 0;
    }
    std::string again, why;
    if (!qv::cli::ParseScriptLine(canonical, &again, &why) || again != canonical) std::abort();
    return 0;
}

// The registry file's reader on any text: it accepts or refuses with a line number, and what
// it accepts writes back to a text that reads as the same registry.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/registry.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    qv::CRegistryTree tree;
    std::string error;
    if (!qv::CRegistryTree::Parse(text, &tree, &error)) {
        if (error.rfind("line ", 0) != 0) std::abort();
        return 0;
    }
    qv::CRegistryTree again;
    std::string why;
    if (!qv::CRegistryTree::Parse(tree.Serialize(), &again, &why)) std::abort();
    if (!(again == tree)) std::abort();
    return 0;
}

// Small helpers on file paths, shared by the backends and the module's registration.
#pragma once
#include <string>

namespace qv {

// The directory part of a file path: "." for a bare name, "/" for a file at the root.
inline std::string DirOf(const std::string& path) {
    const std::size_t at = path.rfind('/');
    if (at == std::string::npos) return ".";
    return at == 0 ? "/" : path.substr(0, at);
}

}  // namespace qv

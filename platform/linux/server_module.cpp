// The sound servers' backends are in a module of their own (lib/libqv_server.so), loaded from
// beside this library the first time one is asked for, and kept for the life of the process:
// their streams and threads may run until the exit. Only that file is loaded, from where this
// library itself was loaded; a missing module leaves ALSA as the default, as a build without
// the servers does.
#include <dlfcn.h>

#include <string>

#include "platform/linux/wave_backend.h"

namespace qv::wavedev {
namespace {

struct ServerModule {
    const ServerBackend* pipewire = nullptr;
    const ServerBackend* pulse = nullptr;
};

ServerModule Load() {
    ServerModule m;
    Dl_info info{};
    if (!dladdr(reinterpret_cast<void*>(&PipeWireBackend), &info) || !info.dli_fname) return m;
    const std::string self = info.dli_fname;
    const std::size_t slash = self.rfind('/');
    if (slash == std::string::npos) return m;
    const std::string path = self.substr(0, slash + 1) + "libqv_server.so";
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) return m;
    using Get = const ServerBackend* (*)();
    if (auto get = reinterpret_cast<Get>(dlsym(handle, "QvPipeWireBackend"))) m.pipewire = get();
    if (auto get = reinterpret_cast<Get>(dlsym(handle, "QvPulseBackend"))) m.pulse = get();
    return m;
}

const ServerModule& Module() {
    static const ServerModule module = Load();
    return module;
}

}  // namespace

const ServerBackend* PipeWireBackend() {
    return Module().pipewire;
}

const ServerBackend* PulseBackend() {
    return Module().pulse;
}

}  // namespace qv::wavedev

// Opening a registered module so that the file that was checked is the file that is loaded.
//
// The registry names a module by path, and a path can change between a check and a load: a
// user who can write to any folder above the file can swap it or the folder for another. So
// the path is walked from the root one folder at a time (each opened relative to the one
// before, no link followed), every folder and the file itself are checked on their open
// descriptors, and the loader is then given that descriptor (/proc/self/fd/N).
//
// Who calls it: the hosts on their user-interface thread (CreateControl). Blocking file steps.
#pragma once
#include <string>

namespace qv::host {

// Opens `path` (absolute) for loading: -1 with `why` saying which folder or file is refused
// and why. A folder or file passes when its owner is root or the effective user and neither
// group nor others can write to it; a folder above the file's own may instead be sticky (as
// /tmp is), where others cannot replace what is ours. A link anywhere on the way, a file
// that is not a regular file, or a missing one is refused as well. `missing` (may be null)
// is set when the file or a folder is not there, so the caller can say the entry is stale.
int OpenCheckedModule(const std::string& path, std::string* why, bool* missing = nullptr);

// dlopen of the module open at `fd` (RTLD_NODELETE: modules stay for the process). The
// descriptor stays open as long as the module is loaded, since the module's own path is read
// through it. Null with `error` naming `path`.
void* LoadModuleDescriptor(int fd, const std::string& path, std::string* error);

}  // namespace qv::host

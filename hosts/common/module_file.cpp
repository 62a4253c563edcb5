#include "hosts/common/module_file.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <utility>
#include <vector>

namespace qv::host {

namespace {

std::string ModeText(mode_t mode) {
    char text[8];
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
    return text;
}

// Empty when `st` (a folder above the module, or its own) may hold the module.
std::string FolderProblem(const struct stat& st, bool ownFolder) {
    if (!S_ISDIR(st.st_mode)) return "is not a folder";
    if (st.st_uid != 0 && st.st_uid != ::geteuid())
        return "belongs to another user (uid " + std::to_string(st.st_uid) +
               "), who could swap the module";
    if (!(st.st_mode & (S_IWGRP | S_IWOTH))) return std::string();
    // In a sticky folder others may add names but not replace ours; the module's own folder
    // must still be closed, or anyone could put a file of the module's name there first.
    if ((st.st_mode & S_ISVTX) && !ownFolder) return std::string();
    return "can be changed by other users (mode " + ModeText(st.st_mode) + ")";
}

std::string FileProblem(const struct stat& st) {
    if (!S_ISREG(st.st_mode)) return "is not a regular file";
    if (st.st_uid != 0 && st.st_uid != ::geteuid())
        return "belongs to another user (uid " + std::to_string(st.st_uid) +
               "), who could change it";
    if (st.st_mode & (S_IWGRP | S_IWOTH))
        return "can be changed by other users (mode " + ModeText(st.st_mode) +
               "); make it writable by its owner only (chmod go-w)";
    return std::string();
}

std::string OpenProblem(int error) {
    if (error == ELOOP || error == ENOTDIR) return "is a symbolic link or not a folder";
    return std::strerror(error);
}

}  // namespace

int OpenCheckedModule(const std::string& path, std::string* why, bool* missing) {
    if (missing) *missing = false;
    if (path.empty() || path[0] != '/') {
        *why = "\"" + path + "\" is not an absolute path";
        return -1;
    }
    int dir = ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) {
        *why = std::string("/ cannot be opened: ") + std::strerror(errno);
        return -1;
    }
    std::string walked;  // the folders passed so far, for the messages
    std::size_t at = 1;
    for (;;) {
        struct stat st;
        const std::size_t slash = path.find('/', at);
        const bool last = slash == std::string::npos;
        const std::string name = path.substr(at, last ? std::string::npos : slash - at);
        // The folder `dir` is checked once its child is known to be the file or another folder.
        if (::fstat(dir, &st) != 0) {
            *why = (walked.empty() ? "/" : walked) + " cannot be examined: " + std::strerror(errno);
            ::close(dir);
            return -1;
        }
        if (const std::string p = FolderProblem(st, last); !p.empty()) {
            *why = "the folder " + (walked.empty() ? std::string("/") : walked) + " " + p;
            ::close(dir);
            return -1;
        }
        if (name.empty() || name == "." || name == "..") {
            if (last) {
                *why = path + " does not name a file";
                ::close(dir);
                return -1;
            }
            at = slash + 1;  // "//" and "/./" stay in the folder; ".." is refused below
            if (name == "..") {
                *why = path + " goes up a folder (\"..\"); give the path without it";
                ::close(dir);
                return -1;
            }
            continue;
        }
        walked += "/" + name;
        // Non-blocking: a FIFO in the module's place must not hold the host.
        const int next =
            last ? ::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)
                 : ::openat(dir, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        const int error = errno;
        ::close(dir);
        if (next < 0) {
            if (missing) *missing = error == ENOENT;
            *why = (last ? "the file " : "the folder ") + walked + " " + OpenProblem(error);
            return -1;
        }
        if (!last) {
            dir = next;
            at = slash + 1;
            continue;
        }
        if (::fstat(next, &st) != 0) {
            *why = "the file " + walked + " cannot be examined: " + std::strerror(errno);
            ::close(next);
            return -1;
        }
        if (const std::string p = FileProblem(st); !p.empty()) {
            *why = "the file " + walked + " " + p;
            ::close(next);
            return -1;
        }
        return next;
    }
}

void* LoadModuleDescriptor(int fd, const std::string& path, std::string* error) {
    const std::string byDescriptor = "/proc/self/fd/" + std::to_string(fd);
    // A module's templates and type information are referred to from shared state: it must
    // never be unmapped. RTLD_LOCAL keeps its symbols out of everyone else's way.
    void* handle = ::dlopen(byDescriptor.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
    if (!handle) {
        const char* why = ::dlerror();
        if (error) *error = "cannot load " + path + ": " + (why ? why : "unknown error");
        ::close(fd);
        return nullptr;
    }
    // The loader knows a file it has loaded by its inode, so a second load of the same module
    // returns the first one's handle; one descriptor per module is enough.
    struct stat st;
    static std::mutex mutex;
    static std::vector<std::pair<dev_t, ino_t>> kept;
    std::lock_guard<std::mutex> lock(mutex);
    if (::fstat(fd, &st) == 0) {
        const std::pair<dev_t, ino_t> id{st.st_dev, st.st_ino};
        if (std::find(kept.begin(), kept.end(), id) != kept.end())
            ::close(fd);
        else
            kept.push_back(id);
    }
    return handle;
}

}  // namespace qv::host

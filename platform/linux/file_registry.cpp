// The file-backed registry: one readable text file (CRegistryTree's text form), shared by
// every process of the user. A read takes no lock: it reads the whole file, and since every
// write goes to a temporary file in the same directory which is synced and then renamed over
// the old one, a reader sees the old file or the new one, never a mix, and a crash leaves one
// of the two. A change reads, changes and writes the file under an exclusive flock(2) on
// "<file>.lock" beside it; a transaction holds that lock across many changes and writes once.
//
// No other user may hold up or read our store: the file and its lock are created 0600, and
// directories made for them 0700. A writer waits for the lock only so long, and a signal
// that a handler catches (a host's stop) ends the wait at once. A temporary file left by a
// writer that was killed is removed by the next writer, which alone can tell it is stale.
//
// A file that does not parse is never overwritten: every operation on it fails with
// ERROR_BADDB until it is repaired by hand, and LastProblem names its file and line.
#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

#include "platform/paths.h"
#include "platform/registry.h"
#include "platform/select.h"

namespace qv {
namespace {

constexpr off_t kMaxRegistryBytes = 16 * 1024 * 1024;
constexpr mode_t kFileMode = 0600;
constexpr mode_t kDirMode = 0700;
constexpr std::size_t kTempSuffix = 6;  // mkostemp's XXXXXX

std::string BaseOf(const std::string& path) {
    const std::size_t at = path.rfind('/');
    return at == std::string::npos ? path : path.substr(at + 1);
}

// mkdir -p of `dir`; what it makes is the owner's alone.
bool MakeDirs(const std::string& dir) {
    struct stat st;
    if (::stat(dir.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
    const std::string parent = DirOf(dir);
    if (parent != dir && !MakeDirs(parent)) return false;
    return ::mkdir(dir.c_str(), kDirMode) == 0 || errno == EEXIST;
}

// What the open `fd` is when it is not a regular file ("a FIFO"), else null.
const char* NotRegularFile(int fd) {
    struct stat st;
    if (::fstat(fd, &st) != 0) return "unreadable";
    if (S_ISREG(st.st_mode)) return nullptr;
    if (S_ISFIFO(st.st_mode)) return "a FIFO";
    if (S_ISSOCK(st.st_mode)) return "a socket";
    if (S_ISDIR(st.st_mode)) return "a folder";
    return "a device";
}

// Sleeps `ms`; false when a signal was caught meanwhile.
bool Nap(int ms) {
    timespec t{ms / 1000, static_cast<long>(ms % 1000) * 1000000L};
    return ::nanosleep(&t, nullptr) == 0;
}

// The exclusive lock on "<file>.lock", held until destroyed.
class CWriteLock {
public:
    // ERROR_SUCCESS, or the failure with `problem` set.
    LONG Acquire(const std::string& path, int waitMs, std::string* problem) {
        m_fd =
            ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, kFileMode);
        if (m_fd < 0) {
            *problem = "cannot open the registry lock " + path + ": " + std::strerror(errno);
            return ERROR_CANTWRITE;
        }
        if (const char* kind = NotRegularFile(m_fd)) {
            *problem =
                "the registry lock " + path + " is " + kind + ", not a regular file: remove it";
            return Release(ERROR_CANTWRITE);
        }
        // A lock file made by an older version may be readable by all, and any process that
        // can open it can lock it: make it ours alone for the next time.
        struct stat st;
        if (::fstat(m_fd, &st) == 0 && st.st_uid == ::geteuid() && (st.st_mode & 077))
            ::fchmod(m_fd, kFileMode);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
        int napMs = 2;
        for (;;) {
            if (::flock(m_fd, LOCK_EX | LOCK_NB) == 0) return ERROR_SUCCESS;
            if (errno != EWOULDBLOCK && errno != EINTR) {
                *problem = "cannot lock the registry lock " + path + ": " + std::strerror(errno);
                return Release(ERROR_CANTWRITE);
            }
            if (std::chrono::steady_clock::now() >= deadline) {
                char held[96];
                std::snprintf(held, sizeof held, " held for %.1f s", waitMs / 1000.0);
                *problem = "the registry is locked by another process (" + path + held +
                           "); try again when it is done";
                return Release(ERROR_LOCK_VIOLATION);
            }
            if (!Nap(napMs)) {
                *problem = "the wait for the registry lock " + path + " was interrupted";
                return Release(ERROR_OPERATION_ABORTED);
            }
            napMs = napMs < 50 ? napMs * 2 : 50;
        }
    }
    ~CWriteLock() { Release(ERROR_SUCCESS); }

private:
    LONG Release(LONG rc) {
        if (m_fd >= 0) ::close(m_fd);  // closing releases the lock
        m_fd = -1;
        return rc;
    }
    int m_fd = -1;
};

class CFileRegistry : public IRegistry {
public:
    CFileRegistry(std::string path, const FileRegistryOptions& options)
        : m_path(std::move(path)), m_lockPath(m_path + ".lock"), m_options(options) {}

    LONG CreateKey(const std::string& key, bool* created) override {
        return Change([&](CRegistryTree& t) { return t.CreateKey(key, created); });
    }
    LONG OpenKey(const std::string& key) override {
        return Look([&](const CRegistryTree& t) {
            if (!CRegistryTree::IsValidKey(key)) return ERROR_INVALID_PARAMETER;
            return t.HasKey(key) ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND;
        });
    }
    LONG SetValue(const std::string& key, const std::string& name,
                  const std::string& data) override {
        return Change([&](CRegistryTree& t) { return t.SetValue(key, name, data); });
    }
    LONG QueryValue(const std::string& key, const std::string& name, std::string* data) override {
        return Look([&](const CRegistryTree& t) { return t.QueryValue(key, name, data); });
    }
    LONG DeleteValue(const std::string& key, const std::string& name) override {
        return Change([&](CRegistryTree& t) { return t.DeleteValue(key, name); });
    }
    LONG DeleteKey(const std::string& key) override {
        return Change([&](CRegistryTree& t) { return t.DeleteKey(key); });
    }
    LONG DeleteTree(const std::string& key) override {
        return Change([&](CRegistryTree& t) { return t.DeleteTree(key); });
    }
    LONG EnumKeys(const std::string& key, std::vector<std::string>* names) override {
        return Look([&](const CRegistryTree& t) { return t.EnumKeys(key, names); });
    }
    LONG EnumValues(const std::string& key,
                    std::vector<std::pair<std::string, std::string>>* values) override {
        return Look([&](const CRegistryTree& t) { return t.EnumValues(key, values); });
    }

    LONG BeginTransaction() override {
        m_mutex.lock();  // held by this thread until the matching EndTransaction
        if (m_depth > 0) {
            ++m_depth;
            return ERROR_SUCCESS;
        }
        try {
            auto tx = std::make_unique<Transaction>();
            LONG rc = Lock(&tx->lock);
            if (rc == ERROR_SUCCESS) rc = Load(&tx->tree);
            if (rc == ERROR_SUCCESS) {
                tx->before = tx->tree;
                m_tx = std::move(tx);
                m_depth = 1;
                return ERROR_SUCCESS;
            }
            m_mutex.unlock();
            return rc;
        } catch (...) {
            m_mutex.unlock();
            return ERROR_OUTOFMEMORY;
        }
    }

    LONG EndTransaction() override {
        std::unique_lock<std::recursive_mutex> hold(m_mutex, std::adopt_lock);
        if (m_depth == 0) {
            hold.release();  // it was not ours to give back
            return ERROR_INVALID_PARAMETER;
        }
        if (--m_depth > 0) return ERROR_SUCCESS;
        const std::unique_ptr<Transaction> tx = std::move(m_tx);
        try {
            return tx->tree == tx->before ? ERROR_SUCCESS : Save(tx->tree);
        } catch (...) {
            return ERROR_OUTOFMEMORY;
        }
    }

    std::string LastProblem() const override {
        std::lock_guard<std::recursive_mutex> hold(m_mutex);
        return m_problem;
    }

private:
    struct Transaction {
        CWriteLock lock;
        CRegistryTree tree;
        CRegistryTree before;
    };

    LONG Problem(LONG rc, std::string text) const {
        m_problem = std::move(text);
        return rc;
    }

    // Reads the file into `tree`; a missing file is an empty registry.
    LONG Load(CRegistryTree* tree) const {
        // Non-blocking, so that a FIFO in the file's place cannot hold every host.
        const int fd = ::open(m_path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) {
            if (errno == ENOENT) {
                *tree = CRegistryTree();
                return ERROR_SUCCESS;
            }
            return Problem(ERROR_CANTREAD, "the registry file " + m_path +
                                               " cannot be read: " + std::strerror(errno));
        }
        if (const char* kind = NotRegularFile(fd)) {
            ::close(fd);
            return Problem(ERROR_CANTREAD, "the registry file " + m_path + " is " + kind +
                                               ", not a regular file: remove it or set "
                                               "QUORVEL_REGISTRY to a file");
        }
        std::string text;
        char buf[8192];
        bool tooLarge = false;
        for (;;) {
            const ssize_t n = ::read(fd, buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                const int why = errno;
                ::close(fd);
                return Problem(ERROR_CANTREAD, "the registry file " + m_path +
                                                   " cannot be read: " + std::strerror(why));
            }
            if (n == 0) break;
            text.append(buf, static_cast<std::size_t>(n));
            if (text.size() > static_cast<std::size_t>(kMaxRegistryBytes)) {
                tooLarge = true;
                break;
            }
        }
        ::close(fd);
        if (tooLarge)
            return Problem(ERROR_BADDB, "the registry file " + m_path +
                                            " is damaged: it is larger than 16 MiB; it was left "
                                            "as it is: repair or remove it");
        std::string error;
        if (!CRegistryTree::Parse(text, tree, &error))
            return Problem(ERROR_BADDB, "the registry file " + m_path + " is damaged at " + error +
                                            "; it was left as it is: repair or remove it");
        return ERROR_SUCCESS;
    }

    LONG Lock(CWriteLock* lock) {
        if (!MakeDirs(DirOf(m_path)))
            return Problem(ERROR_CANTWRITE, "cannot make the registry's folder " + DirOf(m_path) +
                                                ": " + std::strerror(errno));
        std::string why;
        const LONG rc = lock->Acquire(m_lockPath, m_options.lockWaitMs, &why);
        if (rc != ERROR_SUCCESS) return Problem(rc, why);
        RemoveStaleTemporaries();
        return ERROR_SUCCESS;
    }

    // Temporary files exist only while their writer holds the lock; with the lock held, any
    // left are from a writer that was killed.
    void RemoveStaleTemporaries() const {
        const std::string dir = DirOf(m_path);
        const std::string prefix = BaseOf(m_path) + ".";
        DIR* d = ::opendir(dir.c_str());
        if (!d) return;
        const int dfd = ::dirfd(d);
        while (const dirent* e = ::readdir(d)) {
            const std::string name = e->d_name;
            if (name.size() != prefix.size() + kTempSuffix ||
                name.compare(0, prefix.size(), prefix) != 0)
                continue;
            struct stat st;
            if (::fstatat(dfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                S_ISREG(st.st_mode) && st.st_uid == ::geteuid())
                ::unlinkat(dfd, name.c_str(), 0);
        }
        ::closedir(d);
    }

    LONG Save(const CRegistryTree& tree) const {
        const std::string dir = DirOf(m_path);
        std::string temp = m_path + "." + std::string(kTempSuffix, 'X');
        std::vector<char> name(temp.begin(), temp.end());
        name.push_back('\0');
        const int fd = ::mkostemp(name.data(), O_CLOEXEC);
        if (fd < 0)
            return Problem(ERROR_CANTWRITE, "cannot write the registry file " + m_path + ": " +
                                                std::strerror(errno));
        temp = name.data();
        const std::string text = tree.Serialize();
        bool ok = ::fchmod(fd, kFileMode) == 0;
        std::size_t done = 0;
        while (ok && done < text.size()) {
            const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0)
                ok = false;
            else
                done += static_cast<std::size_t>(n);
        }
        ok = ok && ::fsync(fd) == 0;
        ok = (::close(fd) == 0) && ok;
        ok = ok && ::rename(temp.c_str(), m_path.c_str()) == 0;
        if (!ok) {
            const int why = errno;
            ::unlink(temp.c_str());
            return Problem(ERROR_CANTWRITE,
                           "cannot write the registry file " + m_path + ": " + std::strerror(why));
        }
        // The rename itself must reach the disk too.
        const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dfd >= 0) {
            ::fsync(dfd);
            ::close(dfd);
        }
        return ERROR_SUCCESS;
    }

    template <class F>
    LONG Look(F&& f) const {
        if (m_path.empty()) return ERROR_CANTOPEN;
        std::lock_guard<std::recursive_mutex> hold(m_mutex);
        try {
            if (m_tx) return f(static_cast<const CRegistryTree&>(m_tx->tree));
            CRegistryTree tree;
            const LONG rc = Load(&tree);
            if (rc != ERROR_SUCCESS) return rc;
            return f(static_cast<const CRegistryTree&>(tree));
        } catch (...) {
            return ERROR_OUTOFMEMORY;
        }
    }

    template <class F>
    LONG Change(F&& f) {
        if (m_path.empty()) return ERROR_CANTOPEN;
        std::lock_guard<std::recursive_mutex> hold(m_mutex);
        try {
            if (m_tx) return f(m_tx->tree);
            CWriteLock lock;
            LONG rc = Lock(&lock);
            if (rc != ERROR_SUCCESS) return rc;
            CRegistryTree tree;
            rc = Load(&tree);
            if (rc != ERROR_SUCCESS) return rc;
            const CRegistryTree before = tree;
            rc = f(tree);
            if (rc != ERROR_SUCCESS || tree == before) return rc;
            return Save(tree);
        } catch (...) {
            return ERROR_OUTOFMEMORY;
        }
    }

    const std::string m_path;
    const std::string m_lockPath;
    const FileRegistryOptions m_options;
    // Orders this process's own users of the store; a transaction holds it throughout.
    mutable std::recursive_mutex m_mutex;
    int m_depth = 0;
    std::unique_ptr<Transaction> m_tx;
    mutable std::string m_problem;
};

std::string Absolute(const std::string& path) {
    if (path.empty() || path[0] == '/') return path;
    char cwd[4096];
    if (!::getcwd(cwd, sizeof cwd)) return path;
    return std::string(cwd) + "/" + path;
}

}  // namespace

std::string DefaultRegistryPath() {
    if (const char* p = std::getenv("QUORVEL_REGISTRY"); p && *p) return Absolute(p);
    // XDG: a relative XDG_DATA_HOME is invalid and is ignored.
    if (const char* d = std::getenv("XDG_DATA_HOME"); d && d[0] == '/')
        return std::string(d) + "/quorvel/registry";
    std::string home;
    if (const char* h = std::getenv("HOME"); h && *h) {
        home = h;
    } else if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) {
        home = pw->pw_dir;
    }
    if (home.empty()) return std::string();
    return home + "/.local/share/quorvel/registry";
}

std::unique_ptr<IRegistry> MakeFileRegistryAt(const std::string& path,
                                              const FileRegistryOptions& options) {
    return std::make_unique<CFileRegistry>(Absolute(path), options);
}

std::unique_ptr<IRegistry> MakeFileRegistry() {
    return MakeFileRegistryAt(DefaultRegistryPath());
}

}  // namespace qv

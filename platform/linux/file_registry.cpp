// The file-backed registry: one readable text file (CRegistryTree's text form), shared by
// every process of the user. Each operation reads the whole file under a shared lock, or, to
// change it, reads it, changes it and writes it back under an exclusive lock; a write goes
// to a temporary file in the same directory which is synced and then renamed over the old
// one, so a reader (even one that takes no lock) sees the old file or the new one, never a
// mix, and a crash leaves one of the two. The lock is flock(2) on "<file>.lock" beside it.
//
// Files are created 0644 (directories 0755, less the umask): the registry names modules and
// holds no secrets. A file that does not parse is never overwritten: every operation on it
// fails with ERROR_BADDB until it is repaired by hand.
#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/registry.h"
#include "platform/select.h"

namespace qv {
namespace {

constexpr off_t kMaxRegistryBytes = 16 * 1024 * 1024;

std::string DirOf(const std::string& path) {
    const std::size_t at = path.rfind('/');
    if (at == std::string::npos) return ".";
    return at == 0 ? "/" : path.substr(0, at);
}

// mkdir -p of `dir`.
bool MakeDirs(const std::string& dir) {
    struct stat st;
    if (::stat(dir.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
    const std::string parent = DirOf(dir);
    if (parent != dir && !MakeDirs(parent)) return false;
    return ::mkdir(dir.c_str(), 0755) == 0 || errno == EEXIST;
}

class CFileLock {
public:
    CFileLock(const std::string& path, bool exclusive, bool create) {
        const int flags = O_CLOEXEC | (create ? (O_RDWR | O_CREAT) : O_RDONLY);
        m_fd = ::open(path.c_str(), flags, 0644);
        if (m_fd < 0) return;
        int rc;
        do rc = ::flock(m_fd, exclusive ? LOCK_EX : LOCK_SH);
        while (rc != 0 && errno == EINTR);
        if (rc != 0) {
            ::close(m_fd);
            m_fd = -1;
        }
    }
    ~CFileLock() {
        if (m_fd >= 0) ::close(m_fd);  // closing releases the lock
    }
    CFileLock(const CFileLock&) = delete;
    CFileLock& operator=(const CFileLock&) = delete;
    bool Held() const { return m_fd >= 0; }

private:
    int m_fd = -1;
};

class CFileRegistry : public IRegistry {
public:
    explicit CFileRegistry(std::string path) : m_path(std::move(path)), m_lockPath(m_path + ".lock") {}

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

private:
    // Reads the file into `tree`; a missing file is an empty registry.
    LONG Load(CRegistryTree* tree) const {
        const int fd = ::open(m_path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            if (errno == ENOENT) {
                *tree = CRegistryTree();
                return ERROR_SUCCESS;
            }
            return ERROR_CANTREAD;
        }
        struct stat st;
        if (::fstat(fd, &st) != 0 || st.st_size > kMaxRegistryBytes) {
            ::close(fd);
            return st.st_size > kMaxRegistryBytes ? ERROR_BADDB : ERROR_CANTREAD;
        }
        std::string text;
        char buf[8192];
        for (;;) {
            const ssize_t n = ::read(fd, buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                ::close(fd);
                return ERROR_CANTREAD;
            }
            if (n == 0) break;
            text.append(buf, static_cast<std::size_t>(n));
            if (text.size() > static_cast<std::size_t>(kMaxRegistryBytes)) {
                ::close(fd);
                return ERROR_BADDB;
            }
        }
        ::close(fd);
        return CRegistryTree::Parse(text, tree, nullptr) ? ERROR_SUCCESS : ERROR_BADDB;
    }

    LONG Save(const CRegistryTree& tree) const {
        const std::string dir = DirOf(m_path);
        std::string temp = m_path + ".XXXXXX";
        std::vector<char> name(temp.begin(), temp.end());
        name.push_back('\0');
        const int fd = ::mkostemp(name.data(), O_CLOEXEC);
        if (fd < 0) return ERROR_CANTWRITE;
        temp = name.data();
        const std::string text = tree.Serialize();
        bool ok = ::fchmod(fd, 0644) == 0;
        std::size_t done = 0;
        while (ok && done < text.size()) {
            const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) ok = false;
            else done += static_cast<std::size_t>(n);
        }
        ok = ok && ::fsync(fd) == 0;
        ok = (::close(fd) == 0) && ok;
        ok = ok && ::rename(temp.c_str(), m_path.c_str()) == 0;
        if (!ok) {
            ::unlink(temp.c_str());
            return ERROR_CANTWRITE;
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
        try {
            // Readers need the lock only to wait out a writer; the rename keeps every read
            // whole, so a lock file that cannot be opened (read-only place) is no obstacle.
            CFileLock lock(m_lockPath, false, false);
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
        try {
            if (!MakeDirs(DirOf(m_path))) return ERROR_CANTWRITE;
            CFileLock lock(m_lockPath, true, true);
            if (!lock.Held()) return ERROR_CANTWRITE;
            CRegistryTree tree;
            LONG rc = Load(&tree);
            if (rc != ERROR_SUCCESS) return rc;
            const CRegistryTree before = tree;
            rc = f(tree);
            if (rc != ERROR_SUCCESS || tree == before) return rc;
            return Save(tree);
        } catch (...) {
            return ERROR_OUTOFMEMORY;
        }
    }

    std::string m_path;
    std::string m_lockPath;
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

std::unique_ptr<IRegistry> MakeFileRegistryAt(const std::string& path) {
    return std::make_unique<CFileRegistry>(Absolute(path));
}

std::unique_ptr<IRegistry> MakeFileRegistry() { return MakeFileRegistryAt(DefaultRegistryPath()); }

}  // namespace qv

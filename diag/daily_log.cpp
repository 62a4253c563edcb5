// The file sink of LogMessage: numbered, size-limited parts per day in ./log.
//
// No handle stays open between lines, so other programs may read, move or delete the files at
// any time; each line finds the directory and its part afresh.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "diag/log.h"

namespace qv {
namespace {

constexpr off_t kPartSizeLimit = 6000000;  // a part of exactly this size still takes a line
constexpr unsigned kPartsPerDay = 100;
constexpr std::size_t kPathBufferSize = 260;
constexpr std::size_t kMaxCwdLength = kPathBufferSize - 5;  // room for "/log" and terminator
constexpr mode_t kLogDirMode = 0700;                        // the parts are the owner's alone
constexpr mode_t kPartMode = 0600;

// The file step of one line, the part counter with it; the only lock of the system.
std::mutex g_fileMutex;
std::uint16_t g_partCounter = 0;

// "<log dir>/YYYYMMDDnn.log"
struct PartPath {
    char text[kPathBufferSize + 16];
};

bool FormPartPath(PartPath& out, const char* logDir, const char* date, unsigned part) {
    const int n = std::snprintf(out.text, sizeof out.text, "%s/%s%02u.log", logDir, date, part);
    return n > 0 && static_cast<std::size_t>(n) < sizeof out.text;
}

int OpenPart(const char* logDir, const char* date, unsigned part) {
    PartPath path;
    if (!FormPartPath(path, logDir, date, part)) return -1;
    int fd;
    do {
        fd = ::open(path.text, O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, kPartMode);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

// A part whose size cannot be read counts as not full.
bool PartFull(int fd) {
    struct stat st;
    return ::fstat(fd, &st) == 0 && st.st_size > kPartSizeLimit;
}

bool PartExists(const char* logDir, const char* date, unsigned part) {
    PartPath path;
    if (!FormPartPath(path, logDir, date, part)) return false;
    const int fd = ::open(path.text, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

// "<cwd>/log", with a single separator when the current directory is the root.
bool FindLogDir(char (&logDir)[kPathBufferSize]) {
    char cwd[kPathBufferSize];
    if (::getcwd(cwd, sizeof cwd) == nullptr) return false;
    const std::size_t cwdLength = std::strlen(cwd);
    if (cwdLength == 0 || cwdLength > kMaxCwdLength) return false;
    const char* separator = cwd[cwdLength - 1] == '/' ? "" : "/";
    const int n = std::snprintf(logDir, sizeof logDir, "%s%slog", cwd, separator);
    if (n <= 0 || static_cast<std::size_t>(n) >= sizeof logDir) return false;

    struct stat st;
    if (::stat(logDir, &st) != 0) {
        ::mkdir(logDir, kLogDirMode);  // one level; a racing creator is as good as our own
        if (::stat(logDir, &st) != 0) return false;
    }
    return S_ISDIR(st.st_mode);
}

bool FormDate(char (&date)[16]) {
    const std::time_t now = LogClockNow();
    std::tm local{};
    if (localtime_r(&now, &local) == nullptr) return false;
    const int n = std::snprintf(date, sizeof date, "%04d%02d%02d", local.tm_year + 1900,
                                local.tm_mon + 1, local.tm_mday);
    return n == 8;
}

}  // namespace

int WriteDailyLog(const char* line) {
    if (line == nullptr) return -1;
    return WriteDailyLog(line, std::strlen(line));
}

int WriteDailyLog(const char* line, std::size_t length) {
    if (line == nullptr) return -1;
    std::lock_guard<std::mutex> lock(g_fileMutex);

    // The day is read here, after the caller's stamp: a line stamped just before midnight may
    // open the next day's file.
    char date[16];
    if (!FormDate(date)) return -1;

    char logDir[kPathBufferSize];
    if (!FindLogDir(logDir)) return -1;

    // A new day, or a removed part 00, starts the numbering again.
    if (!PartExists(logDir, date, 0)) g_partCounter = 0;

    int fd = OpenPart(logDir, date, g_partCounter % kPartsPerDay);
    if (fd < 0) return -1;
    unsigned advanced = 0;
    while (PartFull(fd)) {
        ::close(fd);
        ++g_partCounter;
        if (++advanced >= kPartsPerDay) return -1;  // every part of the day is full
        fd = OpenPart(logDir, date, g_partCounter % kPartsPerDay);
        if (fd < 0) return -1;
    }

    ssize_t written;
    do {
        written = ::write(fd, line, length);
    } while (written < 0 && errno == EINTR);
    ::close(fd);
    return written < 0 ? -1 : 0;
}

}  // namespace qv

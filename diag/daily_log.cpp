// The file sink of LogMessage: numbered, size-limited parts per day in ./log.
//
// No handle stays open between lines, so other programs may read, move or delete the files at
// any time; each line finds the directory and its part afresh.
//
// The current directory may be one that other users can write to. The log directory is used
// only when it is the effective user's and no one else may write in it, and parts are opened
// relative to that opened directory without following links, so no one can point a line at a
// file of their choosing.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>

#include <fcntl.h>
#include <sys/file.h>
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

// "YYYYMMDDnn.log", inside the log directory.
struct PartName {
    char text[32];
};

bool FormPartName(PartName& out, const char* date, unsigned part) {
    const int n = std::snprintf(out.text, sizeof out.text, "%s%02u.log", date, part);
    return n > 0 && static_cast<std::size_t>(n) < sizeof out.text;
}

int OpenPart(int logDir, const char* date, unsigned part) {
    PartName name;
    if (!FormPartName(name, date, part)) return -1;
    int fd;
    do {
        fd = ::openat(logDir, name.text,
                      O_RDWR | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, kPartMode);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return -1;
    // A fifo or device in a part's place would block or swallow lines.
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// A part whose size cannot be read counts as not full.
bool PartFull(int fd) {
    struct stat st;
    return ::fstat(fd, &st) == 0 && st.st_size > kPartSizeLimit;
}

bool PartExists(int logDir, const char* date, unsigned part) {
    PartName name;
    if (!FormPartName(name, date, part)) return false;
    // Non-blocking, so a fifo in its place cannot hold the writer.
    const int fd = ::openat(logDir, name.text, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

// Writes all of the line or, when the disk is full or the write fails part way, none of it:
// the part is cut back to where the line began, so the next line starts on a line of its own.
// Other processes append to the same part: the part's lock keeps our writers apart, and the cut
// is made only when the part still ends with our partial line (a writer that ignores the lock
// may have appended after it; its line is kept, and ours stays cut short).
bool AppendWhole(int fd, const char* line, std::size_t length) {
    int rc;
    do rc = ::flock(fd, LOCK_EX);
    while (rc != 0 && errno == EINTR);
    const bool locked = rc == 0;
    struct stat st;
    bool whole = false;
    if (::fstat(fd, &st) == 0) {
        const off_t before = st.st_size;
        std::size_t done = 0;
        while (done < length) {
            const ssize_t n = ::write(fd, line + done, length - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            done += static_cast<std::size_t>(n);
        }
        whole = done == length;
        if (!whole && done > 0 && ::fstat(fd, &st) == 0 &&
            st.st_size == before + static_cast<off_t>(done)) {
            do rc = ::ftruncate(fd, before);
            while (rc != 0 && errno == EINTR);
        }
    }
    if (locked) ::flock(fd, LOCK_UN);
    return whole;
}

bool FormLogDirPath(char (&logDir)[kPathBufferSize]) {
    char cwd[kPathBufferSize];
    if (::getcwd(cwd, sizeof cwd) == nullptr) return false;
    const std::size_t cwdLength = std::strlen(cwd);
    if (cwdLength == 0 || cwdLength > kMaxCwdLength) return false;
    const char* separator = cwd[cwdLength - 1] == '/' ? "" : "/";
    const int n = std::snprintf(logDir, sizeof logDir, "%s%slog", cwd, separator);
    return n > 0 && static_cast<std::size_t>(n) < sizeof logDir;
}

// "log" as a link is followed only when the link is the user's own: anyone who may write in
// the current folder could otherwise point our lines at a folder of ours they chose. The
// target is read from the link that was checked, so a swap after the check does not count.
int OpenOwnLink(const char* logDir) {
    const int link = ::open(logDir, O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (link < 0) return -1;
    struct stat st;
    char target[kPathBufferSize];
    ssize_t n = -1;
    if (::fstat(link, &st) == 0 && S_ISLNK(st.st_mode) && st.st_uid == ::geteuid())
        n = ::readlinkat(link, "", target, sizeof target - 1);
    ::close(link);
    if (n <= 0 || static_cast<std::size_t>(n) >= sizeof target - 1) return -1;
    target[n] = '\0';
    // A relative target is relative to the link's folder, the current one.
    return ::open(target, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

// Opens "<cwd>/log" (a single separator when the current directory is the root), creating it
// when missing; -1 when it cannot be used or is not ours alone.
int OpenLogDir() {
    char logDir[kPathBufferSize];
    if (!FormLogDirPath(logDir)) return -1;
    int fd = ::open(logDir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT) {
        ::mkdir(logDir, kLogDirMode);  // one level; a racing creator is as good as our own
        fd = ::open(logDir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
    if (fd < 0 && (errno == ELOOP || errno == ENOTDIR)) fd = OpenOwnLink(logDir);
    if (fd < 0) return -1;
    // Checked on the opened directory itself, so it cannot be swapped after the check.
    struct stat st;
    if (::fstat(fd, &st) != 0 || st.st_uid != ::geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH))) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool FormDate(char (&date)[16]) {
    const std::time_t now = LogClockNow();
    std::tm local{};
    if (localtime_r(&now, &local) == nullptr) return false;
    const int n = std::snprintf(date, sizeof date, "%04d%02d%02d", local.tm_year + 1900,
                                local.tm_mon + 1, local.tm_mday);
    return n == 8;
}

int WriteToPart(int logDir, const char* date, const char* line, std::size_t length) {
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
    const bool written = AppendWhole(fd, line, length);
    ::close(fd);
    return written ? 0 : -1;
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

    const int logDir = OpenLogDir();
    if (logDir < 0) return -1;
    const int result = WriteToPart(logDir, date, line, length);
    ::close(logDir);
    return result;
}

}  // namespace qv

#include "diag/log.h"

#include "diag/log_ring.h"
#include "platform/backend_messages.h"
#include "platform/platform.h"
#include "platform/realtime.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <pthread.h>
#include <unistd.h>

namespace qv {
namespace {

// One line: the 20-character stamp, at most 4073 characters of message, CR LF and the
// terminator fill the 4096 bytes exactly.
constexpr std::size_t kLineBufferSize = 4096;
constexpr std::size_t kStampLength = 20;
constexpr std::size_t kMaxMessageLength = kLineBufferSize - kStampLength - 3;
static_assert(kMaxMessageLength == 4073);

bool SwitchFromEnvironment() {
    const char* value = std::getenv("QUORVEL_LOG_TO_FILE");
    return value != nullptr && std::strcmp(value, "1") == 0;
}

std::atomic<bool>& FileSwitch() {
    static std::atomic<bool> on{SwitchFromEnvironment()};
    return on;
}

// Settle the switch while the module loads, so no callback thread ever takes the first-use path
// and the environment is read exactly once.
[[maybe_unused]] const bool g_switchSettled = (FileSwitch(), true);

// The sound library's own reports are diagnostic lines like ours, not text on the terminal.
// They come mostly from the devices' own threads (an xrun met while reading or writing),
// outside the link's callbacks: they take the ring's road, which never waits on the output.
void LogBackendMessage(const char* line) {
    const CRealTimeScope deviceThread;
    LogMessage("%s", line);
}
[[maybe_unused]] const bool g_backendRouted = (SetBackendMessageSink(&LogBackendMessage), true);

std::atomic<LogSink> g_stdoutSink{nullptr};

// Writes exactly kStampLength characters at `out` (no terminator). A time that local time cannot
// express as a four-digit year gets a zero stamp rather than a longer one.
void FormStamp(std::time_t now, char* out) {
    std::tm local{};
    char text[64];
    int n = -1;
    if (localtime_r(&now, &local) != nullptr && local.tm_year >= -1900 &&
        local.tm_year <= 9999 - 1900) {
        n = std::snprintf(text, sizeof text, "%04d/%02d/%02d %02d:%02d:%02d ", local.tm_year + 1900,
                          local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min,
                          local.tm_sec);
    }
    if (n != static_cast<int>(kStampLength)) {
        std::memcpy(text, "0000/00/00 00:00:00 ", kStampLength);
    }
    std::memcpy(out, text, kStampLength);
}

// One write(2) to standard output. A reader that has gone away must not kill the host: SIGPIPE
// is held back on this thread for the write and a SIGPIPE it raised is taken off again.
void WriteStdout(const char* text, std::size_t length) {
    sigset_t pipeOnly;
    sigset_t saved;
    sigemptyset(&pipeOnly);
    sigaddset(&pipeOnly, SIGPIPE);
    const bool masked = pthread_sigmask(SIG_BLOCK, &pipeOnly, &saved) == 0;
    sigset_t pending;
    sigemptyset(&pending);
    const bool wasPending = masked && sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE);

    ssize_t written;
    do {
        written = ::write(STDOUT_FILENO, text, length);
    } while (written < 0 && errno == EINTR);

    if (masked) {
        if (written < 0 && errno == EPIPE && !wasPending) {
            const timespec zero{0, 0};
            while (sigtimedwait(&pipeOnly, nullptr, &zero) < 0 && errno == EINTR) {
            }
        }
        pthread_sigmask(SIG_SETMASK, &saved, nullptr);
    }
}

}  // namespace

bool LogToFile() {
    return FileSwitch().load(std::memory_order_relaxed);
}

void SetLogToFile(bool on) {
    FileSwitch().store(on, std::memory_order_relaxed);
}

std::time_t LogClockNow() {
    ITimer* timer = CurrentPlatform().timer;
    return timer != nullptr ? timer->CurrentTime() : std::time(nullptr);
}

void SetLogStdoutSink(LogSink sink) {
    g_stdoutSink.store(sink, std::memory_order_release);
}

namespace {

// Writes out one finished line: to the sink or standard output, or stamped to the file.
void WriteLine(const RingLine& l) {
    if (!l.toFile) {
        // The stamp belongs to the file sink only; the standard-output line is the message.
        const LogSink sink = g_stdoutSink.load(std::memory_order_acquire);
        if (sink != nullptr) {
            sink(l.text, l.length);
        } else {
            WriteStdout(l.text, l.length);
        }
        return;
    }
    char line[kLineBufferSize];
    FormStamp(l.stamp, line);
    const std::size_t length = l.length < kMaxMessageLength + 2 ? l.length : kMaxMessageLength + 2;
    std::memcpy(line + kStampLength, l.text, length);
    WriteDailyLog(line, kStampLength + length);
}

void WriteOrdinaryLine(void* line) {
    WriteLine(*static_cast<const RingLine*>(line));
}

// What the audio threads left is written out at exit, unless a stalled output holds the
// writer (the exit does not wait for it).
struct CFlushAtExit {
    ~CFlushAtExit() { DrainRing(&WriteLine, nullptr, nullptr, false); }
} g_flushAtExit;

}  // namespace

void StartLogWriter() {
    StartRingWriter(&WriteLine);
}

void FlushLogLines() {
    DrainRing(&WriteLine);
}

std::uint64_t LogLinesLost() {
    return RingLinesLost();
}

void LogMessage(const char* format, ...) {
    if (format == nullptr) return;
    // Callers often log right after a failed call; keep its errno for them.
    const int savedErrno = errno;
    const bool toFile = LogToFile();

    char message[kMaxMessageLength + 3];
    va_list args;
    va_start(args, format);
    const int expanded = std::vsnprintf(message, kMaxMessageLength + 1, format, args);
    va_end(args);
    std::size_t length = 0;
    if (expanded > 0) {
        length = static_cast<std::size_t>(expanded) < kMaxMessageLength
                     ? static_cast<std::size_t>(expanded)
                     : kMaxMessageLength;
    }
    message[length++] = '\r';
    message[length++] = '\n';
    message[length] = '\0';

    // The clock is read now (a cheap call), the stamp formed when the line is written out:
    // local time takes a lock.
    const std::time_t stamp = toFile ? LogClockNow() : 0;
    if (OnRealTimeThread()) {
        // An audio thread never waits on a terminal, a disk or a sink's lock.
        PushRingLine(stamp, toFile, message, length);
    } else {
        // After what the audio threads logged before it, in one turn with the writer thread.
        RingLine line{stamp, toFile, length, message};
        DrainRing(&WriteLine, &WriteOrdinaryLine, &line);
    }
    errno = savedErrno;
}

}  // namespace qv

// Diagnostic lines: the system's only report of failures and of a few state changes.
//
// Callers: every subsystem, on the host's user-interface thread and on the wave-in, wave-out and
// multimedia timer callback threads, at any time the module is loaded (also before a link starts
// and after it stops). Callers never look at a result; a failure to log is silent.
//
// Lines from the real-time callbacks (threads marked by CRealTimeScope) are formatted on the
// caller's stack and put into a fixed ring (log_ring.h): no allocation, no lock, no blocking;
// a line that finds the ring full is counted lost, and a line with the count follows. A writer
// thread (StartLogWriter) writes them out in order; any other thread's line first writes out
// what waits in the ring and then its own, so lines keep the order in which they were logged.
// Written out, a line costs one write(2) of the message and CR LF to standard output (or the
// installed sink), or with file logging on the stamped line goes to WriteDailyLog.
#pragma once
#include <cstddef>
#include <cstdint>
#include <ctime>

namespace qv {

// Expands `format` into a fixed stack buffer (the message is cut to 4073 characters), appends
// CR LF and hands the line to one sink. The expanded text is written as plain bytes: a "%" that
// the expansion produced is printed as it stands.
void LogMessage(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Starts the thread that writes out the real-time threads' lines (once; it stays for the
// process). Ordinary threads only: the link's start calls it.
void StartLogWriter();
// Writes out, on the calling (ordinary) thread, every line that waits in the ring.
void FlushLogLines();
// Lines from the real-time threads lost for a full ring, since the process started.
std::uint64_t LogLinesLost();

// Winsock error code to its blank-padded name; never empty, valid for the process's life.
// Constant texts, no state: safe from any thread at the same moment.
const char* WsaErrorName(std::int32_t code);

// File logging switch; off at load, turned on by QUORVEL_LOG_TO_FILE=1 in the environment (read
// once, at load). Nothing in the system sets it; SetLogToFile is for tests and hosts.
bool LogToFile();
void SetLogToFile(bool on);

// File sink: appends the finished line to today's part under ./log. 0 written, -1 dropped.
// Serialised by one process-wide lock; never changes the current directory.
int WriteDailyLog(const char* line);
// The same for a line of `length` bytes that need not be terminated (LogMessage's own path, so a
// message with an embedded NUL still keeps its CR LF).
int WriteDailyLog(const char* line, std::size_t length);

// The clock that log stamps and the daily files read: the current platform's timer's calendar
// time (time() without a timer), read once.
std::time_t LogClockNow();

// Test hook: captures what the standard-output sink would write (nullptr restores stdout).
using LogSink = void (*)(const char* text, std::size_t length);
void SetLogStdoutSink(LogSink sink);

}  // namespace qv

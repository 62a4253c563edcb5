// Diagnostic lines. LogMessage may be called from any thread at any time; with file logging off
// it costs one formatting and one write to standard output and allocates nothing.
#pragma once
#include <cstddef>
#include <cstdint>
#include <ctime>

namespace qv {

void LogMessage(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Winsock error code to its blank-padded name; never empty, valid for the process's life.
const char* WsaErrorName(std::int32_t code);

// File logging switch; off at load, turned on by QUORVEL_LOG_TO_FILE=1 in the environment.
bool LogToFile();
void SetLogToFile(bool on);

// File sink: appends the finished line to today's part under ./log. 0 written, -1 dropped.
int WriteDailyLog(const char* line);

// The clock that log stamps and the daily files read; tests install their own.
using LogClock = std::time_t (*)();
void SetLogClock(LogClock clock);  // nullptr restores time()

// Test hook: captures what the standard-output sink would write (nullptr restores stdout).
using LogSink = void (*)(const char* text, std::size_t length);
void SetLogStdoutSink(LogSink sink);

}  // namespace qv

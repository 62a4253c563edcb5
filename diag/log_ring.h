// The real-time threads' road for diagnostic lines: a fixed ring of finished lines that the
// audio threads fill without waiting, emptied in order by a thread that may block (on a
// terminal, a disk, a host's sink) or by the next ordinary line.
//
// Who calls it: log.cpp only. Push runs on the capture, timer and playout callback threads;
// the rest on ordinary threads.
#pragma once
#include <cstddef>
#include <cstdint>
#include <ctime>

namespace qv {

// One finished line as it waits in the ring.
struct RingLine {
    std::time_t stamp;  // when it was logged, for the file's stamp
    bool toFile;        // the file switch when it was logged
    std::size_t length;
    const char* text;  // the message, CR LF included (no stamp)
};

// Writes out one line (to standard output, the sink or the file); set once, by log.cpp.
using RingWriter = void (*)(const RingLine& line);

// Copies the line into the ring and wakes the writer thread; when the ring is full the line
// is counted lost instead. Never blocks, never allocates. `length` is at most kRingTextBytes.
void PushRingLine(std::time_t stamp, bool toFile, const char* text, std::size_t length);
constexpr std::size_t kRingTextBytes = 4080;

// Writes out what waits in the ring, in order, and a line with the count of lines lost where
// they were lost. Serialised with the writer thread; `then`, if given, runs under the same
// turn, so an ordinary line comes after every line pushed before it. With `wait` false it
// gives up (false) when another thread is writing out (the process's exit must not wait on
// a stalled output).
bool DrainRing(RingWriter writer, void (*then)(void*) = nullptr, void* context = nullptr,
               bool wait = true);

// Starts the writer thread if it is not running (an ordinary thread; it may allocate). It
// runs for the life of the process: a stalled output never holds up a link's stop.
void StartRingWriter(RingWriter writer);

// Lines lost since the process started, for tests and summaries.
std::uint64_t RingLinesLost();

}  // namespace qv

// Lines from the audio callbacks: they never wait on the output, come out in the order in
// which they were logged (mixed with ordinary lines), and a full ring is said with a count.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "diag/log.h"
#include "platform/realtime.h"

namespace qv {
namespace {

// A sink that records lines and the threads that wrote them, and can be held shut.
struct CHeldSink {
    static CHeldSink* current;
    std::mutex mutex;
    std::condition_variable changed;
    bool held = false;
    bool waiting = false;
    std::vector<std::string> lines;
    std::vector<std::thread::id> writers;

    static void Write(const char* text, std::size_t length) {
        CHeldSink& s = *current;
        std::unique_lock<std::mutex> lock(s.mutex);
        s.waiting = s.held;
        s.changed.notify_all();
        s.changed.wait(lock, [&] { return !s.held; });
        s.waiting = false;
        std::string line(text, length);
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
        s.lines.push_back(line);
        s.writers.push_back(std::this_thread::get_id());
        s.changed.notify_all();
    }
    void Hold(bool on) {
        std::lock_guard<std::mutex> lock(mutex);
        held = on;
        changed.notify_all();
    }
    void AwaitWaiting() {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [&] { return waiting; });
    }
    std::vector<std::string> Lines() {
        std::lock_guard<std::mutex> lock(mutex);
        return lines;
    }
};
CHeldSink* CHeldSink::current = nullptr;

class LogRingTest : public ::testing::Test {
protected:
    void SetUp() override {
        SetLogToFile(false);
        FlushLogLines();
        CHeldSink::current = &sink;
        SetLogStdoutSink(&CHeldSink::Write);
    }
    void TearDown() override {
        sink.Hold(false);
        FlushLogLines();
        SetLogStdoutSink(nullptr);
    }
    CHeldSink sink;
};

void RealTimeLine(const char* text, int n) {
    const CRealTimeScope realTime;
    LogMessage("%s %d", text, n);
}

TEST_F(LogRingTest, AudioAndOrdinaryLinesComeOutInTheirOrder) {
    // Before the writer thread runs (or beside it), an ordinary line writes out what waits
    // before itself.
    RealTimeLine("audio", 1);
    LogMessage("ordinary %d", 2);
    RealTimeLine("audio", 3);
    RealTimeLine("audio", 4);
    LogMessage("ordinary %d", 5);
    EXPECT_EQ(
        (std::vector<std::string>{"audio 1", "ordinary 2", "audio 3", "audio 4", "ordinary 5"}),
        sink.Lines());

    // With the writer thread, from two audio threads at once: each thread's lines in order.
    StartLogWriter();
    std::thread a([] {
        for (int i = 0; i < 20; ++i) RealTimeLine("a", i);
    });
    std::thread b([] {
        for (int i = 0; i < 20; ++i) RealTimeLine("b", i);
    });
    a.join();
    b.join();
    FlushLogLines();
    int nextA = 0, nextB = 0;
    for (const std::string& l : sink.Lines()) {
        if (l.rfind("a ", 0) == 0) {
            EXPECT_EQ("a " + std::to_string(nextA++), l);
        } else if (l.rfind("b ", 0) == 0) {
            EXPECT_EQ("b " + std::to_string(nextB++), l);
        }
        EXPECT_EQ(std::string::npos, l.find("lost"));
    }
    EXPECT_EQ(20, nextA);
    EXPECT_EQ(20, nextB);
}

// The output stalls (a terminal that stopped reading): the audio thread goes on at once, the
// ring keeps what it holds, and what did not fit is counted where it was lost.
TEST_F(LogRingTest, AStalledOutputCostsLinesNotTime) {
    StartLogWriter();
    sink.Hold(true);
    RealTimeLine("first", 0);
    sink.AwaitWaiting();  // the writer thread is stuck in the sink with it
    const std::uint64_t lostBefore = LogLinesLost();
    std::thread::id audioId;
    std::thread audio([&audioId] {
        audioId = std::this_thread::get_id();
        for (int i = 1; i < 200; ++i) RealTimeLine("line", i);
    });
    audio.join();  // returns although nothing can be written: no line waited
    const std::uint64_t lost = LogLinesLost() - lostBefore;
    EXPECT_GT(lost, 0u);
    sink.Hold(false);
    FlushLogLines();

    const std::vector<std::string> lines = sink.Lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ("first 0", lines[0]);
    // The lines that fitted, in order, then one line with the count of those that did not.
    std::size_t i = 1;
    for (int n = 1; i < lines.size() && lines[i].rfind("line ", 0) == 0; ++i, ++n)
        EXPECT_EQ("line " + std::to_string(n), lines[i]);
    ASSERT_EQ(i + 1, lines.size());
    EXPECT_EQ(0u, lines[i].find(std::to_string(lost) + " diagnostic lines lost")) << lines[i];
    EXPECT_EQ(199u, (i - 1) + lost);

    // None of them was written by the audio thread itself.
    for (std::thread::id id : sink.writers) EXPECT_NE(id, audioId);
}

}  // namespace
}  // namespace qv

// Diagnostic lines on standard output and the Winsock error names.
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "diag/log.h"

namespace qv {
namespace {

// ---- WsaErrorName ---------------------------------------------------------------------------

struct NameCase {
    std::int32_t code;
    // Holds the trailing spaces too: the comparison is exact, so a name returned without its
    // padding fails.
    const char* expected;
};

TEST(WsaErrorName, ReturnsPaddedNamesAndUnknownOutsideTheTable) {
    const NameCase cases[] = {
        {10004, "WSAEINTR  "},
        {10024, "WSAEMFILE "},
        {10035, "WSAEWOULDBLOCK      "},
        {10048, "WSAEADDRINUSE       "},
        {10049, "WSAEADDRNOTAVAIL    "},
        {10071, "WSAEREMOTE          "},
        {10091, "WSASYSNOTREADY         "},
        {10093, "WSANOTINITIALISED      "},
        {10101, "WSAEDISCON             "},
        {10106, "WSAEPROVIDERFAILEDINIT "},
        {10112, "WSAEREFUSED            "},
        // Just outside the range, the gaps inside it, host-lookup codes and odd values.
        {10003, "Unknown error"},
        {10113, "Unknown error"},
        {10005, "Unknown error"},
        {10008, "Unknown error"},
        {10023, "Unknown error"},
        {10034, "Unknown error"},
        {10072, "Unknown error"},
        {10090, "Unknown error"},
        {10094, "Unknown error"},
        {10100, "Unknown error"},
        {11001, "Unknown error"},
        {11004, "Unknown error"},
        {0, "Unknown error"},
        {-1, "Unknown error"},
        {INT32_MIN, "Unknown error"},
        {INT32_MAX, "Unknown error"},
    };
    for (const NameCase& c : cases) {
        SCOPED_TRACE(c.code);
        // EXPECT_STREQ compares the characters; EXPECT_EQ on two const char* would compare
        // addresses.
        EXPECT_STREQ(WsaErrorName(c.code), c.expected);
    }
}

// The whole table: each group's codes and names in code order, padded to the group's width;
// every other code of the range is unknown.
TEST(WsaErrorName, RangeHolds58NamesEachPaddedToItsGroupWidth) {
    // codes and names are matched by index, so both lists must keep the same order. width counts
    // the padding but not the terminator.
    struct Group {
        std::vector<std::int32_t> codes;
        std::size_t width;
        std::vector<const char*> names;
    };
    // Both ends are included: run(10035, 10071) gives 37 codes, one for each name in that group.
    auto run = [](std::int32_t first, std::int32_t last) {
        std::vector<std::int32_t> v;
        for (std::int32_t c = first; c <= last; ++c) v.push_back(c);
        return v;
    };
    const Group groups[] = {
        {{10004, 10009, 10013, 10014, 10022, 10024},
         10,
         {"WSAEINTR", "WSAEBADF", "WSAEACCES", "WSAEFAULT", "WSAEINVAL", "WSAEMFILE"}},
        {run(10035, 10071),
         20,
         {"WSAEWOULDBLOCK",     "WSAEINPROGRESS",     "WSAEALREADY",      "WSAENOTSOCK",
          "WSAEDESTADDRREQ",    "WSAEMSGSIZE",        "WSAEPROTOTYPE",    "WSAENOPROTOOPT",
          "WSAEPROTONOSUPPORT", "WSAESOCKTNOSUPPORT", "WSAEOPNOTSUPP",    "WSAEPFNOSUPPORT",
          "WSAEAFNOSUPPORT",    "WSAEADDRINUSE",      "WSAEADDRNOTAVAIL", "WSAENETDOWN",
          "WSAENETUNREACH",     "WSAENETRESET",       "WSAECONNABORTED",  "WSAECONNRESET",
          "WSAENOBUFS",         "WSAEISCONN",         "WSAENOTCONN",      "WSAESHUTDOWN",
          "WSAETOOMANYREFS",    "WSAETIMEDOUT",       "WSAECONNREFUSED",  "WSAELOOP",
          "WSAENAMETOOLONG",    "WSAEHOSTDOWN",       "WSAEHOSTUNREACH",  "WSAENOTEMPTY",
          "WSAEPROCLIM",        "WSAEUSERS",          "WSAEDQUOT",        "WSAESTALE",
          "WSAEREMOTE"}},
        {{10091, 10092, 10093}, 23, {"WSASYSNOTREADY", "WSAVERNOTSUPPORTED", "WSANOTINITIALISED"}},
        {run(10101, 10112),
         23,
         {"WSAEDISCON", "WSAENOMORE", "WSAECANCELLED", "WSAEINVALIDPROCTABLE",
          "WSAEINVALIDPROVIDER", "WSAEPROVIDERFAILEDINIT", "WSASYSCALLFAILURE",
          "WSASERVICE_NOT_FOUND", "WSATYPE_NOT_FOUND", "WSA_E_NO_MORE", "WSA_E_CANCELLED",
          "WSAEREFUSED"}},
    };
    std::set<std::int32_t> named;
    for (const Group& g : groups) {
        // Fatal on purpose: with fewer names than codes, the loop below would index past the end
        // of names.
        ASSERT_EQ(g.codes.size(), g.names.size());
        for (std::size_t i = 0; i < g.codes.size(); ++i) {
            SCOPED_TRACE(g.codes[i]);
            std::string padded = g.names[i];
            // Appends spaces up to the width, so "WSAEINTR" (8 characters) gains two in the group
            // of width 10. A name longer than the width would be cut instead; the longest here,
            // "WSAEPROVIDERFAILEDINIT", has 22 characters in a group of 23.
            padded.resize(g.width, ' ');
            EXPECT_EQ(padded, WsaErrorName(g.codes[i]));
            named.insert(g.codes[i]);
        }
    }
    // The groups hold 6 + 37 + 3 + 12 codes. A code listed twice would enter the set once and
    // bring the count below 58.
    EXPECT_EQ(58u, named.size());
    // Walks all 109 codes from the first named one to the last, which leaves 51 that must be
    // unknown.
    for (std::int32_t code = 10004; code <= 10112; ++code)
        if (!named.count(code)) {
            EXPECT_STREQ("Unknown error", WsaErrorName(code)) << code;
        }
}

// All three pointers are taken before any is checked. If the function built its text in one reused
// buffer, the later calls would have overwritten what first points to.
TEST(WsaErrorName, EarlierTextsStayAsReturned) {
    const char* first = WsaErrorName(10048);
    const char* second = WsaErrorName(10013);
    const char* third = WsaErrorName(99);
    EXPECT_STREQ(first, "WSAEADDRINUSE       ");
    EXPECT_STREQ(second, "WSAEACCES ");
    EXPECT_STREQ(third, "Unknown error");
    // Compares the addresses, not the texts: two names must not share storage.
    EXPECT_NE(first, second);
}

// ---- LogMessage to standard output ---------------------------------------------------------

std::mutex g_capturedMutex;
std::vector<std::string> g_captured;  // one entry per sink call

// The sink is set as a plain function pointer, so it has no object to carry state and collects
// into the globals above. Each call adds one entry, which lets the tests check that a line arrives
// in a single call.
void RawSink(const char* text, std::size_t length) {
    std::lock_guard<std::mutex> lock(g_capturedMutex);
    g_captured.emplace_back(text, length);
}

class LogStdout : public ::testing::Test {
protected:
    void SetUp() override {
        SetLogToFile(false);
        g_captured.clear();
        SetLogStdoutSink(&RawSink);
    }
    // The sink is global to the process. Left in place, it would keep the LogRealStdout tests
    // below from reaching file descriptor 1.
    void TearDown() override { SetLogStdoutSink(nullptr); }
};

TEST_F(LogStdout, LineIsTheMessageAndCrLfWithoutStamp) {
    LogMessage("bind failed(%s)!   %s(%d)", WsaErrorName(10048), "link/udp_socket.cpp", 42);
    ASSERT_EQ(g_captured.size(), 1u);
    EXPECT_EQ(g_captured[0], "bind failed(WSAEADDRINUSE       )!   link/udp_socket.cpp(42)\r\n");
}

TEST_F(LogStdout, PercentInTheExpandedTextIsPrintedUnchanged) {
    // The text comes in as an argument. If the expanded line were used as a format again, its %d,
    // %s and %n would be read as conversions with no arguments behind them.
    LogMessage("%s", "100% sure %d %s %n");
    LogMessage("level 50%%   %s(%d)", "x.cpp", 7);
    ASSERT_EQ(g_captured.size(), 2u);
    EXPECT_EQ(g_captured[0], "100% sure %d %s %n\r\n");
    EXPECT_EQ(g_captured[1], "level 50%   x.cpp(7)\r\n");
}

TEST_F(LogStdout, LongMessageIsCutTo4073CharactersAndKeepsCrLf) {
    struct {
        std::size_t length;
        std::size_t kept;
    } const cases[] = {{4072, 4072}, {4073, 4073}, {4074, 4073}, {10000, 4073}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.length);
        // SetUp clears the list once per test, not per case, so without this the size check would
        // fail from the second case on.
        g_captured.clear();
        const std::string message(c.length, 'm');
        LogMessage("%s", message.c_str());
        ASSERT_EQ(g_captured.size(), 1u);
        EXPECT_EQ(g_captured[0], std::string(c.kept, 'm') + "\r\n");
    }
}

TEST_F(LogStdout, KeepsTheCallersErrno) {
    errno = EADDRINUSE;
    LogMessage("after a failed call   %s(%d)", "x.cpp", 1);
    EXPECT_EQ(errno, EADDRINUSE);
}

// Points file descriptor 1 at a pipe for the life of the object.
class StdoutToPipe {
public:
    StdoutToPipe() {
        // Text still buffered in stdio must go out before the switch, or a later flush would send
        // it into the pipe and mix it with the lines under test.
        std::fflush(stdout);
        // EXPECT rather than ASSERT, since a fatal assertion returns from the function and cannot
        // be used in a constructor.
        EXPECT_EQ(::pipe(m_fds), 0);
        m_saved = ::dup(STDOUT_FILENO);
        ::dup2(m_fds[1], STDOUT_FILENO);
    }
    ~StdoutToPipe() {
        Restore();
        if (m_fds[0] >= 0) ::close(m_fds[0]);
    }
    // Closes both write ends, the copy on descriptor 1 and m_fds[1], because a reader sees end of
    // file only when none is left open. m_saved at -1 marks it as done, so the destructor may call
    // it again after a test has.
    void Restore() {
        if (m_saved < 0) return;
        ::dup2(m_saved, STDOUT_FILENO);
        ::close(m_saved);
        ::close(m_fds[1]);
        m_saved = -1;
    }
    void CloseReader() {
        ::close(m_fds[0]);
        // Keeps the destructor from closing the same number twice, when it might already belong to
        // another open file.
        m_fds[0] = -1;
    }
    // Everything written, once the writers are done and Restore() has run.
    std::string Drain() {
        std::string all;
        char chunk[8192];
        ssize_t n;
        while ((n = ::read(m_fds[0], chunk, sizeof chunk)) > 0) all.append(chunk, n);
        return all;
    }
    int ReadFd() const { return m_fds[0]; }

private:
    int m_fds[2] = {-1, -1};
    int m_saved = -1;
};

TEST(LogRealStdout, WritesTheLineToFileDescriptorOne) {
    SetLogToFile(false);
    SetLogStdoutSink(nullptr);
    StdoutToPipe out;
    LogMessage("waveOut opened   %s(%d)", "link/playout.cpp", 12);
    // Must come before Drain(), which would otherwise wait forever for the end of the pipe.
    // Reading only afterwards works because one short line fits in the pipe's buffer.
    out.Restore();
    EXPECT_EQ(out.Drain(), "waveOut opened   link/playout.cpp(12)\r\n");
}

TEST(LogRealStdout, LinesFromManyThreadsArriveWhole) {
    SetLogToFile(false);
    SetLogStdoutSink(nullptr);
    constexpr int kThreads = 6;
    constexpr int kLines = 200;
    StdoutToPipe out;
    std::string received;
    // The 1200 lines come to more than 390,000 bytes, beyond a pipe's usual capacity, so without a
    // reader running alongside, the writers would block and never be joined.
    std::thread reader([&] {
        char chunk[8192];
        ssize_t n;
        while ((n = ::read(out.ReadFd(), chunk, sizeof chunk)) > 0) received.append(chunk, n);
    });
    std::vector<std::thread> writers;
    const std::string padding(300, 'p');
    for (int t = 0; t < kThreads; ++t) {
        // t is copied because the loop changes it while the threads run; padding may be a
        // reference since it outlives the joins.
        writers.emplace_back([t, &padding] {
            for (int i = 0; i < kLines; ++i)
                LogMessage("thread %d line %d %s   %s(%d)", t, i, padding.c_str(), "t.cpp", 1);
        });
    }
    for (auto& w : writers) w.join();
    // The order matters: the writers finish, then the write ends close, then the reader meets end
    // of file and can be joined. Only after that join may this thread read received.
    out.Restore();
    reader.join();

    std::set<std::string> lines;
    std::size_t start = 0;
    while (start < received.size()) {
        const std::size_t end = received.find("\r\n", start);
        // Text after the last CR LF means a line was cut short.
        ASSERT_NE(end, std::string::npos);
        lines.insert(received.substr(start, end - start));
        start = end + 2;
    }
    // A lost line makes the set smaller, and a torn one fails the exact lookup below. The order of
    // arrival is left open, as the threads run freely.
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kLines));
    for (int t = 0; t < kThreads; ++t) {
        for (int i = 0; i < kLines; ++i) {
            const std::string expected = "thread " + std::to_string(t) + " line " +
                                         std::to_string(i) + " " + padding + "   t.cpp(1)";
            EXPECT_EQ(lines.count(expected), 1u);
        }
    }
}

TEST(LogRealStdout, ReaderGoneDoesNotKillTheCallerNorLeaveASignal) {
    SetLogToFile(false);
    SetLogStdoutSink(nullptr);
    // Default disposition: a stray SIGPIPE would end this test process.
    struct sigaction dflt {};
    struct sigaction saved {};
    dflt.sa_handler = SIG_DFL;
    sigemptyset(&dflt.sa_mask);
    ASSERT_EQ(sigaction(SIGPIPE, &dflt, &saved), 0);
    {
        StdoutToPipe out;
        // With no read end left, a write to the pipe fails with EPIPE and raises SIGPIPE.
        out.CloseReader();
        // Differs from the EPIPE of the failed write, so an errno leaking out of LogMessage would
        // show.
        errno = ENOBUFS;
        LogMessage("nobody reads this   %s(%d)", "x.cpp", 2);
        EXPECT_EQ(errno, ENOBUFS);
        out.Restore();
    }
    sigset_t pending;
    sigemptyset(&pending);
    ASSERT_EQ(sigpending(&pending), 0);
    // A SIGPIPE blocked during the write but never collected would still be pending here, and
    // would strike once unblocked.
    EXPECT_FALSE(sigismember(&pending, SIGPIPE));
    sigaction(SIGPIPE, &saved, nullptr);
}

}  // namespace
}  // namespace qv

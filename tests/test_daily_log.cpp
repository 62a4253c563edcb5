// Daily log files: parts, size limit, numbering, failures that drop a line, the current directory.
// Each test works in its own temporary directory, which it makes the current directory.
#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "diag/log.h"
#include "platform/fake/fake_timer.h"
#include "platform/platform.h"

namespace qv {
namespace {

namespace fs = std::filesystem;

// Writes lines through WriteDailyLog and LogMessage into real files and checks names, sizes and
// contents. The fixture replaces the platform's timer, so both the date in a file name and the
// stamp in a line come from g_script, read through ScriptedClock. The log keeps its current part
// number from one test to the next, so tests that depend on where numbering starts call
// RestartCounter. The paths are relative, so the helpers and the log agree only while the current
// directory is the one under test.
constexpr off_t kOverLimit = 6000001;

// tm counts years from 1900 and months from 0, so 2004 and 6 become 104 and 5. timegm reads the
// fields as UTC whatever the TZ setting.
std::time_t Utc(int year, int month, int day, int hour = 12, int minute = 0, int second = 0) {
    std::tm t{};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_sec = second;
    return timegm(&t);
}

// The clock the log reads: returns the scripted times in order, then repeats the last one.
// Read by logging threads, so the position is atomic; the script itself is set between lines.
std::vector<std::time_t> g_script;
std::atomic<std::size_t> g_next{0};
// Counts the clock reads since the last Script call, so that a test can tell how often one line
// asks for the time.
std::atomic<std::size_t> g_reads{0};

std::time_t ScriptedClock() {
    ++g_reads;
    // The index stops at the last entry: a script of two times is read as 0, 1, 1, 1. The script
    // must hold at least one time, or size() - 1 wraps around; SetUp provides one before any line
    // is written.
    return g_script[std::min(g_next++, g_script.size() - 1)];
}

void Script(std::initializer_list<std::time_t> times) {
    g_script.assign(times);
    g_next = 0;
    g_reads = 0;
}

std::string CurrentDir() {
    char buffer[4096];
    return ::getcwd(buffer, sizeof buffer) != nullptr ? buffer : "";
}

// The part number has at least two digits: "20040615" and 3 give log/2004061503.log.
std::string PartName(const char* date, int part) {
    char name[32];
    std::snprintf(name, sizeof name, "log/%s%02d.log", date, part);
    return name;
}

// Returns -1 for a missing file, which keeps it apart from an empty one of size 0; tests use it to
// show that a part was not made.
off_t SizeOf(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

// Binary mode keeps each CR LF as written. A file that cannot be opened reads as an empty string.
std::string Contents(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// With the error code overload, a directory that cannot be opened yields the end iterator, so the
// count is 0 and nothing is thrown.
std::size_t EntriesIn(const std::string& dir) {
    std::error_code ec;
    return static_cast<std::size_t>(
        std::distance(fs::directory_iterator(dir, ec), fs::directory_iterator()));
}

// Sparse parts just over the limit: full without using the disk.
void MakeFullParts(const char* date, int first, int last) {
    fs::create_directories("log");
    for (int part = first; part <= last; ++part) {
        const int fd = ::open(PartName(date, part).c_str(), O_WRONLY | O_CREAT, 0600);
        ASSERT_GE(fd, 0);
        // Sets the size to 6000001, one byte more than the largest part that still takes a line.
        // An existing file is not emptied first but stretched, its old text staying at the front.
        ASSERT_EQ(::ftruncate(fd, kOverLimit), 0);
        ::close(fd);
    }
}

void MakePart(const char* date, int part, off_t size) {
    fs::create_directories("log");
    const int fd = ::open(PartName(date, part).c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, size), 0);
    ::close(fd);
}

// The log's clock is the platform timer's calendar time: a fake timer reads the script.
class DailyLog : public ::testing::Test {
protected:
    DailyLog() : m_platform(WithScriptedClock()) {}
    // Copies the current platform and swaps only the timer, so the rest keeps working as before.
    Platform WithScriptedClock() {
        m_timer.SetWallClock(&ScriptedClock);
        Platform p = CurrentPlatform();
        p.timer = &m_timer;
        return p;
    }

    void SetUp() override {
        ::setenv("TZ", "UTC", 1);
        ::tzset();
        // Fixes the mode of folders the tests make themselves: 0777 without 022 is 0755, which the
        // log accepts. Under a umask of 002 they would be 0775, writable by the group, and the log
        // would refuse them.
        m_savedUmask = ::umask(022);
        m_savedCwd = CurrentDir();
        std::string pattern = (fs::temp_directory_path() / "quorvel-diag-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        // getcwd returns a path without links, so the root is resolved too; otherwise the
        // comparison in TearDown could fail where the temporary directory is reached through a
        // link.
        m_root = fs::canonical(pattern).string();
        ASSERT_EQ(::chdir(m_root.c_str()), 0);
        Script({Utc(2004, 6, 15, 9, 5, 7)});
        SetLogToFile(false);
    }

    void TearDown() override {
        // The writer must never move the process's current directory.
        EXPECT_EQ(CurrentDir(), m_root);
        SetLogToFile(false);
        SetLogStdoutSink(nullptr);
        // Leaves the temporary directory before it is deleted, so that the next test starts from a
        // directory that exists.
        EXPECT_EQ(::chdir(m_savedCwd.c_str()), 0);
        std::error_code ec;
        fs::remove_all(m_root, ec);
        ::umask(m_savedUmask);
    }

    // Puts the part counter back to 0, as in a freshly loaded module: the first line of a day
    // whose part 00 does not exist restarts it.
    void RestartCounter() {
        // Kept by value because Script replaces the whole vector. The scratch line is dated
        // 1999-12-31, a day the tests do not use, and its file is removed afterwards, but the log
        // directory stays. Replaying the saved script from its start leaves the test's own times
        // unused.
        const std::vector<std::time_t> saved = g_script;
        Script({Utc(1999, 12, 31)});
        const std::string scratch = PartName("19991231", 0);
        fs::remove(scratch);
        ASSERT_EQ(WriteDailyLog("restart\r\n"), 0);
        fs::remove(scratch);
        g_script = saved;
        g_next = 0;
    }

    std::string m_root;
    // Must stay declared before m_platform: that member's initializer already uses the timer, and
    // destruction in reverse order keeps the timer alive until m_platform is gone.
    fake::CFakeTimer m_timer;
    ScopedPlatform m_platform;
    std::string m_savedCwd;
    mode_t m_savedUmask = 0;
};

TEST_F(DailyLog, FirstLineCreatesTheLogDirAndPart00) {
    ASSERT_FALSE(fs::exists("log"));
    EXPECT_EQ(WriteDailyLog("2004/06/15 09:05:07 first\r\n"), 0);
    EXPECT_TRUE(fs::is_directory("log"));
    EXPECT_EQ(Contents(PartName("20040615", 0)), "2004/06/15 09:05:07 first\r\n");
    EXPECT_EQ(WriteDailyLog("second\r\n"), 0);
    EXPECT_EQ(Contents(PartName("20040615", 0)), "2004/06/15 09:05:07 first\r\nsecond\r\n");
    // Both lines went into one file; a second entry would mean that a new part was started without
    // need.
    EXPECT_EQ(EntriesIn("log"), 1u);
}

TEST_F(DailyLog, NewDayRestartsNumberingAtPart00) {
    RestartCounter();
    MakeFullParts("20040615", 0, 2);
    ASSERT_EQ(WriteDailyLog("late in the day\r\n"), 0);
    ASSERT_EQ(Contents(PartName("20040615", 3)), "late in the day\r\n");  // counter now 3

    // Part 00 of the new day does not exist, which sends the counter from 3 back to 0. Without
    // that restart the line would land in part 03, which the last check rules out.
    Script({Utc(2004, 6, 16, 0, 0, 1)});
    EXPECT_EQ(WriteDailyLog("next day\r\n"), 0);
    EXPECT_EQ(WriteDailyLog("and again\r\n"), 0);
    EXPECT_EQ(Contents(PartName("20040616", 0)), "next day\r\nand again\r\n");
    EXPECT_EQ(SizeOf(PartName("20040616", 3)), -1);
}

TEST_F(DailyLog, PartTakesLinesUpToTheLimitAndThenTheNextPartStarts) {
    struct {
        off_t size;
        int expectedPart;
    } const cases[] = {{5999999, 0}, {6000000, 0}, {6000001, 1}};
    // Each case gets a day of its own, so the parts of one case cannot be found by the next.
    int day = 1;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        char date[16];
        std::snprintf(date, sizeof date, "200407%02d", day);
        // day is raised only after the date text was built, so the file name and the clock mean
        // the same day.
        Script({Utc(2004, 7, day++)});
        RestartCounter();
        MakePart(date, 0, c.size);
        const std::string line = "one line\r\n";
        ASSERT_EQ(WriteDailyLog(line.c_str()), 0);
        if (c.expectedPart == 0) {
            // The size is tested before the write, not after it. A part of exactly 6000000 bytes
            // still takes the 10-byte line and ends at 6000010; only one that is already larger is
            // passed over.
            EXPECT_EQ(SizeOf(PartName(date, 0)), c.size + static_cast<off_t>(line.size()));
            EXPECT_EQ(SizeOf(PartName(date, 1)), -1);
        } else {
            EXPECT_EQ(SizeOf(PartName(date, 0)), c.size);
            EXPECT_EQ(Contents(PartName(date, 1)), line);
        }
    }
}

TEST_F(DailyLog, FreshCounterWalksPastFullPartsToTheFirstFreeOne) {
    RestartCounter();
    MakeFullParts("20040615", 0, 4);
    EXPECT_EQ(WriteDailyLog("to five\r\n"), 0);
    // The first line walked past parts 00 to 04; this one has to stay in part 05, where the
    // counter now stands.
    EXPECT_EQ(WriteDailyLog("still five\r\n"), 0);
    EXPECT_EQ(Contents(PartName("20040615", 5)), "to five\r\nstill five\r\n");
    for (int part = 0; part <= 4; ++part) EXPECT_EQ(SizeOf(PartName("20040615", part)), kOverLimit);
    EXPECT_EQ(EntriesIn("log"), 6u);
}

TEST_F(DailyLog, AllHundredPartsFullDropsLinesUntilTheNextDay) {
    // Fills every two-digit number. There is no part 100, so a line has nowhere to go and is
    // refused with -1, and no full part may grow. The counter needs no restart here, because each
    // part it could start from is full.
    MakeFullParts("20040615", 0, 99);
    EXPECT_EQ(WriteDailyLog("dropped\r\n"), -1);
    EXPECT_EQ(WriteDailyLog("dropped too\r\n"), -1);
    for (int part = 0; part <= 99; ++part)
        EXPECT_EQ(SizeOf(PartName("20040615", part)), kOverLimit);
    EXPECT_EQ(EntriesIn("log"), 100u);

    // The missing part 00 of the new day restarts the numbering, which ends the refusals.
    Script({Utc(2004, 6, 16)});
    EXPECT_EQ(WriteDailyLog("new day\r\n"), 0);
    EXPECT_EQ(Contents(PartName("20040616", 0)), "new day\r\n");
}

TEST_F(DailyLog, LineIsDroppedWhenItsPlaceCannotBeUsed) {
    {
        SCOPED_TRACE("a plain file named log");
        { std::ofstream("log") << "keep"; }
        EXPECT_EQ(WriteDailyLog("dropped\r\n"), -1);
        EXPECT_TRUE(fs::is_regular_file("log"));
        EXPECT_EQ(Contents("log"), "keep");
        fs::remove("log");
    }
    {
        SCOPED_TRACE("part 00 cannot be opened for writing");
        RestartCounter();
        // Makes a directory under the part's own name. Opening it for writing fails even for root,
        // which a mode without write permission would not achieve.
        fs::create_directories(PartName("20040615", 0));
        EXPECT_EQ(WriteDailyLog("dropped\r\n"), -1);
        EXPECT_TRUE(fs::is_directory(PartName("20040615", 0)));
        // Still one entry: a part that cannot be opened drops the line, and the log does not move
        // on to part 01 as it does for a full one.
        EXPECT_EQ(EntriesIn("log"), 1u);
    }
}

// In a working directory that others can write to, someone may plant the log directory or a
// part as a link to a file of theirs or ours; no line may reach it.
TEST_F(DailyLog, PlantedLinksAndDirectoriesOfOthersAreNotWrittenThrough) {
    const std::string target = m_root + "/target";
    { std::ofstream(target) << "keep"; }
    {
        SCOPED_TRACE("a part that is a link");
        RestartCounter();
        fs::create_directories("log");
        fs::create_symlink(target, PartName("20040615", 0));
        // The target is an ordinary file the test could write to, so the refusal comes from the
        // link itself.
        EXPECT_EQ(WriteDailyLog("dropped\r\n"), -1);
        EXPECT_EQ(Contents(target), "keep");
        // A full part 00, then a dangling link that the walk would otherwise create.
        fs::remove(PartName("20040615", 0));
        // The link had to be removed first, because this helper's open follows links and would
        // stretch the target.
        MakeFullParts("20040615", 0, 0);
        fs::create_symlink(m_root + "/not-there", PartName("20040615", 1));
        EXPECT_EQ(WriteDailyLog("dropped\r\n"), -1);
        EXPECT_FALSE(fs::exists(m_root + "/not-there"));
        fs::remove_all("log");
    }
    {
        SCOPED_TRACE("a log directory that others may write in");
        fs::create_directories("log");
        ::chmod("log", 0777);
        EXPECT_EQ(WriteDailyLog("dropped\r\n"), -1);
        ::chmod("log", 0770);
        EXPECT_EQ(WriteDailyLog("dropped\r\n"), -1);
        // Write permission for the group alone, 0770, is refused just like 0777, and neither
        // attempt leaves a file. 0755 is accepted below: others may read the folder but not write
        // in it.
        EXPECT_EQ(EntriesIn("log"), 0u);
        ::chmod("log", 0755);
        EXPECT_EQ(WriteDailyLog("ours again\r\n"), 0);
        fs::remove_all("log");
    }
    // Only root can give a folder to another user, so this block is skipped otherwise. The folder
    // keeps mode 0755, which leaves the owner as the only reason to refuse it.
    if (::geteuid() == 0) {
        SCOPED_TRACE("a log directory of another user");
        fs::create_directories("log");
        ASSERT_EQ(::chown("log", 65534, 65534), 0);
        EXPECT_EQ(WriteDailyLog("dropped\r\n"), -1);
        EXPECT_EQ(EntriesIn("log"), 0u);
        fs::remove_all("log");
    }
    {
        SCOPED_TRACE("a part that is a FIFO: refused at once, nothing waits for a reader");
        RestartCounter();
        fs::create_directories("log");
        // A plain blocking open for writing would wait here until a reader came, so such a change
        // would show as a test that hangs.
        ASSERT_EQ(::mkfifo(PartName("20040615", 0).c_str(), 0600), 0);
        EXPECT_EQ(WriteDailyLog("dropped\r\n"), -1);
        fs::remove_all("log");
    }
    // A folder of ours that passes every check, as a link's target.
    const std::string ours = m_root + "/ours";
    fs::create_directories(ours);
    ::chmod(ours.c_str(), 0700);
    if (::geteuid() == 0) {
        SCOPED_TRACE("log as another user's link to a folder of ours");
        fs::create_directory_symlink(ours, "log");
        // lchown changes the link and not the folder behind it. That folder still passes the
        // checks, so only the link's owner can cause the refusal.
        ASSERT_EQ(::lchown("log", 65534, 65534), 0);
        EXPECT_EQ(WriteDailyLog("dropped\r\n"), -1);
        EXPECT_EQ(EntriesIn(ours), 0u);
        fs::remove("log");
    }
    {
        SCOPED_TRACE("log as our own link: followed, the folder checked as ever");
        RestartCounter();
        // The line RestartCounter writes has just created a real log folder, which must go before
        // a link can take its name.
        fs::remove_all("log");
        fs::create_directory_symlink("ours", "log");  // relative to the current folder
        EXPECT_EQ(WriteDailyLog("through our link\r\n"), 0);
        EXPECT_EQ(EntriesIn(ours), 1u);
        ::chmod(ours.c_str(), 0777);
        // The mode was changed on the target, so this shows that the folder behind the link is
        // checked for each line, not just the first time.
        EXPECT_EQ(WriteDailyLog("dropped\r\n"), -1);
        ::chmod(ours.c_str(), 0700);
        fs::remove("log");
    }
}

// A full disk (here: the file size limit) lets a write through only in part: the part is cut
// back to its last whole line, and the next line starts on a line of its own.
TEST_F(DailyLog, AShortWriteLeavesNoHalfLine) {
    RestartCounter();
    ASSERT_EQ(WriteDailyLog("first\r\n"), 0);
    const std::string part = PartName("20040615", 0);
    const off_t whole = SizeOf(part);

    struct sigaction ignore {
    }, saved{};
    // Writing past the file size limit raises SIGXFSZ, which by default ends the process. When it
    // is ignored, the write fails with an error instead.
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(::sigaction(SIGXFSZ, &ignore, &saved), 0);
    rlimit old{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
    rlimit small = old;
    // The part holds the 7 bytes of "first" and its CR LF, so the limit is 11. Of the 13 bytes of
    // the next line only the 4 of "seco" fit, and those must be cut off again.
    small.rlim_cur = static_cast<rlim_t>(whole + 4);
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    const int rc = WriteDailyLog("second line\r\n");
    // The limit covers every file the process writes, so it is lifted before the results are
    // checked and possibly reported.
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &old), 0);
    ::sigaction(SIGXFSZ, &saved, nullptr);

    EXPECT_EQ(rc, -1);
    EXPECT_EQ(Contents(part), "first\r\n");
    EXPECT_EQ(WriteDailyLog("third\r\n"), 0);
    EXPECT_EQ(Contents(part), "first\r\nthird\r\n");
}

TEST_F(DailyLog, RemovedFilesRestartNumberingAtPart00) {
    RestartCounter();
    MakeFullParts("20040615", 0, 1);
    ASSERT_EQ(WriteDailyLog("in two\r\n"), 0);
    ASSERT_EQ(Contents(PartName("20040615", 2)), "in two\r\n");

    fs::remove_all("log");
    // The counter stood at 2, yet the line goes to part 00: its absence restarts the numbering
    // within the same day too.
    EXPECT_EQ(WriteDailyLog("after the dir went\r\n"), 0);
    EXPECT_EQ(Contents(PartName("20040615", 0)), "after the dir went\r\n");
    EXPECT_EQ(EntriesIn("log"), 1u);

    // Only part 00 removed: the others stay, numbering starts over.
    MakeFullParts("20040615", 0, 1);
    // Part 00 still began with the earlier line and was stretched past the limit by the helper, so
    // the walk again ends at part 02.
    ASSERT_EQ(WriteDailyLog("in two again\r\n"), 0);
    fs::remove(PartName("20040615", 0));
    // Part 02 has plenty of room, but the missing part 00 takes precedence.
    EXPECT_EQ(WriteDailyLog("back at zero\r\n"), 0);
    EXPECT_EQ(Contents(PartName("20040615", 0)), "back at zero\r\n");
}

TEST_F(DailyLog, PartsAreTheOwnersAloneWhateverTheUmask) {
    ASSERT_EQ(WriteDailyLog("x\r\n"), 0);
    struct stat st;
    ASSERT_EQ(::stat(PartName("20040615", 0).c_str(), &st), 0);
    // SetUp's umask of 022 takes nothing away from 0600 or 0700. Had the log asked for 0666 and
    // 0777, the results would be 0644 and 0755, and both checks would fail.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat("log", &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(DailyLog, CurrentDirectoryUpTo255CharactersIsUsedLongerDropsTheLine) {
    for (std::size_t length : {std::size_t{255}, std::size_t{256}}) {
        SCOPED_TRACE(length);
        // What is left for the folder name after the root and one slash: a root of 25 characters
        // leaves 229 for a path of 255. With a root that is too long the subtraction wraps, which
        // the next line catches along with names above 255, the usual limit for one path
        // component.
        const std::size_t nameLength = length - m_root.size() - 1;
        if (m_root.size() + 2 > length || nameLength > 255) GTEST_SKIP() << "temp dir too long";
        // The letter depends on the length, v for 255 and w for 256, so the two folders also
        // differ in their first character.
        const std::string deep = m_root + "/" + std::string(nameLength, char('a' + length % 26));
        ASSERT_EQ(deep.size(), length);
        ASSERT_TRUE(fs::create_directory(deep));
        ASSERT_EQ(::chdir(deep.c_str()), 0);
        const int result = WriteDailyLog("deep\r\n");
        const bool logMade = fs::exists(deep + "/log");
        const std::string after = CurrentDir();
        // Returns to the root before any result is checked, because TearDown expects to find the
        // process there.
        ASSERT_EQ(::chdir(m_root.c_str()), 0);
        EXPECT_EQ(after, deep);
        if (length == 255) {
            EXPECT_EQ(result, 0);
            EXPECT_EQ(Contents(deep + "/" + PartName("20040615", 0)), "deep\r\n");
        } else {
            EXPECT_EQ(result, -1);
            // At 256 characters the line is refused before the log directory is made, so nothing
            // is left on disk.
            EXPECT_FALSE(logMade);
        }
    }
}

// ---- through LogMessage ---------------------------------------------------------------------

int g_sinkCalls = 0;
// Counts calls and ignores the text. The counter is a plain int, so this sink is meant for tests
// that log from one thread, and each of them sets it to 0 first.
void CountingSink(const char*, std::size_t) {
    ++g_sinkCalls;
}

TEST_F(DailyLog, SwitchOffWritesNothingToDisk) {
    g_sinkCalls = 0;
    SetLogStdoutSink(&CountingSink);
    LogMessage("to standard output only   %s(%d)", "x.cpp", 1);
    EXPECT_EQ(g_sinkCalls, 1);
    EXPECT_EQ(EntriesIn("."), 0u);
}

TEST_F(DailyLog, StampedLinesEachEndInOneCrLf) {
    g_sinkCalls = 0;
    SetLogStdoutSink(&CountingSink);
    SetLogToFile(true);
    LogMessage("bind failed(%s)!   %s(%d)", WsaErrorName(10048), "link/udp_socket.cpp", 88);
    // Text passed as an argument must come out unchanged, so its %d must not be read as a format a
    // second time.
    LogMessage("%s", "50% \"quoted\" %d");
    // A line holds at most 4095 characters. The stamp takes 20 and the CR LF 2, which leaves 4073
    // of the 5000 letters; the text is cut so that the line end still fits.
    LogMessage("%s", std::string(5000, 'L').c_str());
    LogMessage("Create udp socket error!");
    // With the file switched on, lines go to the file instead of the sink, not to both.
    EXPECT_EQ(g_sinkCalls, 0);

    const std::string all = Contents(PartName("20040615", 0));
    const std::string stamp = "2004/06/15 09:05:07 ";
    const std::string expected =
        stamp + "bind failed(WSAEADDRINUSE       )!   link/udp_socket.cpp(88)\r\n" + stamp +
        "50% \"quoted\" %d\r\n" + stamp + std::string(4073, 'L') + "\r\n" + stamp +
        "Create udp socket error!\r\n";
    EXPECT_EQ(all, expected);
    EXPECT_EQ(stamp.size() + 4073 + 2, 4095u);  // the longest line
}

TEST_F(DailyLog, LineStampedBeforeMidnightCanLandInTheNextDaysFile) {
    SetLogToFile(true);
    // One message reads the clock twice, first for the stamp and then for the file's date. Two
    // times on either side of midnight make the line carry the 15th in the file of the 16th.
    Script({Utc(2004, 6, 15, 23, 59, 59), Utc(2004, 6, 16, 0, 0, 0)});
    LogMessage("late   %s(%d)", "diag.cpp", 5);
    EXPECT_EQ(g_reads, 2u);
    EXPECT_EQ(Contents(PartName("20040616", 0)), "2004/06/15 23:59:59 late   diag.cpp(5)\r\n");
    EXPECT_EQ(SizeOf(PartName("20040615", 0)), -1);
}

TEST_F(DailyLog, LinesFromManyThreadsNeverInterleave) {
    SetLogToFile(true);
    constexpr int kThreads = 8;
    constexpr int kLines = 100;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < kLines; ++i)
                LogMessage("thread %d line %d   %s(%d)", t, i, "t.cpp", 1);
        });
    }
    for (auto& th : threads) th.join();

    // All 800 lines are different and carry the same stamp, since the script holds a single time.
    // A set is enough because the order between threads is not fixed.
    std::set<std::string> expected;
    for (int t = 0; t < kThreads; ++t)
        for (int i = 0; i < kLines; ++i)
            expected.insert("2004/06/15 09:05:07 thread " + std::to_string(t) + " line " +
                            std::to_string(i) + "   t.cpp(1)");

    const std::string all = Contents(PartName("20040615", 0));
    std::set<std::string> seen;
    std::size_t start = 0;
    while (start < all.size()) {
        const std::size_t end = all.find("\r\n", start);
        // The last line must end in CR LF as well, so a tail without one fails here.
        ASSERT_NE(end, std::string::npos);
        const std::string line = all.substr(start, end - start);
        // A line made of pieces from two threads is not in the expected set, and one written twice
        // fails the insert below. The comparison of the two sets after the loop finds lines that
        // are missing.
        EXPECT_EQ(expected.count(line), 1u) << line;
        EXPECT_TRUE(seen.insert(line).second) << line;
        start = end + 2;
    }
    EXPECT_EQ(seen, expected);
    EXPECT_EQ(EntriesIn("log"), 1u);
}

}  // namespace
}  // namespace qv

// What the hosts tell a user, as pure functions: the one option table (lookup, the nearest
// name for a mistyped one, every form of an argument), the packet time a PackTime sends,
// diagnostic lines for people, and the peer's state from the received-packet counter on a
// clock the test steps.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hosts/common/log_text.h"
#include "hosts/common/option_table.h"
#include "hosts/common/peer_watch.h"

namespace qv::host {
namespace {

// The same table serves all the hosts, and the host argument decides which rows are visible; an
// option of another host is looked up as if it did not exist.
TEST(OptionTableTest, EachHostTakesItsOwnOptionsOnly) {
    EXPECT_NE(FindOption("--duration", kForCall), nullptr);
    EXPECT_EQ(FindOption("--duration", kForGui), nullptr);
    EXPECT_NE(FindOption("--zoom", kForGui), nullptr);
    EXPECT_EQ(FindOption("--zoom", kForCall), nullptr);
    EXPECT_NE(FindOption("--mic", kForScript), nullptr);
    EXPECT_EQ(FindOption("--local", kForScript), nullptr);
    // Every row is a long option with a help line and at least one host.
    for (const OptionSpec& o : OptionTable()) {
        // rfind with start position 0 can match only at the very beginning, so this is a prefix
        // test.
        EXPECT_EQ(std::string(o.name).rfind("--", 0), 0u) << o.name;
        EXPECT_FALSE(OptionHelp(o).empty()) << o.name;
        EXPECT_NE(o.hosts, 0u) << o.name;
        // The row's own host bits are passed back in, so each option must show up in the help of
        // the hosts it names, after a two-space indent.
        EXPECT_NE(OptionLines(o.hosts).find(std::string("  ") + o.name), std::string::npos);
    }
}

// The host is part of the question: "--zom" gives "--zoom" for the GUI and nothing for the call
// host. An empty string means that no name is near enough to suggest.
TEST(OptionTableTest, SuggestsTheNearestNameOrNone) {
    struct Case {
        const char* typed;
        unsigned host;
        const char* nearest;
    };
    const Case cases[] = {
        {"--remot", kForCall, "--remote"},      // a cut name: the only option it begins
        {"--lsiten", kForCall, "--listen"},     // two letters swapped
        {"--packtme", kForCall, "--packtime"},  // one letter missing
        {"--pack", kForCall, "--packtime"},
        {"--zom", kForGui, "--zoom"},
        {"--zom", kForCall, ""},  // not an option of that host
        {"--foo", kForCall, ""},
        {"--s", kForCall, ""},  // too short to guess
        {"--sc", kForGui, ""},  // begins two options
    };
    for (const Case& c : cases) EXPECT_EQ(NearestOption(c.typed, c.host), c.nearest) << c.typed;
    EXPECT_EQ(UnknownOptionText("--remot", kForCall, "quorvel call"),
              "unknown option '--remot'; did you mean --remote? (quorvel call --help lists the "
              "options)");
}

// One walk over a single command line. An error does not end the walk: after "--listen=1" and
// "--nope" the next call goes on with the following argument.
TEST(OptionTableTest, ReadsEveryFormOfAnArgument) {
    std::vector<std::string> args = {"call",       "--codec", "3",      "--local=1.2.3.4:5",
                                     "--listen",   "file",    "-",      "--help",
                                     "--listen=1", "--nope",  "--codec"};
    std::vector<char*> argv;
    // argv points into the strings of args, so args must not be changed or destroyed while argv is
    // in use.
    for (auto& a : args) argv.push_back(a.data());
    const int argc = static_cast<int>(argv.size());
    using Kind = OptionStep::Kind;
    struct Want {
        Kind kind;
        const char* value;
    };
    // The 10 steps cover 10 arguments after the program name: "--codec" and "3" make one step
    // together, and the last step is the end. The second "--codec" stands last, with nothing after
    // it to take as its value. For an error, value holds the message.
    const Want want[] = {{Kind::Option, "3"},
                         {Kind::Option, "1.2.3.4:5"},
                         {Kind::Option, ""},
                         {Kind::Argument, "file"},
                         {Kind::Argument, "-"},
                         {Kind::Help, ""},
                         {Kind::Error, "--listen takes no value"},
                         {Kind::Error, "unknown option '--nope' (q --help lists the options)"},
                         {Kind::Error, "--codec needs a value (N)"},
                         {Kind::End, ""}};
    // Index 0 is the program name. NextOption moves the index itself, by two places when the value
    // is a separate argument.
    int at = 1;
    for (const Want& w : want) {
        const OptionStep step = NextOption(argc, argv.data(), &at, kForCall, "q");
        EXPECT_EQ(step.kind, w.kind) << w.value;
        EXPECT_EQ(step.value, w.value);
    }
}

TEST(OptionTableTest, SynopsisWrapsAndSkipsWhatIsWritten) {
    // The text starts in column 50 of its first line, wrapped lines are indented by 8, and the
    // limit is 80 columns. The options named in the second argument are left out because the
    // caller has already written them.
    const std::string s = OptionSynopsis(kForCall, "--local --remote", 50, 8, 80);
    EXPECT_EQ(s.find("[--local"), std::string::npos);
    EXPECT_NE(s.find("[--codec N]"), std::string::npos);
    // column is what already stands on the line before the text at start, so the first line has
    // room for only 30 characters.
    std::size_t start = 0, column = 50;
    for (std::size_t nl = s.find('\n'); start <= s.size(); nl = s.find('\n', start)) {
        const std::size_t end = nl == std::string::npos ? s.size() : nl;
        EXPECT_LE(column + end - start, 80u) << s.substr(start, end - start);
        // The last line has no newline and ends at s.size(); without this break, start would be
        // computed from npos.
        if (nl == std::string::npos) break;
        start = nl + 1;
        column = 0;  // the indent is part of the line
    }
}

// With codec 2 the time goes in steps of 60 ms: 0 and 20 give 60, 100 goes up to 120, and 1000 is
// held to 240. The ceiling depends on the codec, 480 for codec 3 and 1920 for codec 6. Codecs 4
// and 5 give 0 for the pack time tried here.
TEST(OptionTableTest, PacketTimeSentIsWholeBuffersWithinOnePacket) {
    struct Case {
        int codec, packTime, sent;
    };
    const Case cases[] = {{2, 60, 60},      {2, 0, 60},     {2, 20, 60},    {2, 100, 120},
                          {1, 120, 120},    {2, 1000, 240}, {3, 1000, 480}, {6, 300, 300},
                          {6, 32767, 1920}, {4, 60, 0},     {5, 60, 0}};
    for (const Case& c : cases)
        EXPECT_EQ(SentPacketMs(c.codec, c.packTime), c.sent) << c.codec << " " << c.packTime;
}

TEST(ReadableLogLineTest, DropsTheCallSiteAndPaddingAndAddsTheTime) {
    // Only the time of day is shown, so the other fields of the zeroed tm can stay as they are.
    std::tm at{};
    at.tm_hour = 3;
    at.tm_min = 12;
    at.tm_sec = 5;
    struct Case {
        const char* logged;
        const char* shown;
    };
    // A call site is cut only when spaces, a .cpp name and a number in parentheses end the line.
    // "b(c)" and "b.txt(3)" therefore stay, together with the spaces before them. Line ends go in
    // every case, and an empty line still gets its time.
    const Case cases[] = {
        {"bind failed(WSAEADDRINUSE       )!   /home/u/q/link/udp.cpp(55)\r\n",
         "03:12:05 bind failed(WSAEADDRINUSE)!"},
        {"Audio in device opened!   /src/link/capture.cpp(121)\r\n",
         "03:12:05 Audio in device opened!"},
        {"RTP Header is not valid!!! (399 since the last line)   playout.cpp(88)",
         "03:12:05 RTP Header is not valid!!! (399 since the last line)"},
        // Not a call site: kept as it is.
        {"text (12)\r\n", "03:12:05 text (12)"},
        {"a   b(c)", "03:12:05 a   b(c)"},
        {"a   b.txt(3)", "03:12:05 a   b.txt(3)"},
        {"RTP Header is not valid!!!  /q/link/playout.cpp(242)",
         "03:12:05 RTP Header is not valid!!!"},
        {"", "03:12:05 "},
    };
    for (const Case& c : cases) EXPECT_EQ(ReadableLogLine(c.logged, false, at), c.shown);
    // With true as the second argument the line keeps its call site and gets no time; only the
    // line end is removed.
    EXPECT_EQ(ReadableLogLine("Audio in device opened!   /src/link/capture.cpp(121)\r\n", true, at),
              "Audio in device opened!   /src/link/capture.cpp(121)");
}

TEST(PeerWatchTest, SilenceAfterTwoSecondsBackWhenTheCounterMovesAndTheEnd) {
    using Change = CPeerWatch::Change;
    CPeerWatch w;
    // The third argument is the counter's value at the start. Only a difference from it counts as
    // hearing the peer, so a steady 7 is silence.
    w.Start("127.0.0.1:5006", 1000, 7);  // a counter left from an earlier link
    struct Step {
        std::uint64_t ms;
        std::uint32_t received;
        Change change;
        const char* text;
    };
    // Silence is measured from the start or from the last move of the counter. At 3010 it has
    // lasted 2010 ms, so Silent is reported, once; at 5100 the change is None while the text goes
    // on, 4100 ms showing as 4 s. The move at 5200 restarts the clock, so 7000 is 1800 ms and
    // still quiet, and 7300 is 2100 ms.
    const Step steps[] = {
        {2000, 7, Change::None, ""},
        {3000, 7, Change::None, ""},  // exactly 2 s: not yet
        {3010, 7, Change::Silent, "no audio from 127.0.0.1:5006 for 2 s"},
        {5100, 7, Change::None, "no audio from 127.0.0.1:5006 for 4 s"},
        {5200, 9, Change::Back, ""},
        {7000, 9, Change::None, ""},
        {7300, 9, Change::Silent, "no audio from 127.0.0.1:5006 for 2 s"},
        {7400, 3, Change::Back, ""},  // any move counts, a wrap too
    };
    for (const Step& s : steps) {
        // Update comes first, because SilenceText reports the state that Update has just set.
        EXPECT_EQ(w.Update(s.received, s.ms), s.change) << s.ms;
        EXPECT_EQ(w.SilenceText(s.ms), s.text) << s.ms;
    }
    EXPECT_TRUE(w.EverHeard());
    // The end text is only for a call in which nothing was ever heard, so one move of the counter
    // is enough to leave it empty.
    EXPECT_EQ(w.EndText(8000), "");
    EXPECT_EQ(w.BackText(), "audio from 127.0.0.1:5006 again");

    CPeerWatch never;
    never.Start("10.0.0.2:41002", 0);
    never.Update(0, 5000);
    EXPECT_FALSE(never.EverHeard());
    // The duration runs from the start at 0 to the moment given here: 5040 ms is shown as 5.0 s.
    EXPECT_EQ(never.EndText(5040), "nothing was heard from 10.0.0.2:41002 during the call (5.0 s)");
}

}  // namespace
}  // namespace qv::host

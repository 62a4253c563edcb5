// What hosts echo of their arguments reaches the terminal as text only.
#include <gtest/gtest.h>

#include "hosts/common/printable.h"

namespace qv {
namespace {

// Runs each input through host::Printable and compares the whole result: well-formed UTF-8 text
// passes unchanged, while control characters, even U+009B in valid UTF-8, and broken sequences
// become \xNN byte by byte. A backslash is doubled, so typed \x1B cannot be mistaken for an
// escaped ESC byte.
TEST(PrintableTest, ControlBytesAndBrokenUtf8AreEscapedTextIsKept) {
    const struct {
        const char* what;
        // Held as std::string so the NUL row can carry its zero byte with an explicit length of 5;
        // a bare literal would end there.
        std::string in;
        std::string out;
    } cases[] = {
        {"plain text", "127.0.0.1:5004 wav:/tmp/a b.wav", "127.0.0.1:5004 wav:/tmp/a b.wav"},
        {"a colour escape", "\x1b[31mred", "\\x1B[31mred"},
        {"a window title", "\x1b]0;owned\x07", "\\x1B]0;owned\\x07"},
        {"line breaks and tabs", "a\nb\rc\td", "a\\x0Ab\\x0Dc\\x09d"},
        {"DEL and NUL", std::string("x\x7fy\0z", 5), "x\\x7Fy\\x00z"},
        {"a backslash stays readable", "C:\\x1B", "C:\\\\x1B"},
        {"UTF-8 letters", "J\xC3\xBCrgen \xE2\x82\xAC \xF0\x9F\x8E\xB5",
         "J\xC3\xBCrgen \xE2\x82\xAC \xF0\x9F\x8E\xB5"},
        {"the C1 CSI as UTF-8",
         "\xC2\x9B"
         "31m",
         "\\xC2\\x9B31m"},
        {"a lone 8-bit CSI",
         "\x9B"
         "31m",
         "\\x9B31m"},
        {"an overlong ESC", "\xC0\x9B", "\\xC0\\x9B"},
        {"a cut character", "ab\xE2\x82", "ab\\xE2\\x82"},
        {"a surrogate", "\xED\xA0\x80", "\\xED\\xA0\\x80"},
    };
    for (const auto& c : cases) {
        // All rows share one EXPECT_EQ, so the trace tells which one failed.
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.out, host::Printable(c.in));
    }
}

}  // namespace
}  // namespace qv

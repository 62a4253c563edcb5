/*
 * Matches a label as a whole string first and converts byte by byte only when the table has no
 * entry.
 */
#include "volume/dialog_text.h"

namespace qv {
namespace {
struct Utf8Text {
    const char* cp936;
    const char* utf8;
};
const Utf8Text kChineseTexts[] = {
    {kRemoteChinese, "\u8FDC\u7AEF\u8BED\u97F3"},
    {kLocalChinese, "\u672C\u5730\u8BED\u97F3"},
};
}  // namespace

std::string DialogTextToUtf8(const std::string& text) {
    for (const auto& t : kChineseTexts)
        if (text == t.cp936) return t.utf8;
    std::string out;
    for (const char c : text) {
        // A GB2312 character outside the table has two high bytes, so it becomes two U+FFFD.
        if (static_cast<unsigned char>(c) < 0x80)
            out += c;
        else
            out += "\xEF\xBF\xBD";
    }
    return out;
}

}  // namespace qv

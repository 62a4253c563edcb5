/*
 * Shortens a logged line for reading. The line end goes first, in verbose mode too; otherwise the
 * source reference at the end is cut, then the padding before closing parentheses, and the time is
 * put in front. Each of the two helpers hands back its text unchanged when its pattern does not
 * occur.
 */
#include "hosts/common/log_text.h"

#include <cctype>
#include <cstdio>

namespace qv::host {
namespace {

// The call site written after blanks at the end of a line: "   PATH(LINE)", PATH a source
// file's.
std::string_view WithoutCallSite(std::string_view text) {
    if (text.empty() || text.back() != ')') return text;
    const std::size_t open = text.rfind('(');
    // At least one digit must stand between the parentheses, so a line ending in "()" is kept
    // whole.
    if (open == std::string_view::npos || open + 2 > text.size() - 1) return text;
    for (std::size_t i = open + 1; i + 1 < text.size(); ++i)
        if (!std::isdigit(static_cast<unsigned char>(text[i]))) return text;
    const std::size_t blank = text.rfind(' ', open);
    if (blank == std::string_view::npos) return text;
    // For "failed (12)" the blank stands right before the parenthesis, the path comes out empty
    // and the number stays in the text.
    const std::string_view path = text.substr(blank + 1, open - blank - 1);
    bool source = false;
    for (const std::string_view ext : {".cpp", ".cc", ".c", ".h"})
        source = source || (path.size() > ext.size() && path.ends_with(ext));
    if (!source) return text;
    std::size_t end = blank;
    while (end > 0 && text[end - 1] == ' ') --end;
    return text.substr(0, end);
}

// "(WSAEADDRINUSE       )" -> "(WSAEADDRINUSE)": the names are padded for a column.
std::string WithoutPadding(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == ' ' && !out.empty() && out.back() != ' ') {
            std::size_t end = i;
            while (end < text.size() && text[end] == ' ') ++end;
            // Parentheses holding nothing but blanks keep them.
            if (end < text.size() && text[end] == ')' && out.back() != '(') {
                i = end - 1;  // the blanks before a closing parenthesis go
                continue;
            }
        }
        out.push_back(text[i]);
    }
    return out;
}

}  // namespace

std::string ReadableLogLine(std::string_view line, bool verbose, const std::tm& at) {
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (verbose) return std::string(line);
    char stamp[16];
    std::snprintf(stamp, sizeof stamp, "%02d:%02d:%02d ", at.tm_hour, at.tm_min, at.tm_sec);
    return stamp + WithoutPadding(WithoutCallSite(line));
}

std::string ReadableLogLine(std::string_view line, bool verbose) {
    // localtime_r fills the caller's own struct, so log sinks on several threads do not share a
    // buffer.
    const std::time_t now = std::time(nullptr);
    std::tm at{};
    localtime_r(&now, &at);
    return ReadableLogLine(line, verbose, at);
}

}  // namespace qv::host

#include "support/test_support.h"

#include <cctype>

#include "diag/log.h"

namespace qv::test {
namespace {
std::mutex g_mutex;
std::vector<std::string> g_lines;
}  // namespace

LogCapture::LogCapture() {
    Clear();
    SetLogStdoutSink(&LogCapture::Sink);
}
LogCapture::~LogCapture() {
    FlushLogLines();  // the audio threads' lines of the test are the test's
    SetLogStdoutSink(nullptr);
}

void LogCapture::Sink(const char* text, std::size_t length) {
    std::string line(text, length);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    std::lock_guard<std::mutex> lock(g_mutex);
    g_lines.push_back(std::move(line));
}

std::vector<std::string> LogCapture::Lines() const {
    FlushLogLines();  // lines from the (stepped) callbacks wait in the ring until written out
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_lines;
}

// Removes a trailing "path(line)" location and keeps what separates it from the text (three
// blanks, two blanks or a tab): that separator is part of each line's fixed text.
std::string StripLocation(const std::string& line) {
    std::size_t end = line.size();
    if (end == 0 || line[end - 1] != ')') return line;
    std::size_t open = line.rfind('(');
    if (open == std::string::npos || open + 2 > end - 1) return line;
    for (std::size_t i = open + 1; i + 1 < end; ++i)
        if (!std::isdigit(static_cast<unsigned char>(line[i]))) return line;
    std::size_t start = line.find_last_of(" \t", open);
    if (start == std::string::npos || start + 1 == open) return line;
    return line.substr(0, start + 1);
}

std::vector<std::string> LogCapture::Texts() const {
    std::vector<std::string> out;
    for (const auto& l : Lines()) out.push_back(StripLocation(l));
    return out;
}

bool LogCapture::Contains(const std::string& fragment) const {
    return Count(fragment) > 0;
}

std::size_t LogCapture::Count(const std::string& fragment) const {
    std::size_t n = 0;
    for (const auto& l : Lines())
        if (l.find(fragment) != std::string::npos) ++n;
    return n;
}

void LogCapture::Clear() {
    FlushLogLines();
    std::lock_guard<std::mutex> lock(g_mutex);
    g_lines.clear();
}

}  // namespace qv::test

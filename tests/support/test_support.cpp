#include "support/test_support.h"

#include <regex>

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
LogCapture::~LogCapture() { SetLogStdoutSink(nullptr); }

void LogCapture::Sink(const char* text, std::size_t length) {
    std::string line(text, length);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    std::lock_guard<std::mutex> lock(g_mutex);
    g_lines.push_back(std::move(line));
}

std::vector<std::string> LogCapture::Lines() const {
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_lines;
}

std::vector<std::string> LogCapture::Texts() const {
    static const std::regex location(R"([ \t]+[^ \t]+\(\d+\)$)");
    std::vector<std::string> out;
    for (const auto& l : Lines()) out.push_back(std::regex_replace(l, location, ""));
    return out;
}

bool LogCapture::Contains(const std::string& fragment) const { return Count(fragment) > 0; }

std::size_t LogCapture::Count(const std::string& fragment) const {
    std::size_t n = 0;
    for (const auto& l : Lines())
        if (l.find(fragment) != std::string::npos) ++n;
    return n;
}

void LogCapture::Clear() {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_lines.clear();
}

}  // namespace qv::test

// Shared test helpers: capture of diagnostic lines.
#pragma once
#include <mutex>
#include <string>
#include <vector>

namespace qv::test {

// Collects every line LogMessage writes to standard output while alive (without CR LF).
class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    std::vector<std::string> Lines() const;
    // Lines with the trailing "file(line)" location removed and the blanks or tab before it
    // kept, for comparing whole texts.
    std::vector<std::string> Texts() const;
    bool Contains(const std::string& fragment) const;
    std::size_t Count(const std::string& fragment) const;
    void Clear();

private:
    static void Sink(const char* text, std::size_t length);
};

}  // namespace qv::test

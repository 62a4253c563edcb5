// One ordered record of the platform calls that the fakes receive, shared by all fake
// families, so a test can assert the order of a sequence that spans sockets, timer, wave
// devices and mixer. Entries read like calls: "bind(3, 0.0.0.0:5004)".
#pragma once
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace qv::fake {

class CCallLog {
public:
    void Add(std::string entry);
    std::vector<std::string> Entries() const;
    // Entries whose text starts with one of the given prefixes (e.g. {"wave", "time"}).
    std::vector<std::string> Filtered(const std::vector<std::string>& prefixes) const;
    // Just the operation names, in order.
    std::vector<std::string> Names() const;
    void Clear();
    // Runs before each entry is recorded, on the calling thread and outside the lock, so a
    // test can note state that no fake sees (a window property) at the moment of each call.
    // Entries it adds come before the one that ran it and do not run it again. Null: none.
    void SetObserver(std::function<void()> observer);

private:
    mutable std::mutex m_mutex;  // fakes may be called from test-driven threads
    std::vector<std::string> m_entries;
    std::function<void()> m_observer;  // set and cleared by the test's thread only
};

// The log that every fake writes to unless given another.
CCallLog& Calls();

// Failure injection shared by the fakes: "the Nth call (1-based) of `op` fails with `code`";
// nth 0 means every call.
class CFailures {
public:
    void Fail(const std::string& op, int code, int nth = 0);
    // Counts this call of `op`; returns true and the code when it is to fail.
    bool ShouldFail(const std::string& op, int* code);
    void Clear();

private:
    struct Rule {
        std::string op;
        int code;
        int nth;
    };
    std::mutex m_mutex;
    std::vector<Rule> m_rules;
    std::vector<std::pair<std::string, int>> m_counts;
};

}  // namespace qv::fake

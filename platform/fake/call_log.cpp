/*
 * Keeps the ordered call record and the failure rules that the fakes consult. Each class guards
 * its lists with its own mutex, and the readers work on copies, so no lock is held while a caller
 * examines the result.
 */
#include "platform/fake/call_log.h"

namespace qv::fake {

namespace {
// Per thread, so an observer running on one thread does not suppress observation of calls made on
// another.
thread_local bool t_observing = false;
}  // namespace

void CCallLog::Add(std::string entry) {
    if (m_observer && !t_observing) {
        t_observing = true;
        m_observer();
        t_observing = false;
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    m_entries.push_back(std::move(entry));
}

void CCallLog::SetObserver(std::function<void()> observer) {
    m_observer = std::move(observer);
}

std::vector<std::string> CCallLog::Entries() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_entries;
}

std::vector<std::string> CCallLog::Filtered(const std::vector<std::string>& prefixes) const {
    std::vector<std::string> out;
    for (const auto& e : Entries())
        for (const auto& p : prefixes)
            if (e.rfind(p, 0) == 0) {
                out.push_back(e);
                // An entry matching several prefixes is returned once.
                break;
            }
    return out;
}

std::vector<std::string> CCallLog::Names() const {
    std::vector<std::string> out;
    // An entry without a parenthesis is kept whole, since find then gives npos.
    for (const auto& e : Entries()) out.push_back(e.substr(0, e.find('(')));
    return out;
}

void CCallLog::Clear() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_entries.clear();
}

CCallLog& Calls() {
    static CCallLog log;
    return log;
}

void CFailures::Fail(const std::string& op, int code, int nth) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_rules.push_back({op, code, nth});
}

bool CFailures::ShouldFail(const std::string& op, int* code) {
    std::lock_guard<std::mutex> lock(m_mutex);
    int count = 0;
    bool found = false;
    for (auto& c : m_counts)
        if (c.first == op) {
            // Calls are counted even while no rule exists: after two calls, a rule with nth 3
            // fails the very next one. Clear restarts the count.
            count = ++c.second;
            found = true;
        }
    if (!found) {
        m_counts.emplace_back(op, 1);
        count = 1;
    }
    for (const auto& r : m_rules)
        if (r.op == op && (r.nth == 0 || r.nth == count)) {
            if (code) *code = r.code;
            return true;
        }
    return false;
}

void CFailures::Clear() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_rules.clear();
    m_counts.clear();
}

}  // namespace qv::fake

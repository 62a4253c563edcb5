/*
 * Keeps a registry tree in memory behind one mutex and lets a test log, fail and inspect the
 * changes made to it. A change goes to the call log first, then past the failure rules in
 * WriteFails, and only then to m_tree, so a failed change is logged but leaves the tree alone.
 * Reads go straight to the tree under the lock. The transaction calls touch neither the log nor
 * the tree.
 */
#include "platform/fake/fake_registry.h"

namespace qv::fake {
namespace {

std::string Folded(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

// Ignores ASCII case and matches whole path components: the character after the prefix must be a
// backslash. With prefix HKCR\TypeLib, hkcr\typelib and HKCR\TypeLib\X match, but HKCR\TypeLibX
// does not. The size test comes first so that k[p.size()] is a real character of the key.
bool IsAtOrUnder(const std::string& key, const std::string& prefix) {
    const std::string k = Folded(key), p = Folded(prefix);
    return k == p || (k.size() > p.size() && k.compare(0, p.size(), p) == 0 && k[p.size()] == '\\');
}

std::string NameText(const std::string& name) {
    return name.empty() ? "@" : name;
}

}  // namespace

// Takes m_mutex itself, so callers must not hold it yet: std::mutex is not recursive. The
// per-operation rules are asked first, so a call counts towards "the third SetValue" even when a
// key prefix rule would refuse it anyway. *code is set only when the result is true.
bool CFakeRegistry::WriteFails(const char* op, const std::string& key, LONG* code) {
    int c = 0;
    if (m_failures.ShouldFail(op, &c)) {
        *code = c;
        return true;
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    // Rules are tried in the order they were added, so the first matching prefix decides the code.
    for (const auto& [prefix, rc] : m_failUnder)
        if (IsAtOrUnder(key, prefix)) {
            *code = rc;
            return true;
        }
    return false;
}

LONG CFakeRegistry::CreateKey(const std::string& key, bool* created) {
    Record("CreateKey(" + key + ")");
    LONG rc;
    // Returning here leaves *created as the caller set it.
    if (WriteFails("CreateKey", key, &rc)) return rc;
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_tree.CreateKey(key, created);
}

LONG CFakeRegistry::OpenKey(const std::string& key) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // A malformed path and a well-formed but absent key give different codes.
    if (!CRegistryTree::IsValidKey(key)) return ERROR_INVALID_PARAMETER;
    return m_tree.HasKey(key) ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND;
}

LONG CFakeRegistry::SetValue(const std::string& key, const std::string& name,
                             const std::string& data) {
    Record("SetValue(" + key + ", " + NameText(name) + ", " + data + ")");
    LONG rc;
    if (WriteFails("SetValue", key, &rc)) return rc;
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_tree.SetValue(key, name, data);
}

LONG CFakeRegistry::QueryValue(const std::string& key, const std::string& name, std::string* data) {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_tree.QueryValue(key, name, data);
}

LONG CFakeRegistry::DeleteValue(const std::string& key, const std::string& name) {
    Record("DeleteValue(" + key + ", " + NameText(name) + ")");
    LONG rc;
    if (WriteFails("DeleteValue", key, &rc)) return rc;
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_tree.DeleteValue(key, name);
}

LONG CFakeRegistry::DeleteKey(const std::string& key) {
    Record("DeleteKey(" + key + ")");
    LONG rc;
    if (WriteFails("DeleteKey", key, &rc)) return rc;
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_tree.DeleteKey(key);
}

LONG CFakeRegistry::DeleteTree(const std::string& key) {
    Record("DeleteTree(" + key + ")");
    LONG rc;
    if (WriteFails("DeleteTree", key, &rc)) return rc;
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_tree.DeleteTree(key);
}

LONG CFakeRegistry::EnumKeys(const std::string& key, std::vector<std::string>* names) {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_tree.EnumKeys(key, names);
}

LONG CFakeRegistry::EnumValues(const std::string& key,
                               std::vector<std::pair<std::string, std::string>>* values) {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_tree.EnumValues(key, values);
}

// Give the prefix without a trailing backslash, since IsAtOrUnder looks for the separator right
// after it.
void CFakeRegistry::FailWritesUnder(const std::string& keyPrefix, LONG code) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_failUnder.emplace_back(keyPrefix, code);
}

LONG CFakeRegistry::BeginTransaction() {
    int code = 0;
    return m_failures.ShouldFail("BeginTransaction", &code) ? code : ERROR_SUCCESS;
}

// A failure here undoes nothing: the changes made since BeginTransaction are already in the tree.
LONG CFakeRegistry::EndTransaction() {
    int code = 0;
    return m_failures.ShouldFail("EndTransaction", &code) ? code : ERROR_SUCCESS;
}

// Lifts the failure rules only; the tree and the call log stay as they are.
void CFakeRegistry::ClearFailures() {
    m_failures.Clear();
    m_categoryManager.store(S_OK);
    std::lock_guard<std::mutex> lock(m_mutex);
    m_failUnder.clear();
}

bool CFakeRegistry::HasKey(const std::string& key) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_tree.HasKey(key);
}

std::string CFakeRegistry::Value(const std::string& key, const std::string& name,
                                 const std::string& missing) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    std::string data;
    return m_tree.QueryValue(key, name, &data) == ERROR_SUCCESS ? data : missing;
}

std::vector<std::string> CFakeRegistry::SubKeys(const std::string& key) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<std::string> names;
    // The status is dropped, so use HasKey to tell a missing key from one without subkeys.
    m_tree.EnumKeys(key, &names);
    return names;
}

std::size_t CFakeRegistry::KeyCount() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_tree.KeyCount();
}

CRegistryTree CFakeRegistry::Snapshot() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_tree;
}

// Empties the store but keeps the failure rules, which ClearFailures removes.
void CFakeRegistry::Clear() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_tree = CRegistryTree();
}

}  // namespace qv::fake

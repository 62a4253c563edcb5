// In-memory registry for tests: the same store and rules as the file-backed one, every
// operation recorded in the call log and failure on request.
//
// Entries read like the backend calls, key paths in full:
//   CreateKey(HKEY_CLASSES_ROOT\CLSID\{...}\InprocServer32)
//   SetValue(HKEY_CLASSES_ROOT\CLSID\{...}\InprocServer32, ThreadingModel, Apartment)
//   SetValue(HKEY_CLASSES_ROOT\QUORVEL.QuorvelCtrl.1, @, Kestrune Control)
//   DeleteTree(HKEY_CLASSES_ROOT\CLSID\{...})
// Reads (OpenKey, QueryValue, EnumKeys, EnumValues) are not recorded.
//
// Failure injection: Failures().Fail("SetValue", ERROR_ACCESS_DENIED, 3) fails the third
// SetValue (BeginTransaction and EndTransaction fail the same way, unrecorded: the fake has no
// transactions, each operation reaches the store at once);
// FailWritesUnder("HKEY_CLASSES_ROOT\\TypeLib", code) fails every change (create, set, delete) of
// that key or below it. A failing call is recorded and changes nothing.
//
// Thread-safe.
#pragma once
#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "platform/com.h"
#include "platform/fake/call_log.h"
#include "platform/registry.h"

namespace qv::fake {

class CFakeRegistry : public IRegistry {
public:
    explicit CFakeRegistry(CCallLog& log = Calls()) : m_log(log) {}

    LONG CreateKey(const std::string& key, bool* created) override;
    LONG OpenKey(const std::string& key) override;
    LONG SetValue(const std::string& key, const std::string& name,
                  const std::string& data) override;
    LONG QueryValue(const std::string& key, const std::string& name, std::string* data) override;
    LONG DeleteValue(const std::string& key, const std::string& name) override;
    LONG DeleteKey(const std::string& key) override;
    LONG DeleteTree(const std::string& key) override;
    LONG EnumKeys(const std::string& key, std::vector<std::string>* names) override;
    LONG EnumValues(const std::string& key,
                    std::vector<std::pair<std::string, std::string>>* values) override;

    LONG BeginTransaction() override;
    LONG EndTransaction() override;

    CFailures& Failures() { return m_failures; }
    void FailWritesUnder(const std::string& keyPrefix, LONG code);
    void ClearFailures();
    // While `hr` is a failure, creating the component category manager fails with it (S_OK:
    // available again; ClearFailures too).
    void FailCategoryManager(HRESULT hr) { m_categoryManager.store(hr); }
    HRESULT CategoryManagerStatus() const override { return m_categoryManager.load(); }

    // Inspection.
    bool HasKey(const std::string& key) const;
    // The value's text, or `missing` when the key or the value does not exist.
    std::string Value(const std::string& key, const std::string& name = "",
                      const std::string& missing = "<none>") const;
    std::vector<std::string> SubKeys(const std::string& key) const;
    std::size_t KeyCount() const;
    CRegistryTree Snapshot() const;
    void Clear();

private:
    bool WriteFails(const char* op, const std::string& key, LONG* code);
    void Record(const std::string& entry) { m_log.Add(entry); }

    CCallLog& m_log;
    CFailures m_failures;
    mutable std::mutex m_mutex;
    CRegistryTree m_tree;
    std::vector<std::pair<std::string, LONG>> m_failUnder;
    std::atomic<HRESULT> m_categoryManager{S_OK};
};

}  // namespace qv::fake

// The class registry: keys with string values, as COM keeps its registrations
// (HKEY_CLASSES_ROOT\CLSID\{...}\InprocServer32 = module path, ProgIDs, type libraries,
// component categories). Code uses the Reg* operations below under their usual names; they
// forward to the current platform's IRegistry backend: the file-backed registry
// (MakeFileRegistry, platform/linux/file_registry.cpp) for hosts, the in-memory fake
// (platform/fake/fake_registry.h) for tests.
//
// Who calls it: registration (the module's DllRegisterServer/DllUnregisterServer), hosts
// looking up a ProgID, tests. Any thread may call; nothing here is for a real-time path: a
// backend may take locks and do file I/O.
//
// Keys are paths from a root, "HKEY_CLASSES_ROOT\CLSID\{...}"; key and value names compare
// without regard to ASCII case and keep the case they were created with. The value named ""
// is the key's default value. Only string values (REG_SZ) exist.
#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/wintypes.h"

namespace qv {

// Result codes of the registry operations (the system's values).
constexpr LONG ERROR_SUCCESS = 0;
constexpr LONG ERROR_FILE_NOT_FOUND = 2;
constexpr LONG ERROR_ACCESS_DENIED = 5;
constexpr LONG ERROR_INVALID_HANDLE = 6;
constexpr LONG ERROR_LOCK_VIOLATION = 33;  // another process held the store's lock too long
constexpr LONG ERROR_OUTOFMEMORY = 14;
constexpr LONG ERROR_INVALID_PARAMETER = 87;
constexpr LONG ERROR_MORE_DATA = 234;
constexpr LONG ERROR_NO_MORE_ITEMS = 259;
constexpr LONG ERROR_OPERATION_ABORTED = 995;  // a signal ended the wait for the lock
constexpr LONG ERROR_BADDB = 1009;             // the registry's store is unreadable (malformed)
constexpr LONG ERROR_CANTOPEN = 1011;          // no registry available
constexpr LONG ERROR_CANTREAD = 1012;
constexpr LONG ERROR_CANTWRITE = 1013;
constexpr LONG ERROR_KEY_DELETED = 1018;

constexpr HRESULT HRESULT_FROM_WIN32(LONG code) {
    return code <= 0
               ? static_cast<HRESULT>(code)
               : static_cast<HRESULT>((static_cast<std::uint32_t>(code) & 0xFFFFu) | 0x80070000u);
}

// Text of a result code, for messages ("ERROR_FILE_NOT_FOUND").
const char* RegistryErrorName(LONG code);

// --- the backend interface ------------------------------------------------------------------
// Path-based: the Reg* operations turn handles into paths. Every operation is atomic with
// respect to other users of the same store (other threads, other processes).
class IRegistry {
public:
    virtual ~IRegistry() = default;
    // Creates the key and any missing parents; *created tells whether it was new.
    virtual LONG CreateKey(const std::string& key, bool* created) = 0;
    // ERROR_SUCCESS when the key exists, ERROR_FILE_NOT_FOUND when not.
    virtual LONG OpenKey(const std::string& key) = 0;
    // The key must exist (ERROR_FILE_NOT_FOUND otherwise).
    virtual LONG SetValue(const std::string& key, const std::string& name,
                          const std::string& data) = 0;
    virtual LONG QueryValue(const std::string& key, const std::string& name, std::string* data) = 0;
    virtual LONG DeleteValue(const std::string& key, const std::string& name) = 0;
    // Deletes a key that has no subkeys (ERROR_ACCESS_DENIED when it has some).
    virtual LONG DeleteKey(const std::string& key) = 0;
    // Deletes a key with all its subkeys and values.
    virtual LONG DeleteTree(const std::string& key) = 0;
    // Names of the immediate subkeys, in name order.
    virtual LONG EnumKeys(const std::string& key, std::vector<std::string>* names) = 0;
    // Values of the key as (name, data), in the order they were first set.
    virtual LONG EnumValues(const std::string& key,
                            std::vector<std::pair<std::string, std::string>>* values) = 0;

    // A run of operations that other writers must see whole or not at all (a module's
    // registration): from BeginTransaction to EndTransaction no other writer changes the
    // store, and the changes reach it together at the end (those made before an operation
    // failed included). Calls nest; the calling thread holds the store until the outermost
    // end. A backend without transactions runs each operation on its own.
    virtual LONG BeginTransaction() { return ERROR_SUCCESS; }
    virtual LONG EndTransaction() { return ERROR_SUCCESS; }

    // For a failure of the store as a whole (a damaged or unreadable file, a lock held by
    // another process), a sentence for the user that the code alone cannot give: the file
    // and, for a damaged one, the line. Empty until such a failure. Read it right after one.
    virtual std::string LastProblem() const { return std::string(); }

    // The system's component category manager keeps its own class here: S_OK while it can be
    // created, else the failure its creation gives (REGDB_E_CLASSNOTREG, E_OUTOFMEMORY ...).
    virtual HRESULT CategoryManagerStatus() const { return 0; }  // S_OK
};

// Begins a transaction on the current platform's registry and ends it when it goes (or at
// Commit, which gives the end's result).
class CRegistryTransaction {
public:
    CRegistryTransaction();
    ~CRegistryTransaction();
    CRegistryTransaction(const CRegistryTransaction&) = delete;
    CRegistryTransaction& operator=(const CRegistryTransaction&) = delete;
    LONG Begun() const { return m_begun; }
    LONG Commit();

private:
    IRegistry* m_registry;
    LONG m_begun;
    bool m_open;
};

// The current registry's LastProblem, or, when there is none, empty.
std::string RegistryProblem();

// --- the store that both backends keep ------------------------------------------------------
// An in-memory tree of keys and values with the rules above, and its text form: an INI-like
// file of "[key path]" sections followed by their values, "@=" for the default value and
// "\"name\"=" for the others, every value a double-quoted text with \\ \" \n \r \t and \xHH
// escapes. Not thread-safe: its owner locks.
class CRegistryTree {
public:
    LONG CreateKey(const std::string& key, bool* created);
    bool HasKey(const std::string& key) const;
    LONG SetValue(const std::string& key, const std::string& name, const std::string& data);
    LONG QueryValue(const std::string& key, const std::string& name, std::string* data) const;
    LONG DeleteValue(const std::string& key, const std::string& name);
    LONG DeleteKey(const std::string& key);
    LONG DeleteTree(const std::string& key);
    LONG EnumKeys(const std::string& key, std::vector<std::string>* names) const;
    LONG EnumValues(const std::string& key,
                    std::vector<std::pair<std::string, std::string>>* values) const;
    std::size_t KeyCount() const { return m_keys.size(); }
    bool operator==(const CRegistryTree& other) const;

    std::string Serialize() const;
    // False with `error` ("line 12: ...") when the text is malformed; `out` is then untouched.
    static bool Parse(const std::string& text, CRegistryTree* out, std::string* error);

    // A key path is a known root followed by non-empty names of at most 255 characters
    // without control characters; roots themselves always exist and hold no values.
    static bool IsValidKey(const std::string& key);
    static bool IsRoot(const std::string& key);

private:
    struct Key {
        std::string path;  // as first created
        std::vector<std::pair<std::string, std::string>> values;
    };
    static std::string Fold(const std::string& s);
    Key* Find(const std::string& key);
    const Key* Find(const std::string& key) const;
    std::map<std::string, Key> m_keys;  // by folded path; roots are not stored
};

// --- the operations, under their usual names ----------------------------------------------
struct RegKeyHandle_;
using HKEY = RegKeyHandle_*;
using REGSAM = DWORD;

inline HKEY const HKEY_CLASSES_ROOT = reinterpret_cast<HKEY>(std::uintptr_t{0x80000000u});
inline HKEY const HKEY_CURRENT_USER = reinterpret_cast<HKEY>(std::uintptr_t{0x80000001u});
inline HKEY const HKEY_LOCAL_MACHINE = reinterpret_cast<HKEY>(std::uintptr_t{0x80000002u});

constexpr DWORD REG_NONE = 0;
constexpr DWORD REG_SZ = 1;
constexpr REGSAM KEY_READ = 0x20019;
constexpr REGSAM KEY_WRITE = 0x20006;
constexpr REGSAM KEY_ALL_ACCESS = 0xF003F;
constexpr DWORD REG_OPTION_NON_VOLATILE = 0;
constexpr DWORD REG_CREATED_NEW_KEY = 1;
constexpr DWORD REG_OPENED_EXISTING_KEY = 2;

// A handle names a key path; it stays valid until RegCloseKey even when the key is deleted
// meanwhile (operations through it then fail with ERROR_KEY_DELETED or recreate nothing).
// `subKey` may be null or empty for the key itself.
LONG RegCreateKeyExA(HKEY key, const char* subKey, DWORD reserved, char* keyClass, DWORD options,
                     REGSAM access, void* security, HKEY* result, DWORD* disposition);
LONG RegOpenKeyExA(HKEY key, const char* subKey, DWORD options, REGSAM access, HKEY* result);
LONG RegCloseKey(HKEY key);
// `data` is a zero-terminated text and `size` counts its bytes with the terminator; only
// REG_SZ is stored.
LONG RegSetValueExA(HKEY key, const char* valueName, DWORD reserved, DWORD type, const BYTE* data,
                    DWORD size);
// Copies the text with its terminator; *size is set to the bytes needed, and a buffer that
// is too small (or none) gives ERROR_MORE_DATA (ERROR_SUCCESS with a null buffer).
LONG RegQueryValueExA(HKEY key, const char* valueName, DWORD* reserved, DWORD* type, BYTE* data,
                      DWORD* size);
// Fails with ERROR_ACCESS_DENIED when the key has subkeys.
LONG RegDeleteKeyA(HKEY key, const char* subKey);
// With a null subKey, empties the key itself (its subkeys and values) and keeps it.
LONG RegDeleteTreeA(HKEY key, const char* subKey);
// The index-th immediate subkey's name; ERROR_NO_MORE_ITEMS past the last.
LONG RegEnumKeyExA(HKEY key, DWORD index, char* name, DWORD* nameSize, DWORD* reserved,
                   char* keyClass, DWORD* classSize, void* lastWriteTime);
// The old default-value pair: creates subKey when needed.
LONG RegSetValueA(HKEY key, const char* subKey, DWORD type, const char* data, DWORD size);
LONG RegQueryValueA(HKEY key, const char* subKey, char* data, LONG* size);

// Conveniences over the operations above for the registration code and hosts.
// Writes `name` = `data` in root\subKey, creating the key.
LONG RegSetString(HKEY root, const std::string& subKey, const char* name, const std::string& data);
LONG RegGetString(HKEY root, const std::string& subKey, const char* name, std::string* data);
bool RegKeyExists(HKEY root, const std::string& subKey);

// Where the file-backed registry lives: $QUORVEL_REGISTRY, else
// $XDG_DATA_HOME/quorvel/registry, else ~/.local/share/quorvel/registry; empty when none of
// these can be found.
std::string DefaultRegistryPath();
// The file-backed registry over `path` (created on first write, with its directory).
// A writer waits at most `lockWaitMs` for another process's lock, then fails.
struct FileRegistryOptions {
    int lockWaitMs = 5000;
};
std::unique_ptr<IRegistry> MakeFileRegistryAt(const std::string& path,
                                              const FileRegistryOptions& options = {});

}  // namespace qv

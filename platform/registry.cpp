/*
 * Provides a registry of text values in layers. CRegistryTree holds the keys in memory and
 * converts them to and from a text form; the Reg functions turn a handle and subkey into a full
 * path and pass it to the platform's IRegistry backend. Tree entries are sorted by their
 * case-folded full path, so a key's descendants sit next to each other and can be found by prefix.
 * An open handle is no more than a number that maps to a path, so its key may be deleted
 * meanwhile, and the next call learns that from the backend. The handle table has a mutex;
 * CRegistryTree takes no lock.
 */
#include "platform/registry.h"

#include <cstring>
#include <mutex>

#include "platform/platform.h"

namespace qv {

const char* RegistryErrorName(LONG code) {
    switch (code) {
        case ERROR_SUCCESS:
            return "ERROR_SUCCESS";
        case ERROR_FILE_NOT_FOUND:
            return "ERROR_FILE_NOT_FOUND";
        case ERROR_ACCESS_DENIED:
            return "ERROR_ACCESS_DENIED";
        case ERROR_INVALID_HANDLE:
            return "ERROR_INVALID_HANDLE";
        case ERROR_LOCK_VIOLATION:
            return "ERROR_LOCK_VIOLATION";
        case ERROR_OPERATION_ABORTED:
            return "ERROR_OPERATION_ABORTED";
        case ERROR_OUTOFMEMORY:
            return "ERROR_OUTOFMEMORY";
        case ERROR_INVALID_PARAMETER:
            return "ERROR_INVALID_PARAMETER";
        case ERROR_MORE_DATA:
            return "ERROR_MORE_DATA";
        case ERROR_NO_MORE_ITEMS:
            return "ERROR_NO_MORE_ITEMS";
        case ERROR_BADDB:
            return "ERROR_BADDB";
        case ERROR_CANTOPEN:
            return "ERROR_CANTOPEN";
        case ERROR_CANTREAD:
            return "ERROR_CANTREAD";
        case ERROR_CANTWRITE:
            return "ERROR_CANTWRITE";
        case ERROR_KEY_DELETED:
            return "ERROR_KEY_DELETED";
        default:
            return "unknown registry error";
    }
}

// --- the tree -------------------------------------------------------------------------------
namespace {

// RootName picks from this list by index, so the order must stay in step with it.
constexpr const char* kRoots[] = {"HKEY_CLASSES_ROOT", "HKEY_CURRENT_USER", "HKEY_LOCAL_MACHINE"};
// The limit is for one part of a path between backslashes, in bytes, not for the whole path.
constexpr std::size_t kMaxKeyName = 255;

// Folds ASCII letters only and ignores the locale, so sort order and matching are the same on
// every machine. Other bytes pass unchanged, so accented letters that differ in case count as
// different.
char FoldChar(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool SameNoCase(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (FoldChar(a[i]) != FoldChar(b[i])) return false;
    return true;
}

bool StartsWith(const std::string& s, const std::string& prefix) {
    return s.size() >= prefix.size() && s.compare(0, prefix.size(), prefix) == 0;
}

// "HKEY_CURRENT_USER\A\B" gives "HKEY_CURRENT_USER\A"; a path with no backslash gives an empty
// text.
std::string ParentOf(const std::string& key) {
    const std::size_t at = key.rfind('\\');
    return at == std::string::npos ? std::string() : key.substr(0, at);
}

// Writes the form that ReadQuoted reads back. Line breaks have to be escaped because Parse cuts
// the text into lines before it looks at quotes.
void AppendQuoted(std::string* out, const std::string& text) {
    static const char hex[] = "0123456789ABCDEF";
    out->push_back('"');
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '\\':
                *out += "\\\\";
                break;
            case '"':
                *out += "\\\"";
                break;
            case '\n':
                *out += "\\n";
                break;
            case '\r':
                *out += "\\r";
                break;
            case '\t':
                *out += "\\t";
                break;
            default:
                // c is unsigned, so bytes from 0x80 up are not taken for control characters and
                // are written as they are. Byte 0x01 becomes \x01, with always two digits.
                if (c < 0x20 || c == 0x7F) {
                    *out += "\\x";
                    out->push_back(hex[c >> 4]);
                    out->push_back(hex[c & 0xF]);
                } else {
                    out->push_back(ch);
                }
        }
    }
    out->push_back('"');
}

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Reads a quoted text starting at line[*at] == '"'; leaves *at after the closing quote.
bool ReadQuoted(const std::string& line, std::size_t* at, std::string* out) {
    // Works on a copy of the position, so *at moves only on success. After a failure *out may hold
    // part of the text.
    std::size_t i = *at;
    if (i >= line.size() || line[i] != '"') return false;
    ++i;
    out->clear();
    while (i < line.size()) {
        const char c = line[i++];
        if (c == '"') {
            *at = i;
            return true;
        }
        if (c != '\\') {
            out->push_back(c);
            continue;
        }
        if (i >= line.size()) return false;
        const char e = line[i++];
        switch (e) {
            case '\\':
                out->push_back('\\');
                break;
            case '"':
                out->push_back('"');
                break;
            case 'n':
                out->push_back('\n');
                break;
            case 'r':
                out->push_back('\r');
                break;
            case 't':
                out->push_back('\t');
                break;
            case 'x': {
                // Both digits must lie within the line. In \x41 hi is 4 and lo is 1, which gives
                // 65, the letter A.
                if (i + 2 > line.size()) return false;
                const int hi = HexDigit(line[i]), lo = HexDigit(line[i + 1]);
                if (hi < 0 || lo < 0) return false;
                out->push_back(static_cast<char>(hi * 16 + lo));
                i += 2;
                break;
            }
            // An unknown escape fails the whole text instead of being passed through.
            default:
                return false;
        }
    }
    return false;
}

}  // namespace

// Gives the form under which keys are stored and looked up. It keeps the length, which EnumKeys
// relies on when it applies an offset from the folded path to the original spelling.
std::string CRegistryTree::Fold(const std::string& s) {
    std::string out(s);
    for (char& c : out) c = FoldChar(c);
    return out;
}

bool CRegistryTree::IsRoot(const std::string& key) {
    for (const char* root : kRoots)
        if (SameNoCase(key, root)) return true;
    return false;
}

// A valid key starts with one of the three roots, in either case, and has parts of 1 to 255 bytes
// without control characters. Doubled and trailing backslashes fail as empty parts. Because line
// breaks are ruled out, Serialize can write a path unescaped.
bool CRegistryTree::IsValidKey(const std::string& key) {
    const std::size_t first = key.find('\\');
    if (!IsRoot(key.substr(0, first))) return false;
    if (first == std::string::npos) return true;
    std::size_t start = first + 1;
    for (;;) {
        const std::size_t end = key.find('\\', start);
        const std::size_t len = (end == std::string::npos ? key.size() : end) - start;
        if (len == 0 || len > kMaxKeyName) return false;
        for (std::size_t i = start; i < start + len; ++i) {
            const auto c = static_cast<unsigned char>(key[i]);
            if (c < 0x20 || c == 0x7F) return false;
        }
        if (end == std::string::npos) return true;
        start = end + 1;
    }
}

CRegistryTree::Key* CRegistryTree::Find(const std::string& key) {
    auto it = m_keys.find(Fold(key));
    return it == m_keys.end() ? nullptr : &it->second;
}

const CRegistryTree::Key* CRegistryTree::Find(const std::string& key) const {
    auto it = m_keys.find(Fold(key));
    return it == m_keys.end() ? nullptr : &it->second;
}

// Adds the key and whichever ancestors are missing. For HKEY_CURRENT_USER\A\B in an empty tree it
// stores both A\B and A; the root itself is never stored. The climb ends at the first stored
// ancestor, whose own parents must already be there. An existing key keeps the spelling it was
// first given and leaves *created false.
LONG CRegistryTree::CreateKey(const std::string& key, bool* created) {
    if (created) *created = false;
    // Has to come before the climb below, which relies on reaching a root to end.
    if (!IsValidKey(key)) return ERROR_INVALID_PARAMETER;
    if (IsRoot(key) || Find(key)) return ERROR_SUCCESS;
    // Parents first, so that every stored key's parent is stored too (or is a root).
    for (std::string k = key; !IsRoot(k) && !Find(k); k = ParentOf(k)) m_keys[Fold(k)].path = k;
    if (created) *created = true;
    return ERROR_SUCCESS;
}

bool CRegistryTree::HasKey(const std::string& key) const {
    if (!IsValidKey(key)) return false;
    return IsRoot(key) || Find(key) != nullptr;
}

LONG CRegistryTree::SetValue(const std::string& key, const std::string& name,
                             const std::string& data) {
    // Roots have no entry of their own, so they cannot hold values.
    if (!IsValidKey(key) || IsRoot(key)) return ERROR_INVALID_PARAMETER;
    Key* k = Find(key);
    if (!k) return ERROR_FILE_NOT_FOUND;
    // Names match without regard to case. Replacing a value keeps its first spelling and its place
    // in the list; a new one goes to the end. An empty name is the key's default value.
    for (auto& v : k->values)
        if (SameNoCase(v.first, name)) {
            v.second = data;
            return ERROR_SUCCESS;
        }
    k->values.emplace_back(name, data);
    return ERROR_SUCCESS;
}

LONG CRegistryTree::QueryValue(const std::string& key, const std::string& name,
                               std::string* data) const {
    if (!IsValidKey(key)) return ERROR_INVALID_PARAMETER;
    const Key* k = Find(key);
    // A missing key and a missing value give the same code, so a caller that must tell them apart
    // has to check the key itself.
    if (!k) return ERROR_FILE_NOT_FOUND;
    for (const auto& v : k->values)
        if (SameNoCase(v.first, name)) {
            if (data) *data = v.second;
            return ERROR_SUCCESS;
        }
    return ERROR_FILE_NOT_FOUND;
}

LONG CRegistryTree::DeleteValue(const std::string& key, const std::string& name) {
    if (!IsValidKey(key)) return ERROR_INVALID_PARAMETER;
    Key* k = Find(key);
    if (!k) return ERROR_FILE_NOT_FOUND;
    for (auto it = k->values.begin(); it != k->values.end(); ++it)
        if (SameNoCase(it->first, name)) {
            // The erase invalidates the iterator, so the function must return here and not go on
            // with the loop.
            k->values.erase(it);
            return ERROR_SUCCESS;
        }
    return ERROR_FILE_NOT_FOUND;
}

LONG CRegistryTree::DeleteKey(const std::string& key) {
    if (!IsValidKey(key) || IsRoot(key)) return ERROR_INVALID_PARAMETER;
    auto it = m_keys.find(Fold(key));
    if (it == m_keys.end()) return ERROR_FILE_NOT_FOUND;
    const std::string prefix = it->first + "\\";
    // The first entry at or after the prefix is enough to tell: if it does not start with the
    // prefix, no subkey exists. A key with subkeys is refused, which keeps the rule that a stored
    // key's parent is stored too.
    auto child = m_keys.lower_bound(prefix);
    if (child != m_keys.end() && StartsWith(child->first, prefix)) return ERROR_ACCESS_DENIED;
    m_keys.erase(it);
    return ERROR_SUCCESS;
}

LONG CRegistryTree::DeleteTree(const std::string& key) {
    if (!IsValidKey(key)) return ERROR_INVALID_PARAMETER;
    const std::string folded = Fold(key);
    const std::string prefix = folded + "\\";
    // A root stays and only what lies below it is removed, so this succeeds even when there was
    // nothing.
    if (IsRoot(key)) {
        for (auto it = m_keys.lower_bound(prefix);
             it != m_keys.end() && StartsWith(it->first, prefix);)
            it = m_keys.erase(it);
        return ERROR_SUCCESS;
    }
    auto it = m_keys.find(folded);
    if (it == m_keys.end()) return ERROR_FILE_NOT_FOUND;
    // The key is erased separately because the prefix, with its backslash, does not match it.
    // folded and prefix are copies, so they outlive the erased entry.
    m_keys.erase(it);
    // Siblings such as "a b" sort between "a" and its subkeys: find those by prefix.
    for (it = m_keys.lower_bound(prefix); it != m_keys.end() && StartsWith(it->first, prefix);)
        it = m_keys.erase(it);
    return ERROR_SUCCESS;
}

// Lists direct subkeys only, sorted by folded name but spelled as they were created. With A, A\B
// and A\B\C stored, asking for A yields just B, since A\B\C has a further backslash after the
// prefix. On an error *names is left untouched.
LONG CRegistryTree::EnumKeys(const std::string& key, std::vector<std::string>* names) const {
    if (!IsValidKey(key)) return ERROR_INVALID_PARAMETER;
    if (!IsRoot(key) && !Find(key)) return ERROR_FILE_NOT_FOUND;
    names->clear();
    const std::string prefix = Fold(key) + "\\";
    for (auto it = m_keys.lower_bound(prefix); it != m_keys.end() && StartsWith(it->first, prefix);
         ++it)
        if (it->first.find('\\', prefix.size()) == std::string::npos)
            names->push_back(it->second.path.substr(prefix.size()));
    return ERROR_SUCCESS;
}

LONG CRegistryTree::EnumValues(const std::string& key,
                               std::vector<std::pair<std::string, std::string>>* values) const {
    if (!IsValidKey(key)) return ERROR_INVALID_PARAMETER;
    // A root is valid but has no entry to find, so it is answered here with an empty list.
    if (IsRoot(key)) {
        values->clear();
        return ERROR_SUCCESS;
    }
    const Key* k = Find(key);
    if (!k) return ERROR_FILE_NOT_FOUND;
    *values = k->values;
    return ERROR_SUCCESS;
}

// The spelling of key paths does not count, as folded paths are compared. Value names are compared
// exactly and in order, so two trees whose values were added in a different order are unequal.
bool CRegistryTree::operator==(const CRegistryTree& other) const {
    if (m_keys.size() != other.m_keys.size()) return false;
    // One end test serves both iterators because the sizes were found equal above.
    for (auto a = m_keys.begin(), b = other.m_keys.begin(); a != m_keys.end(); ++a, ++b)
        if (a->first != b->first || a->second.values != b->second.values) return false;
    return true;
}

std::string CRegistryTree::Serialize() const {
    std::string out =
        "; Quorvel class registry. [key] sections hold \"name\"=\"text\" values; @ is the key's "
        "default value.\n";
    // The sorted order makes the output independent of the order in which keys were created, and
    // puts a parent ahead of its subkeys. A key without values still gets its section, so it is
    // not lost on reading back.
    for (const auto& [folded, key] : m_keys) {
        out += "\n[";
        out += key.path;
        out += "]\n";
        for (const auto& [name, data] : key.values) {
            // A value whose name is a literal @ is written in quotes, so it cannot be mistaken for
            // the default value.
            if (name.empty())
                out += "@";
            else
                AppendQuoted(&out, name);
            out += "=";
            AppendQuoted(&out, data);
            out += "\n";
        }
    }
    return out;
}

// Reads into a local tree and hands it over only when the last line has passed, so a failure
// leaves *out as it was. The error text carries the number of the line that failed, counted from
// 1.
bool CRegistryTree::Parse(const std::string& text, CRegistryTree* out, std::string* error) {
    CRegistryTree tree;
    std::string current;
    std::size_t lineNo = 0;
    auto fail = [&](const char* why) {
        if (error) *error = "line " + std::to_string(lineNo) + ": " + why;
        return false;
    };
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t end = text.find('\n', pos);
        // The last line may lack a line break; pos then moves past the end and stops the loop.
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(pos, end - pos);
        pos = end + 1;
        ++lineNo;
        // Accepts text with CR LF line ends.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        const std::size_t first = line.find_first_not_of(" \t");
        if (first == std::string::npos || line[first] == ';' || line[first] == '#') continue;
        if (line[first] == '[') {
            // The last bracket on the line closes the section, so a key name may contain one:
            // [HKEY_CLASSES_ROOT\a]b] names the key a]b.
            const std::size_t close = line.rfind(']');
            if (close == std::string::npos || close <= first ||
                line.find_first_not_of(" \t", close + 1) != std::string::npos)
                return fail("a key section must end with ]");
            current = line.substr(first + 1, close - first - 1);
            if (!IsValidKey(current) || IsRoot(current)) return fail("invalid key path");
            // The path was just checked, so the result needs no test. Missing parents are added
            // too, so sections may come in any order, and a repeated section carries on with the
            // same key.
            tree.CreateKey(current, nullptr);
            continue;
        }
        // current is empty only until the first section, because an empty path does not pass
        // IsValidKey.
        if (current.empty()) return fail("a value outside any key section");
        std::string name;
        std::size_t at = first;
        if (line[at] == '@') {
            ++at;
        } else if (!ReadQuoted(line, &at, &name)) {
            return fail("a value name must be @ or a quoted text");
        }
        // The = must follow the name directly, and the opening quote must follow the =; blanks are
        // accepted only at the start and end of the line.
        if (at >= line.size() || line[at] != '=') return fail("expected = after the value name");
        ++at;
        std::string data;
        if (!ReadQuoted(line, &at, &data)) return fail("a value must be a quoted text");
        if (line.find_first_not_of(" \t", at) != std::string::npos)
            return fail("text after the value");
        // When a name occurs twice in a section, the later text wins.
        tree.SetValue(current, name, data);
    }
    *out = std::move(tree);
    return true;
}

// --- handles and the operations ---------------------------------------------------------------
namespace {

IRegistry* R() {
    return CurrentPlatform().registry;
}

// Maps the number behind an HKEY to the full path it was opened with. Numbering starts at 1, so an
// issued handle is never null, and closed numbers are not handed out again, so an old handle does
// not come to mean another key.
struct HandleTable {
    std::mutex mutex;
    std::map<std::uintptr_t, std::string> open;
    std::uintptr_t next = 1;
};

HandleTable& Handles() {
    static HandleTable* table = new HandleTable();  // handles may be closed by late statics
    return *table;
}

// Tells the predefined roots from opened handles. They have no table entry, so this test comes
// before a lookup in PathOf and RegCloseKey.
const char* RootName(HKEY key) {
    if (key == HKEY_CLASSES_ROOT) return kRoots[0];
    if (key == HKEY_CURRENT_USER) return kRoots[1];
    if (key == HKEY_LOCAL_MACHINE) return kRoots[2];
    return nullptr;
}

// The path of `key`\`subKey`; false for an unknown handle.
bool PathOf(HKEY key, const char* subKey, std::string* path) {
    if (const char* root = RootName(key)) {
        *path = root;
    } else {
        HandleTable& t = Handles();
        // The lock covers only the copying of the path; the backend is called after it is
        // released.
        std::lock_guard<std::mutex> lock(t.mutex);
        auto it = t.open.find(reinterpret_cast<std::uintptr_t>(key));
        if (it == t.open.end()) return false;
        *path = it->second;
    }
    // An empty subkey adds nothing, because a trailing backslash would make the path invalid.
    if (subKey && *subKey) {
        *path += '\\';
        *path += subKey;
    }
    return true;
}

HKEY NewHandle(const std::string& path) {
    HandleTable& t = Handles();
    std::lock_guard<std::mutex> lock(t.mutex);
    const std::uintptr_t id = t.next++;
    t.open[id] = path;
    return reinterpret_cast<HKEY>(id);
}

// A handle's key that is gone reads as deleted, as the system reports it.
LONG KeyGone(LONG rc) {
    // For calls where the key is the only thing that can be missing. RegQueryValueExA does not use
    // it, since there the same code may mean a missing value.
    return rc == ERROR_FILE_NOT_FOUND ? ERROR_KEY_DELETED : rc;
}

}  // namespace

LONG RegCreateKeyExA(HKEY key, const char* subKey, DWORD, char*, DWORD, REGSAM, void*, HKEY* result,
                     DWORD* disposition) {
    // *result is cleared before the work starts, so each later error return leaves a null handle
    // behind.
    if (!result) return ERROR_INVALID_PARAMETER;
    *result = nullptr;
    std::string path;
    if (!PathOf(key, subKey, &path)) return ERROR_INVALID_HANDLE;
    if (!R()) return ERROR_CANTOPEN;
    bool created = false;
    const LONG rc = R()->CreateKey(path, &created);
    // A handle is issued only after the backend has succeeded, so a failed call leaves no table
    // entry to close.
    if (rc != ERROR_SUCCESS) return rc;
    *result = NewHandle(path);
    if (disposition) *disposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
    return ERROR_SUCCESS;
}

LONG RegOpenKeyExA(HKEY key, const char* subKey, DWORD, REGSAM, HKEY* result) {
    if (!result) return ERROR_INVALID_PARAMETER;
    *result = nullptr;
    std::string path;
    if (!PathOf(key, subKey, &path)) return ERROR_INVALID_HANDLE;
    if (!R()) return ERROR_CANTOPEN;
    const LONG rc = R()->OpenKey(path);
    if (rc != ERROR_SUCCESS) return rc;
    *result = NewHandle(path);
    return ERROR_SUCCESS;
}

LONG RegCloseKey(HKEY key) {
    // Closing a root is accepted and does nothing. Other handles can be closed once; a second
    // close finds no entry and returns ERROR_INVALID_HANDLE.
    if (RootName(key)) return ERROR_SUCCESS;
    HandleTable& t = Handles();
    std::lock_guard<std::mutex> lock(t.mutex);
    return t.open.erase(reinterpret_cast<std::uintptr_t>(key)) ? ERROR_SUCCESS
                                                               : ERROR_INVALID_HANDLE;
}

LONG RegSetValueExA(HKEY key, const char* valueName, DWORD, DWORD type, const BYTE* data,
                    DWORD size) {
    // Only text is stored, so other types are turned away before the handle is looked at.
    if (type != REG_SZ) return ERROR_INVALID_PARAMETER;
    std::string path;
    if (!PathOf(key, nullptr, &path)) return ERROR_INVALID_HANDLE;
    if (!R()) return ERROR_CANTOPEN;
    std::string text;
    // Null data or a size of 0 stores an empty text. The data need not be terminated, as strnlen
    // does not read past size.
    if (data && size > 0) {
        const char* p = reinterpret_cast<const char*>(data);
        // The stored text stops at the first terminator within `size`.
        text.assign(p, strnlen(p, size));
    }
    return KeyGone(R()->SetValue(path, valueName ? valueName : "", text));
}

LONG RegQueryValueExA(HKEY key, const char* valueName, DWORD*, DWORD* type, BYTE* data,
                      DWORD* size) {
    std::string path;
    if (!PathOf(key, nullptr, &path)) return ERROR_INVALID_HANDLE;
    if (data && !size) return ERROR_INVALID_PARAMETER;
    if (!R()) return ERROR_CANTOPEN;
    std::string text;
    const LONG rc = R()->QueryValue(path, valueName ? valueName : "", &text);
    // ERROR_FILE_NOT_FOUND is passed on unchanged; RegQueryValueA depends on it to recognise a key
    // without a default value.
    if (rc != ERROR_SUCCESS) return rc;
    if (type) *type = REG_SZ;
    // The size counts the terminator: "abc" needs 4. With null data the caller just learns that
    // size; with a buffer of 3 it gets ERROR_MORE_DATA, *size becomes 4 and the buffer is not
    // written.
    const DWORD needed = static_cast<DWORD>(text.size() + 1);
    if (!size) return ERROR_SUCCESS;
    const DWORD have = *size;
    *size = needed;
    if (!data) return ERROR_SUCCESS;
    if (have < needed) return ERROR_MORE_DATA;
    std::memcpy(data, text.c_str(), needed);
    return ERROR_SUCCESS;
}

LONG RegDeleteKeyA(HKEY key, const char* subKey) {
    // Null is refused, while an empty subkey stands for the handle's own key.
    if (!subKey) return ERROR_INVALID_PARAMETER;
    std::string path;
    if (!PathOf(key, subKey, &path)) return ERROR_INVALID_HANDLE;
    if (!R()) return ERROR_CANTOPEN;
    return R()->DeleteKey(path);
}

LONG RegDeleteTreeA(HKEY key, const char* subKey) {
    std::string path;
    if (!PathOf(key, subKey, &path)) return ERROR_INVALID_HANDLE;
    if (!R()) return ERROR_CANTOPEN;
    // A named subkey is removed whole. Without a name the handle's key is emptied but kept, in the
    // steps below.
    if (subKey && *subKey) return R()->DeleteTree(path);
    // The key itself stays: remove what it holds.
    std::vector<std::string> children;
    LONG rc = R()->EnumKeys(path, &children);
    if (rc != ERROR_SUCCESS) return rc;
    // The names were copied beforehand, so deleting does not disturb the loop. A child that has
    // gone in the meantime counts as deleted; another error stops here, with earlier children
    // already removed.
    for (const auto& child : children) {
        rc = R()->DeleteTree(path + "\\" + child);
        if (rc != ERROR_SUCCESS && rc != ERROR_FILE_NOT_FOUND) return rc;
    }
    std::vector<std::pair<std::string, std::string>> values;
    rc = R()->EnumValues(path, &values);
    if (rc != ERROR_SUCCESS) return rc;
    for (const auto& v : values) {
        rc = R()->DeleteValue(path, v.first);
        if (rc != ERROR_SUCCESS && rc != ERROR_FILE_NOT_FOUND) return rc;
    }
    return ERROR_SUCCESS;
}

LONG RegEnumKeyExA(HKEY key, DWORD index, char* name, DWORD* nameSize, DWORD*, char*, DWORD*,
                   void*) {
    if (!name || !nameSize) return ERROR_INVALID_PARAMETER;
    std::string path;
    if (!PathOf(key, nullptr, &path)) return ERROR_INVALID_HANDLE;
    if (!R()) return ERROR_CANTOPEN;
    // The list is fetched anew on each call, so adding or deleting keys between calls shifts the
    // indexes. To delete while enumerating, keep asking for index 0 or collect the names first.
    std::vector<std::string> names;
    const LONG rc = R()->EnumKeys(path, &names);
    if (rc != ERROR_SUCCESS) return KeyGone(rc);
    if (index >= names.size()) return ERROR_NO_MORE_ITEMS;
    const std::string& n = names[index];
    // For the name "Abc" a short buffer reports 4, the room needed, while success reports 3.
    if (*nameSize < n.size() + 1) {
        *nameSize = static_cast<DWORD>(n.size() + 1);
        return ERROR_MORE_DATA;
    }
    std::memcpy(name, n.c_str(), n.size() + 1);
    *nameSize = static_cast<DWORD>(n.size());  // without the terminator, as the system does
    return ERROR_SUCCESS;
}

LONG RegSetValueA(HKEY key, const char* subKey, DWORD type, const char* data, DWORD) {
    if (type != REG_SZ || !data) return ERROR_INVALID_PARAMETER;
    // The length argument is ignored: the text runs to its terminator. The key is created if it
    // does not exist.
    return RegSetString(key, subKey ? subKey : "", nullptr, data);
}

LONG RegQueryValueA(HKEY key, const char* subKey, char* data, LONG* size) {
    HKEY k = nullptr;
    LONG rc = RegOpenKeyExA(key, subKey, 0, KEY_READ, &k);
    if (rc != ERROR_SUCCESS) return rc;
    // A negative size counts as 0; cast directly to DWORD it would look like a huge buffer.
    DWORD n = size ? static_cast<DWORD>(*size < 0 ? 0 : *size) : 0;
    rc = RegQueryValueExA(k, nullptr, nullptr, nullptr, reinterpret_cast<BYTE*>(data),
                          size ? &n : nullptr);
    // The key was opened just above, so this code is taken to mean that only the default value is
    // missing.
    if (rc == ERROR_FILE_NOT_FOUND) {
        // A key without a default value reads as an empty text.
        rc = ERROR_SUCCESS;
        if (data && size && *size >= 1) data[0] = '\0';
        n = 1;
    }
    // Set on failure too, so that after ERROR_MORE_DATA the caller knows how much room to provide.
    if (size) *size = static_cast<LONG>(n);
    RegCloseKey(k);
    return rc;
}

// Each member is computed from the one before it, so their declaration order in the class must
// match this list. With no backend m_begun is ERROR_CANTOPEN and the transaction never opens.
CRegistryTransaction::CRegistryTransaction()
    : m_registry(R()),
      m_begun(m_registry ? m_registry->BeginTransaction() : ERROR_CANTOPEN),
      m_open(m_begun == ERROR_SUCCESS) {}

CRegistryTransaction::~CRegistryTransaction() {
    // Leaving the scope commits and does not undo, and the result is dropped. Call Commit directly
    // where a failure has to be noticed.
    Commit();
}

LONG CRegistryTransaction::Commit() {
    if (!m_open) return m_begun;
    // Cleared before the call, so the destructor does not end the same transaction again after an
    // explicit Commit.
    m_open = false;
    return m_registry->EndTransaction();
}

std::string RegistryProblem() {
    return R() ? R()->LastProblem() : std::string();
}

LONG RegSetString(HKEY root, const std::string& subKey, const char* name, const std::string& data) {
    HKEY k = nullptr;
    LONG rc = RegCreateKeyExA(root, subKey.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_WRITE,
                              nullptr, &k, nullptr);
    if (rc != ERROR_SUCCESS) return rc;
    // The size includes the terminator. Text after an embedded zero byte is not stored, because
    // RegSetValueExA stops at the first one.
    rc = RegSetValueExA(k, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(data.c_str()),
                        static_cast<DWORD>(data.size() + 1));
    RegCloseKey(k);
    return rc;
}

LONG RegGetString(HKEY root, const std::string& subKey, const char* name, std::string* data) {
    std::string path;
    // Goes to the backend by path without opening a handle, so there is nothing to close and no
    // buffer to size. A null name reads the default value.
    if (!PathOf(root, subKey.c_str(), &path)) return ERROR_INVALID_HANDLE;
    if (!R()) return ERROR_CANTOPEN;
    return R()->QueryValue(path, name ? name : "", data);
}

bool RegKeyExists(HKEY root, const std::string& subKey) {
    std::string path;
    // An unknown handle or a missing backend also reads as false, so false alone does not prove
    // that the key is absent.
    if (!PathOf(root, subKey.c_str(), &path) || !R()) return false;
    return R()->OpenKey(path) == ERROR_SUCCESS;
}

}  // namespace qv

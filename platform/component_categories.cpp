/*
 * Implements the category manager that records component categories, and the classes belonging to
 * them, under HKEY_CLASSES_ROOT. CoCreateInstance builds a new manager for each successful request
 * and hands it out through QueryInterface; its methods then turn GUIDs into key paths and call the
 * registry functions. The object holds nothing but its reference count, so all lasting state is in
 * the registry. Batch methods stop at the first element that fails and leave the earlier ones
 * applied, so a failed call can have taken partial effect.
 */
#include "platform/component_categories.h"

#include <atomic>
#include <cstdio>
#include <new>
#include <string>

#include "platform/platform.h"
#include "platform/registry.h"

namespace qv {

const CLSID CLSID_StdComponentCategoriesMgr = {
    0x0002E005, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
const IID IID_ICatRegister = {
    0x0002E012, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
const CATID CATID_SafeForScripting = {
    0x7DD95801, 0x9882, 0x11CF, {0x9F, 0xA9, 0x00, 0xAA, 0x00, 0x6C, 0x42, 0xC4}};
const CATID CATID_SafeForInitializing = {
    0x7DD95802, 0x9882, 0x11CF, {0x9F, 0xA9, 0x00, 0xAA, 0x00, 0x6C, 0x42, 0xC4}};

namespace {

// Next code point of a UTF-8 text; a malformed sequence gives U+FFFD for its first byte.
char32_t NextCodePoint(const unsigned char*& p) {
    // The lead byte is consumed before any check, so a malformed sequence still moves the caller's
    // loop forward by one byte.
    const unsigned char c = *p++;
    if (c < 0x80) return c;
    int extra;
    char32_t cp;
    // C0 and C1 could only begin overlong forms, and bytes above F4 would exceed U+10FFFF, so both
    // fall through to the U+FFFD branch, as do stray continuation bytes.
    if (c >= 0xC2 && c <= 0xDF) {
        extra = 1;
        cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
        extra = 2;
        cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        extra = 3;
        cp = c & 0x07;
    } else {
        return 0xFFFD;
    }
    // Reading ahead through q leaves p just after the lead byte until the whole sequence has
    // proved valid. The terminating zero is not a continuation byte, so a text cut off
    // mid-character ends the loop without a read past its end.
    const unsigned char* q = p;
    for (int i = 0; i < extra; ++i, ++q) {
        if ((*q & 0xC0) != 0x80) return 0xFFFD;
        cp = (cp << 6) | (*q & 0x3F);
    }
    // Refuses overlong forms, surrogates and values beyond Unicode. E0 80 80 decodes to 0, which
    // is below 0x800, so it gives U+FFFD, and the two bytes left over then give one each.
    if ((extra == 2 && cp < 0x800) || (extra == 3 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF))
        return 0xFFFD;
    p = q;
    return cp;
}

std::string ToUtf8(const char16_t* s) {
    std::string out;
    for (; *s; ++s) {
        char32_t cp = *s;
        // Looking at s[1] is within bounds because *s is not the terminator. D83D DE00 joins as
        // 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, and the extra increment skips the second half.
        if (cp >= 0xD800 && cp <= 0xDBFF && s[1] >= 0xDC00 && s[1] <= 0xDFFF) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (s[1] - 0xDC00);
            ++s;
        } else if (cp >= 0xD800 && cp <= 0xDFFF) {
            // An unpaired surrogate has no valid UTF-8 form, so the replacement character stands
            // in for it.
            cp = 0xFFFD;
        }
        if (cp < 0x80) {
            out.push_back(static_cast<char>(cp));
        } else if (cp < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else if (cp < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        }
    }
    return out;
}

HRESULT FromRegistry(LONG rc) {
    return rc == ERROR_SUCCESS ? S_OK : HRESULT_FROM_WIN32(rc);
}

std::string ClassKey(REFCLSID clsid, const char* kind) {
    return "CLSID\\" + GuidToString(clsid) + "\\" + kind;
}

// Deletes root\key (gone already is fine), then its parent `listKey` when that is left empty.
HRESULT RemoveMembership(const std::string& listKey, const std::string& key) {
    const LONG rc = RegDeleteTreeA(HKEY_CLASSES_ROOT, key.c_str());
    if (rc != ERROR_SUCCESS && rc != ERROR_FILE_NOT_FOUND) return FromRegistry(rc);
    HKEY list = nullptr;
    // From here on the membership is already gone; tidying the parent is best effort, and a
    // failure to open or delete it does not change the result.
    if (RegOpenKeyExA(HKEY_CLASSES_ROOT, listKey.c_str(), 0, KEY_READ, &list) == ERROR_SUCCESS) {
        char name[256];
        DWORD size = sizeof name;
        // Asking for the subkey at index 0 is enough: only ERROR_NO_MORE_ITEMS counts as empty,
        // and any other result keeps the parent key.
        const bool empty = RegEnumKeyExA(list, 0, name, &size, nullptr, nullptr, nullptr,
                                         nullptr) == ERROR_NO_MORE_ITEMS;
        RegCloseKey(list);
        if (empty) RegDeleteKeyA(HKEY_CLASSES_ROOT, listKey.c_str());
    }
    return S_OK;
}

// Lifetime is by reference count alone: the private destructor leaves Release as the way to
// destroy a manager.
class CStdComponentCategoriesMgr final : public ICatRegister {
public:
    HRESULT QueryInterface(REFIID iid, void** out) override {
        if (!out) return E_POINTER;
        *out = nullptr;
        if (iid != IID_IUnknown && iid != IID_ICatRegister) return E_NOINTERFACE;
        *out = static_cast<ICatRegister*>(this);
        AddRef();
        return S_OK;
    }
    ULONG AddRef() override { return ++m_refs; }
    ULONG Release() override {
        // The new count is kept in a local because m_refs no longer exists after the delete. The
        // atomic decrement lets just one caller see zero.
        const ULONG left = --m_refs;
        if (left == 0) delete this;
        return left;
    }

    HRESULT RegisterCategories(ULONG count, CATEGORYINFO* infos) override {
        if (count && !infos) return E_POINTER;
        for (ULONG i = 0; i < count; ++i) {
            char lcid[16];
            // The value name is the locale in lower-case hex without padding, so 1033 becomes
            // "409".
            std::snprintf(lcid, sizeof lcid, "%x", infos[i].lcid);
            // The description field holds at most 127 characters even when not terminated.
            char16_t text[128];
            for (int k = 0; k < 127; ++k) text[k] = infos[i].szDescription[k];
            text[127] = 0;
            const std::string key = "Component Categories\\" + GuidToString(infos[i].catid);
            const LONG rc = RegSetString(HKEY_CLASSES_ROOT, key, lcid, ToUtf8(text));
            if (rc != ERROR_SUCCESS) return FromRegistry(rc);
        }
        return S_OK;
    }
    HRESULT UnRegisterCategories(ULONG count, CATID* catids) override {
        if (count && !catids) return E_POINTER;
        for (ULONG i = 0; i < count; ++i) {
            const std::string key = "Component Categories\\" + GuidToString(catids[i]);
            const LONG rc = RegDeleteTreeA(HKEY_CLASSES_ROOT, key.c_str());
            // A category that is already absent counts as removed, so unregistering twice
            // succeeds.
            if (rc != ERROR_SUCCESS && rc != ERROR_FILE_NOT_FOUND) return FromRegistry(rc);
        }
        return S_OK;
    }
    HRESULT RegisterClassImplCategories(REFCLSID clsid, ULONG count, CATID* catids) override {
        return AddTo(ClassKey(clsid, "Implemented Categories"), count, catids);
    }
    HRESULT UnRegisterClassImplCategories(REFCLSID clsid, ULONG count, CATID* catids) override {
        return RemoveFrom(ClassKey(clsid, "Implemented Categories"), count, catids);
    }
    HRESULT RegisterClassReqCategories(REFCLSID clsid, ULONG count, CATID* catids) override {
        return AddTo(ClassKey(clsid, "Required Categories"), count, catids);
    }
    HRESULT UnRegisterClassReqCategories(REFCLSID clsid, ULONG count, CATID* catids) override {
        return RemoveFrom(ClassKey(clsid, "Required Categories"), count, catids);
    }

private:
    ~CStdComponentCategoriesMgr() = default;

    // Membership is the mere existence of the {catid} subkey, so no value is written.
    // RegCreateKeyExA opens a key that already exists, which makes repeated registration succeed.
    static HRESULT AddTo(const std::string& listKey, ULONG count, CATID* catids) {
        if (count && !catids) return E_POINTER;
        for (ULONG i = 0; i < count; ++i) {
            HKEY k = nullptr;
            const std::string key = listKey + "\\" + GuidToString(catids[i]);
            const LONG rc =
                RegCreateKeyExA(HKEY_CLASSES_ROOT, key.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                                KEY_WRITE, nullptr, &k, nullptr);
            if (rc != ERROR_SUCCESS) return FromRegistry(rc);
            RegCloseKey(k);
        }
        return S_OK;
    }
    static HRESULT RemoveFrom(const std::string& listKey, ULONG count, CATID* catids) {
        if (count && !catids) return E_POINTER;
        for (ULONG i = 0; i < count; ++i) {
            const HRESULT hr = RemoveMembership(listKey, listKey + "\\" + GuidToString(catids[i]));
            if (FAILED(hr)) return hr;
        }
        return S_OK;
    }

    // Starts at one for the creator's own reference, which CoCreateInstance gives up once
    // QueryInterface has run.
    std::atomic<ULONG> m_refs{1};
};

}  // namespace

HRESULT CoCreateInstance(REFCLSID clsid, IUnknown* outer, DWORD context, REFIID iid, void** out) {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (clsid != CLSID_StdComponentCategoriesMgr || !(context & CLSCTX_INPROC_SERVER))
        return REGDB_E_CLASSNOTREG;
    const IRegistry* registry = CurrentPlatform().registry;
    // Without a registry there is nobody to report a failure, so creation goes ahead.
    const HRESULT failure = registry ? registry->CategoryManagerStatus() : S_OK;
    if (FAILED(failure)) return failure;
    if (outer) return CLASS_E_NOAGGREGATION;
    auto* manager = new (std::nothrow) CStdComponentCategoriesMgr();
    if (!manager) return E_OUTOFMEMORY;
    // On success the caller's reference keeps the manager alive past the Release below. For an
    // interface it lacks, that Release drops the last reference and deletes it, with *out left
    // null.
    const HRESULT hr = manager->QueryInterface(iid, out);
    manager->Release();
    return hr;
}

std::size_t CopyDescription(const char* text, char16_t out[128]) {
    std::size_t n = 0;
    const auto* p = reinterpret_cast<const unsigned char*>(text ? text : "");
    while (*p) {
        const char32_t cp = NextCodePoint(p);
        if (cp < 0x10000) {
            if (n + 1 > 127) break;
            out[n++] = static_cast<char16_t>(cp);
        } else {
            // A pair is written whole or not at all: with n at 126 it would need 128 units, so
            // copying ends there, and no later, shorter character is tried. For U+1F600 the offset
            // 0xF600 splits into D83D and DE00.
            if (n + 2 > 127) break;
            out[n++] = static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10));
            out[n++] = static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF));
        }
    }
    out[n] = 0;
    return n;
}

}  // namespace qv

/*
 * Provides the plain COM data that automation calls pass around: GUIDs to and from text, strings,
 * variants and argument lists. A BSTR here is a malloc'd, NUL-terminated char string with no
 * length prefix. A string variant owns one, and VariantClear hands it to SysFreeString, so what
 * the Make functions return can be released the same way whatever its type.
 */
#include "platform/com.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/key_text.h"

namespace qv {

const IID IID_NULL = {0, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0}};
const IID IID_IUnknown = {0x00000000, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
const IID IID_IDispatch = {0x00020400, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
const IID IID_IOleObject = {0x00000112, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
const IID IID_IClassFactory = {0x00000001, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};

std::string GuidToString(const GUID& g) {
    char buf[40];
    std::snprintf(buf, sizeof buf, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", g.Data1,
                  g.Data2, g.Data3, g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4],
                  g.Data4[5], g.Data4[6], g.Data4[7]);
    return buf;
}

bool GuidFromString(const std::string& text, GUID* out) {
    if (text.size() != 38 || text.front() != '{' || text.back() != '}') return false;
    static const int dashes[] = {9, 14, 19, 24};
    for (int d : dashes)
        if (text[static_cast<std::size_t>(d)] != '-') return false;
    std::string hex;
    for (std::size_t i = 1; i + 1 < text.size(); ++i) {
        const char c = text[i];
        if (c == '-') continue;
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')))
            return false;
        hex += c;
    }
    // A dash beyond the four fixed places passes the loop but leaves fewer than 32 digits, and is
    // refused here.
    if (hex.size() != 32) return false;
    // Reads n hex digits from offset at: for {00020400-0000-0000-C000-000000000046}, part(0, 8) is
    // 0x20400 and part(16, 2), the first Data4 byte, is 0xC0.
    auto part = [&](std::size_t at, std::size_t n) {
        return static_cast<std::uint32_t>(std::strtoul(hex.substr(at, n).c_str(), nullptr, 16));
    };
    GUID g;
    g.Data1 = part(0, 8);
    g.Data2 = static_cast<std::uint16_t>(part(8, 4));
    g.Data3 = static_cast<std::uint16_t>(part(12, 4));
    for (int i = 0; i < 8; ++i) g.Data4[i] = static_cast<std::uint8_t>(part(16 + 2 * i, 2));
    *out = g;
    return true;
}

BSTR SysAllocString(const char* text) {
    if (!text) return nullptr;
    const std::size_t n = std::strlen(text);
    auto* s = static_cast<char*>(std::malloc(n + 1));
    if (s) std::memcpy(s, text, n + 1);
    return s;
}

void SysFreeString(BSTR s) {
    // Strings carry keys too (SetCryptoKeys): none is left behind in freed memory.
    if (s) WipeMemory(s, std::strlen(s));
    std::free(s);
}

// Overwrites without freeing, so a variant that holds a string must go through VariantClear
// instead.
void VariantInit(VARIANT* v) {
    if (!v) return;
    std::memset(v, 0, sizeof *v);
    v->vt = VT_EMPTY;
}

HRESULT VariantClear(VARIANT* v) {
    if (!v) return E_POINTER;
    if (v->vt == VT_BSTR) SysFreeString(v->bstrVal);
    VariantInit(v);
    return S_OK;
}

VARIANT MakeShortVariant(SHORT value) {
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_I2;
    v.iVal = value;
    return v;
}

VARIANT MakeLongVariant(LONG value) {
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_I4;
    v.lVal = value;
    return v;
}

VARIANT MakeBoolVariant(bool value) {
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_BOOL;
    v.boolVal = value ? VARIANT_TRUE : VARIANT_FALSE;
    return v;
}

VARIANT MakeStringVariant(const char* text) {
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_BSTR;
    // A null text becomes an empty string, so bstrVal is null only when the allocation fails.
    v.bstrVal = SysAllocString(text ? text : "");
    return v;
}

// Automation takes arguments last first: {a, b, c} is stored as c, b, a. For a property put the
// new value, last in args, thus lands at index 0, where the one named argument, m_put, refers to
// it. m_params points into this object, so it holds only while the object lives.
CDispParams::CDispParams(const std::vector<VARIANT>& args, WORD flags)
    : m_reversed(args.rbegin(), args.rend()) {
    const bool isPut = (flags & DISPATCH_PROPERTYPUT) != 0;
    m_params =
        DISPPARAMS{m_reversed.empty() ? nullptr : m_reversed.data(), isPut ? &m_put : nullptr,
                   static_cast<UINT>(m_reversed.size()), isPut ? 1u : 0u};
}

}  // namespace qv

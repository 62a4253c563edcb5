// COM basics: HRESULTs, GUIDs, IUnknown/IDispatch/IClassFactory and VARIANTs of the kinds the
// control's dispatch interface takes (signed 16-bit, 32-bit, boolean, string). Strings are
// narrow (8-bit) texts: the control's methods take them that way. Our own declarations.
#pragma once
#include <string>
#include <vector>

#include "platform/wintypes.h"

namespace qv {

struct GUID {
    std::uint32_t Data1;
    std::uint16_t Data2;
    std::uint16_t Data3;
    std::uint8_t Data4[8];
};
using IID = GUID;
using CLSID = GUID;
using REFIID = const GUID&;
using REFCLSID = const GUID&;
inline bool operator==(const GUID& a, const GUID& b) {
    if (a.Data1 != b.Data1 || a.Data2 != b.Data2 || a.Data3 != b.Data3) return false;
    for (int i = 0; i < 8; ++i)
        if (a.Data4[i] != b.Data4[i]) return false;
    return true;
}
inline bool operator!=(const GUID& a, const GUID& b) {
    return !(a == b);
}
// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" and back; false on a malformed text.
std::string GuidToString(const GUID& g);
bool GuidFromString(const std::string& text, GUID* out);

extern const IID IID_NULL;
extern const IID IID_IUnknown;
extern const IID IID_IDispatch;
extern const IID IID_IClassFactory;
extern const IID IID_IOleObject;

using LCID = DWORD;
using DISPID = LONG;
using VARTYPE = WORD;
using VARIANT_BOOL = SHORT;
using ULONG = std::uint32_t;
using BSTR = char*;

constexpr HRESULT MakeHr(std::uint32_t v) {
    return static_cast<HRESULT>(v);
}
constexpr HRESULT S_OK = 0;
constexpr HRESULT S_FALSE = 1;
constexpr HRESULT E_NOTIMPL = MakeHr(0x80004001);
constexpr HRESULT E_NOINTERFACE = MakeHr(0x80004002);
constexpr HRESULT E_POINTER = MakeHr(0x80004003);
constexpr HRESULT E_FAIL = MakeHr(0x80004005);
constexpr HRESULT E_UNEXPECTED = MakeHr(0x8000FFFF);
constexpr HRESULT E_OUTOFMEMORY = MakeHr(0x8007000E);
constexpr HRESULT E_INVALIDARG = MakeHr(0x80070057);
constexpr HRESULT E_ACCESSDENIED = MakeHr(0x80070005);
constexpr HRESULT CLASS_E_NOAGGREGATION = MakeHr(0x80040110);
constexpr HRESULT CLASS_E_CLASSNOTAVAILABLE = MakeHr(0x80040111);
constexpr HRESULT REGDB_E_CLASSNOTREG = MakeHr(0x80040154);
constexpr HRESULT OLE_S_USEREG = MakeHr(0x00040000);
constexpr HRESULT OLEOBJ_S_INVALIDVERB = MakeHr(0x00040180);
constexpr HRESULT SELFREG_E_TYPELIB = MakeHr(0x80040200);
constexpr HRESULT SELFREG_E_CLASS = MakeHr(0x80040201);
constexpr HRESULT DISP_E_UNKNOWNINTERFACE = MakeHr(0x80020001);
constexpr HRESULT DISP_E_MEMBERNOTFOUND = MakeHr(0x80020003);
constexpr HRESULT DISP_E_PARAMNOTFOUND = MakeHr(0x80020004);
constexpr HRESULT DISP_E_TYPEMISMATCH = MakeHr(0x80020005);
constexpr HRESULT DISP_E_UNKNOWNNAME = MakeHr(0x80020006);
constexpr HRESULT DISP_E_NONAMEDARGS = MakeHr(0x80020007);
constexpr HRESULT DISP_E_EXCEPTION = MakeHr(0x80020009);
constexpr HRESULT DISP_E_OVERFLOW = MakeHr(0x8002000A);
constexpr HRESULT DISP_E_BADPARAMCOUNT = MakeHr(0x8002000E);
inline bool SUCCEEDED(HRESULT hr) {
    return hr >= 0;
}
inline bool FAILED(HRESULT hr) {
    return hr < 0;
}

constexpr VARTYPE VT_EMPTY = 0;
constexpr VARTYPE VT_I2 = 2;
constexpr VARTYPE VT_I4 = 3;
constexpr VARTYPE VT_BSTR = 8;
constexpr VARTYPE VT_BOOL = 11;
constexpr VARTYPE VT_UI2 = 18;
constexpr VARTYPE VT_UI4 = 19;
constexpr VARIANT_BOOL VARIANT_TRUE = -1;
constexpr VARIANT_BOOL VARIANT_FALSE = 0;

constexpr WORD DISPATCH_METHOD = 1;
constexpr WORD DISPATCH_PROPERTYGET = 2;
constexpr WORD DISPATCH_PROPERTYPUT = 4;
constexpr DISPID DISPID_UNKNOWN = -1;
constexpr DISPID DISPID_PROPERTYPUT = -3;
constexpr DISPID DISPID_ABOUTBOX = -552;

struct VARIANT {
    VARTYPE vt;
    union {
        SHORT iVal;
        LONG lVal;
        USHORT uiVal;
        ULONG ulVal;
        VARIANT_BOOL boolVal;
        BSTR bstrVal;  // owned by the VARIANT; freed by VariantClear
    };
};

BSTR SysAllocString(const char* text);
void SysFreeString(BSTR s);
void VariantInit(VARIANT* v);
HRESULT VariantClear(VARIANT* v);
VARIANT MakeShortVariant(SHORT v);
VARIANT MakeLongVariant(LONG v);
VARIANT MakeBoolVariant(bool v);
VARIANT MakeStringVariant(const char* text);  // allocates; VariantClear frees

// Arguments in reverse order, as callers of IDispatch::Invoke pass them.
struct DISPPARAMS {
    VARIANT* rgvarg;
    DISPID* rgdispidNamedArgs;
    UINT cArgs;
    UINT cNamedArgs;
};

// A call's DISPPARAMS from its arguments in declaration order: reversed, and for a property
// put (DISPATCH_PROPERTYPUT in `flags`) with its one argument named DISPID_PROPERTYPUT.
// The arguments are copied, not owned: the caller clears them.
class CDispParams {
public:
    CDispParams(const std::vector<VARIANT>& args, WORD flags);
    CDispParams(const CDispParams&) = delete;
    CDispParams& operator=(const CDispParams&) = delete;
    DISPPARAMS* get() { return &m_params; }

private:
    std::vector<VARIANT> m_reversed;
    DISPID m_put = DISPID_PROPERTYPUT;
    DISPPARAMS m_params{};
};

class IUnknown {
public:
    virtual HRESULT QueryInterface(REFIID iid, void** out) = 0;
    virtual ULONG AddRef() = 0;
    virtual ULONG Release() = 0;

protected:
    ~IUnknown() = default;
};

class IDispatch : public IUnknown {
public:
    virtual HRESULT GetTypeInfoCount(UINT* count) = 0;
    virtual HRESULT GetTypeInfo(UINT index, LCID lcid, void** info) = 0;
    virtual HRESULT GetIDsOfNames(REFIID iid, const char* const* names, UINT count, LCID lcid,
                                  DISPID* ids) = 0;
    virtual HRESULT Invoke(DISPID id, REFIID iid, LCID lcid, WORD flags, DISPPARAMS* params,
                           VARIANT* result, void* excepInfo, UINT* argErr) = 0;

protected:
    ~IDispatch() = default;
};

class IClassFactory : public IUnknown {
public:
    virtual HRESULT CreateInstance(IUnknown* outer, REFIID iid, void** out) = 0;
    virtual HRESULT LockServer(BOOL lock) = 0;

protected:
    ~IClassFactory() = default;
};

// What a container asks of an embedded object beyond its dispatch interface: the name of its
// type, its miscellaneous status (OLEMISC_ bits) and its verbs. Names are the object's own
// constant texts, valid for the life of the module.
constexpr DWORD USERCLASSTYPE_FULL = 1;
constexpr DWORD USERCLASSTYPE_SHORT = 2;
constexpr DWORD USERCLASSTYPE_APPNAME = 3;
constexpr DWORD DVASPECT_CONTENT = 1;
constexpr LONG OLEIVERB_PRIMARY = 0;
constexpr LONG OLEIVERB_PROPERTIES = -7;
constexpr DWORD OLEVERBATTRIB_ONCONTAINERMENU = 2;

struct OLEVERB {
    LONG lVerb;
    const char* lpszVerbName;  // menu text, "&" before the access key
    DWORD fuFlags;             // menu flags: 0, enabled
    DWORD grfAttribs;          // OLEVERBATTRIB_ bits
};

class IOleObject : public IUnknown {
public:
    virtual HRESULT GetUserType(DWORD form, const char** name) = 0;
    virtual HRESULT GetMiscStatus(DWORD aspect, DWORD* status) = 0;
    // The verbs in number order; *count is set even when `capacity` is short.
    virtual HRESULT EnumVerbs(OLEVERB* verbs, ULONG capacity, ULONG* count) = 0;
    // Runs a verb on the thread that owns the object; returns when it is done.
    virtual HRESULT DoVerb(LONG verb, HWND parent) = 0;

protected:
    ~IOleObject() = default;
};

}  // namespace qv

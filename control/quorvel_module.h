// The control module's binary interface, as a host sees it after dlopen: the C entry points,
// the identities a host needs without the registry, the module's private control interface
// and the type information records. Header only, so that hosts include it without linking
// any of the control's code (the module carries that; see control/module.cpp).
//
// Who calls it: hosts (hosts/common/control_factory), `quorvel regsvr`, tests; always on the
// host's user-interface thread, the thread that created the control.
#pragma once
#include <cstddef>
#include <cstdint>

#include "platform/com.h"
#include "platform/windows.h"
#include "quorvel/dispatch.h"
#include "quorvel/link_counters.h"

namespace qv {

using REFGUID = const GUID&;

inline constexpr const char* kQuorvelCtrlProgId = quorvel::kControlProgId;
inline constexpr const char* kQuorvelPropPageProgId = "QUORVEL.QuorvelPropPage.1";
// The control's class (CLSID_Quorvel is defined from it), for hosts that
// load the module without a registration.
inline constexpr CLSID kQuorvelCtrlClsid = {
    0x5B1E6A33, 0x7C2D, 0x4E8F, {0x9A, 0x41, 0x3D, 0x6C, 0x2B, 0x8E, 0x1F, 0x01}};
// The property page's class.
inline constexpr CLSID kQuorvelPropPageClsid = {
    0x5B1E6A34, 0x7C2D, 0x4E8F, {0x9A, 0x41, 0x3D, 0x6C, 0x2B, 0x8E, 0x1F, 0x01}};

// The file name of the module (lib/libquorvel.so in the build and installed trees).
inline constexpr const char* kQuorvelModuleFileName = "libquorvel.so";

// What a host needs of a placed control beyond its dispatch interface: its window, and its
// Properties verb. Reached by QueryInterface(IID_IQuorvelControl) on the object that
// CreateInstance returned. Every method runs with the module's state current.
class IQuorvelControl : public IUnknown {
public:
    // Creates the control's window as a child of `parent` (a top-level window when parent is
    // null) at `rect` (or 0,0 at the size of the control's face when rect is null); the
    // embedded level dialog comes with it. E_UNEXPECTED when the window exists already.
    virtual HRESULT CreateControlWindow(HWND parent, const RECT* rect, HWND* window) = 0;
    // The control's window, or null before CreateControlWindow and after its destruction.
    virtual HWND GetControlWindow() = 0;
    virtual HRESULT DestroyControlWindow() = 0;
    // The property pages' classes (exactly one); *count is set even when `capacity` is short.
    virtual HRESULT GetPages(CLSID* pages, UINT capacity, UINT* count) = 0;
    // The Properties verb: shows the property page modally (through the process's modal
    // runner) and returns when it is closed.
    virtual HRESULT ShowProperties(HWND owner) = 0;

protected:
    ~IQuorvelControl() = default;
};
inline constexpr IID IID_IQuorvelControl = {
    0x5B1E6A3F, 0x7C2D, 0x4E8F, {0x9A, 0x41, 0x3D, 0x6C, 0x2B, 0x8E, 0x1F, 0x01}};

// The link's counters (include/quorvel/link_counters.h): each field read once, so together
// they are not one snapshot.
using ::QuorvelLinkCounters;
using ::QuorvelPlayoutEvent;

// --- type information -------------------------------------------------------------------------
// The module's type library as read-only records. IDispatch::GetTypeInfo(0, lcid, &p) on the
// control gives a `const TypeInfoRecord*` for _DQuorvel (not reference counted; it lives as
// long as the module, which is never unloaded).
constexpr WORD kTypeFlagCanCreate = 0x2;  // a coclass that CoCreateInstance may make
constexpr WORD kTypeFlagHidden = 0x10;
constexpr WORD kTypeFlagControl = 0x20;
constexpr WORD kImplDefault = 0x1;
constexpr WORD kImplSource = 0x2;

struct TypeMemberRecord {
    const char* name;
    DISPID id;
    WORD invokeKind;  // DISPATCH_METHOD, or DISPATCH_PROPERTYGET | DISPATCH_PROPERTYPUT
    VARTYPE type;     // the property's type or the method's result (VT_EMPTY: none)
    int paramCount;
    VARTYPE paramTypes[4];
    const char* paramNames[4];
};

struct TypeInfoRecord {
    enum class Kind { Dispatch, CoClass };
    Kind kind;
    const char* name;
    GUID guid;
    const char* helpString;
    WORD flags;                       // kTypeFlagCanCreate, kTypeFlagHidden, kTypeFlagControl
    const TypeMemberRecord* members;  // dispatch interfaces
    int memberCount;
    const TypeInfoRecord* const* implemented;  // coclass: its interfaces
    const WORD* implFlags;                     // coclass: kImplDefault, kImplSource per interface
    int implementedCount;
};

struct TypeLibraryRecord {
    GUID libid;
    WORD majorVersion;
    WORD minorVersion;
    LCID lcid;
    const char* name;
    const char* helpString;
    const char* helpFile;
    WORD flags;  // LIBFLAG_FCONTROL (2) for a control library
    const TypeInfoRecord* const* infos;
    int infoCount;
};

// --- the entry points -------------------------------------------------------------------------
extern "C" {
using DllCanUnloadNowFn = HRESULT (*)();
using DllGetClassObjectFn = HRESULT (*)(REFCLSID clsid, REFIID iid, void** out);
using DllRegisterServerFn = HRESULT (*)();
using DllUnregisterServerFn = HRESULT (*)();
// E_POINTER for a null record, E_INVALIDARG when its size is smaller than the first field.
using QuorvelGetLinkCountersFn = HRESULT (*)(QuorvelLinkCounters* counters);
// Where the module's diagnostic lines go instead of standard output (null: standard output
// again). The sink gets each whole line with its CR LF, on whichever thread logged it
// (capture, playout and receive threads too): it must not block for long.
using QuorvelLogSinkFn = void (*)(const char* line, std::size_t length);
using QuorvelSetLogSinkFn = void (*)(QuorvelLogSinkFn sink);
// The playout timeline: on (1) the link keeps its events in a ring (a few seconds' worth)
// that the host empties with ReadPlayoutTrace, which returns how many it wrote; events that
// found the ring full are lost and counted in `lost`.
using QuorvelTracePlayoutFn = void (*)(int on);
using QuorvelReadPlayoutTraceFn = std::uint32_t (*)(QuorvelPlayoutEvent* out, std::uint32_t most,
                                                    std::uint32_t* lost);
using QuorvelPlayoutEventNameFn = const char* (*)(std::uint32_t kind);
}

}  // namespace qv

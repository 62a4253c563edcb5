// How a host creates the control: by ProgID through the class registry, or from the module
// beside the executable, always through the module's exports (DllGetClassObject,
// IClassFactory::CreateInstance), never by linking the control's code. See the design notes
// at the top of control/module.cpp.
//
// Who calls it: the hosts (quorvel script/call, quorvel-gui) on their user-interface thread,
// after installing their backends (the registry backend above all: InstallRealBackends).
// Modules stay loaded for the life of the process.
#pragma once
#include <memory>
#include <string>
#include <vector>

#include "control/quorvel_module.h"
#include "platform/com.h"
#include "platform/framework.h"

namespace qv::host {

struct CreateOptions {
    const char* progId = kQuorvelCtrlProgId;
    // Without a registration of the ProgID, load the module beside the executable instead.
    bool allowUnregistered = false;
};

// A control made by the module, with the interfaces a host uses. Destroying it destroys the
// control's window (if it has one) and releases the control, which ends its link.
class CControlObject {
public:
    ~CControlObject();
    CControlObject(const CControlObject&) = delete;
    CControlObject& operator=(const CControlObject&) = delete;

    IDispatch* Dispatch() const { return m_dispatch; }
    IQuorvelControl* Control() const { return m_control; }  // null if the module lacks it
    const std::string& ModulePath() const { return m_modulePath; }
    bool FromRegistry() const { return m_fromRegistry; }

    // Calls a member by name (any case) with its arguments in declaration order; the
    // arguments are cleared afterwards, and `result` (may be null) receives the result.
    HRESULT Call(const char* name, WORD flags, std::vector<VARIANT> args, VARIANT* result);
    // The same by DISPID.
    HRESULT Call(DISPID id, WORD flags, std::vector<VARIANT> args, VARIANT* result);
    // Convenience: a method with no arguments that returns a boolean; false on any failure.
    bool CallBool(const char* name);
    // The type information of the dispatch interface; null when the type library is not
    // registered (a control loaded without registration has none).
    const TypeInfoRecord* DispatchTypeInfo() const;
    // The link counters of the module (QuorvelGetLinkCounters).
    HRESULT GetLinkCounters(QuorvelLinkCounters* counters) const;

private:
    friend COleControl* CreateFrameworkControl(const CreateOptions&, std::string*);
    friend HRESULT CreateControlFromModule(const std::string&, REFCLSID, bool,
                                           std::unique_ptr<CControlObject>*, std::string*);
    CControlObject() = default;
    IDispatch* m_dispatch = nullptr;
    IQuorvelControl* m_control = nullptr;
    QuorvelGetLinkCountersFn m_getCounters = nullptr;
    std::string m_modulePath;
    bool m_fromRegistry = false;
};

// Creates the control. REGDB_E_CLASSNOTREG when the ProgID is not registered (and no
// fallback applies); HRESULT_FROM_WIN32(ERROR_BADDB or ERROR_CANTREAD) when the registry
// file is damaged or unreadable (no fallback then); E_ACCESSDENIED when the registered
// module path is not absolute or names a file that another user can change; other failures
// as the steps report them. `error` says what went wrong
// in a sentence for the user.
HRESULT CreateControl(const CreateOptions& options, std::unique_ptr<CControlObject>* out,
                      std::string* error);
// Creates the class `clsid` from the module file at `path`.
HRESULT CreateControlFromModule(const std::string& path, REFCLSID clsid, bool fromRegistry,
                                std::unique_ptr<CControlObject>* out, std::string* error);

// For hosts written against the framework's control class: the control made as
// CreateControl makes it, as the COleControl it is (that class lives in libqv_platform.so,
// shared with the module, so its window and dispatch helpers work across). The caller owns
// one reference: Release it (do not delete it); its destructor ends the link. Null with
// `error` set on failure.
COleControl* CreateFrameworkControl(const CreateOptions& options, std::string* error);
// The link counters of the module that made the latest control (QuorvelGetLinkCounters);
// E_NOTIMPL before any control was made. `counters->size` must be set by the caller.
HRESULT GetModuleLinkCounters(QuorvelLinkCounters* counters);
// The playout timeline of the module that made the latest control: switched on or off (false
// when the module has no such entry point), emptied into `out` (how many; `lost` counts what
// found the module's ring full), and an event kind's name.
bool TraceModulePlayout(bool on);
std::uint32_t ReadModulePlayoutTrace(QuorvelPlayoutEvent* out, std::uint32_t most,
                                     std::uint32_t* lost);
const char* ModulePlayoutEventName(std::uint32_t kind);
// Sends the diagnostic lines of the module that made the latest control to `sink` (null:
// standard output again). False before any control was made or when the module has no
// such entry point.
bool SetModuleLogSink(QuorvelLogSinkFn sink);

// ProgID -> CLSID, and CLSID -> the module path of its InprocServer32 key; a registry that
// cannot be read gives HRESULT_FROM_WIN32 of its error, a missing entry REGDB_E_CLASSNOTREG.
HRESULT CLSIDFromProgID(const char* progId, CLSID* clsid);
HRESULT FindInprocServer(REFCLSID clsid, std::string* path);

// Removes the classes registered for the module file `path` (their CLSID keys and ProgIDs)
// without loading it: what unregistering a module that was deleted comes to. Returns how
// many classes went.
int RemoveRegistrationsOf(const std::string& path);

// The control module next to the running program: <dir>/../lib/libquorvel.so or
// <dir>/libquorvel.so, else the one beside the loaded libqv_platform.so, as an absolute
// path; empty when there is none.
std::string ModuleBesideExecutable();
// The control module in the directory of the loaded libqv_platform.so, where it is built and
// installed; empty when it is not there.
std::string ModuleBesidePlatformLibrary();

// dlopen of a module, kept loaded for the process (RTLD_NODELETE); null with `error` set.
void* LoadModule(const std::string& path, std::string* error);

}  // namespace qv::host

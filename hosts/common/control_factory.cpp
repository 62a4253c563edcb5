/*
 * Finds the module that implements a control, loads it and wraps the object it makes in a
 * CControlObject, which calls it by name or id through IDispatch. CreateControl goes from ProgID
 * to class id to module path in the registry and, if the class is not registered and the options
 * allow it, falls back to a module near the program. Both routes meet in CreateControlFromModule,
 * which also looks up the module's optional exports. Those are kept in process-wide atomics, so
 * the functions at the end act on the module of the latest control and report failure or a default
 * until one has been made.
 */
#include "hosts/common/control_factory.h"

#include "hosts/common/module_file.h"

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdio>
#include <cstdlib>

#include "platform/platform.h"
#include "platform/registry.h"

namespace qv::host {

namespace {

// Follows symbolic links, so a link to a regular file counts while a directory does not.
bool IsFile(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The counters' entry point of the module that made the latest control.
std::atomic<QuorvelGetLinkCountersFn> g_moduleCounters{nullptr};
// This pointer and the three below are overwritten on each successful creation, with null if the
// new module lacks the export. g_moduleCounters differs: it keeps its earlier value in that case.
std::atomic<QuorvelSetLogSinkFn> g_moduleLogSink{nullptr};
std::atomic<QuorvelTracePlayoutFn> g_moduleTrace{nullptr};
std::atomic<QuorvelReadPlayoutTraceFn> g_moduleReadTrace{nullptr};
std::atomic<QuorvelPlayoutEventNameFn> g_moduleEventName{nullptr};

// Gives an absolute path with links resolved, or an empty string on failure, for instance when the
// file does not exist.
std::string RealPath(const std::string& path) {
    char out[PATH_MAX];
    return ::realpath(path.c_str(), out) ? std::string(out) : std::string();
}

// The registry itself cannot be read: that is not the same as a class missing from it.
bool StoreFailure(LONG rc) {
    // Callers pass these codes on as their own HRESULT, so that CreateControl can tell them from
    // REGDB_E_CLASSNOTREG and does not fall back to another module.
    return rc == ERROR_BADDB || rc == ERROR_CANTREAD;
}

const std::string kRegisterAgain =
    "; register the control again by its full path: quorvel regsvr /full/path/" +
    std::string(kQuorvelModuleFileName);

// A module named by the registry is loaded only from an absolute path (a bare name would
// make the loader search the library path, where anyone may have planted one), and only the
// very file that was checked (see module_file.h). Null with `error` saying what to do.
void* LoadRegisteredModule(const std::string& path, std::string* error, HRESULT* hr) {
    *hr = E_ACCESSDENIED;
    // A path refused here or by the file check returns E_ACCESSDENIED; a missing file or a failed
    // load returns E_FAIL.
    if (path.empty() || path[0] != '/') {
        *error = "the registry names the module \"" + path +
                 "\", which is not an absolute path (the loader would search for it)" +
                 kRegisterAgain;
        return nullptr;
    }
    std::string why;
    bool missing = false;
    const int fd = OpenCheckedModule(path, &why, &missing);
    if (fd < 0) {
        // A missing file gets its own advice, since registering the same path again could not
        // work.
        if (missing) {
            *hr = E_FAIL;
            *error = "the registry (" + DefaultRegistryPath() + ") names the module " + path +
                     ", which is gone: remove the stale entry with `quorvel regsvr -u " + path +
                     "`, then register the module you have";
        } else {
            *error = "the registered module " + path + " is not loaded: " + why + kRegisterAgain;
        }
        return nullptr;
    }
    *hr = E_FAIL;
    // Loads through the descriptor that was checked; opening the path a second time could reach a
    // different file if it had been replaced in between.
    return LoadModuleDescriptor(fd, path, error);
}

}  // namespace

// The window is destroyed while the control reference is still held. When m_control is null,
// because the object lacks IQuorvelControl or CreateFrameworkControl cleared it, the window is
// left alone.
CControlObject::~CControlObject() {
    if (m_control) {
        m_control->DestroyControlWindow();
        m_control->Release();
    }
    if (m_dispatch) m_dispatch->Release();
}

// Takes over the arguments: they are cleared on every path, here if the name is unknown and
// otherwise in the overload by id. A caller must not clear them again.
HRESULT CControlObject::Call(const char* name, WORD flags, std::vector<VARIANT> args,
                             VARIANT* result) {
    DISPID id = DISPID_UNKNOWN;
    const char* names[] = {name};
    const HRESULT hr = m_dispatch->GetIDsOfNames(IID_NULL, names, 1, 0, &id);
    if (FAILED(hr)) {
        for (auto& v : args) VariantClear(&v);
        return hr;
    }
    return Call(id, flags, std::move(args), result);
}

HRESULT CControlObject::Call(DISPID id, WORD flags, std::vector<VARIANT> args, VARIANT* result) {
    CDispParams params(args, flags);
    UINT argErr = 0;
    const HRESULT hr =
        m_dispatch->Invoke(id, IID_NULL, 0, flags, params.get(), result, nullptr, &argErr);
    // Cleared only after Invoke, which still needs them, and whether or not it succeeded.
    for (auto& v : args) VariantClear(&v);
    return hr;
}

// False can mean a failed call, a result that is not VT_BOOL, or a real false; use Call where the
// difference matters.
bool CControlObject::CallBool(const char* name) {
    VARIANT r;
    VariantInit(&r);
    const HRESULT hr = Call(name, DISPATCH_METHOD, {}, &r);
    const bool ok = SUCCEEDED(hr) && r.vt == VT_BOOL && r.boolVal != VARIANT_FALSE;
    // Needed even on failure to match, since a result of another type may own memory such as a
    // string.
    VariantClear(&r);
    return ok;
}

const TypeInfoRecord* CControlObject::DispatchTypeInfo() const {
    void* info = nullptr;
    if (FAILED(m_dispatch->GetTypeInfo(0, 0, &info))) return nullptr;
    return static_cast<const TypeInfoRecord*>(info);
}

// Asks the module that made this very object, whereas GetModuleLinkCounters asks the latest one
// that exports the function.
HRESULT CControlObject::GetLinkCounters(QuorvelLinkCounters* counters) const {
    if (!m_getCounters) return E_NOTIMPL;
    return m_getCounters(counters);
}

HRESULT CLSIDFromProgID(const char* progId, CLSID* clsid) {
    if (!progId || !*progId || !clsid) return E_INVALIDARG;
    std::string text;
    const LONG rc =
        RegGetString(HKEY_CLASSES_ROOT, std::string(progId) + "\\CLSID", nullptr, &text);
    if (StoreFailure(rc)) return HRESULT_FROM_WIN32(rc);
    // Text that does not parse as a GUID counts as an unregistered class, not as a damaged
    // registry.
    if (rc != ERROR_SUCCESS || !GuidFromString(text, clsid)) return REGDB_E_CLASSNOTREG;
    return S_OK;
}

HRESULT FindInprocServer(REFCLSID clsid, std::string* path) {
    if (!path) return E_POINTER;
    const LONG rc = RegGetString(
        HKEY_CLASSES_ROOT, "CLSID\\" + GuidToString(clsid) + "\\InprocServer32", nullptr, path);
    if (StoreFailure(rc)) return HRESULT_FROM_WIN32(rc);
    // An entry with an empty path is treated as if the class were not registered.
    if (rc != ERROR_SUCCESS || path->empty()) return REGDB_E_CLASSNOTREG;
    return S_OK;
}

namespace {
// Copies the names out before returning, so callers can delete keys while looping. Deleting during
// an enumeration by index would shift the later keys and skip some. A key that cannot be opened
// gives an empty list.
std::vector<std::string> Subkeys(const std::string& key) {
    std::vector<std::string> names;
    HKEY h = nullptr;
    if (RegOpenKeyExA(HKEY_CLASSES_ROOT, key.c_str(), 0, 0, &h) != ERROR_SUCCESS) return names;
    for (DWORD i = 0;; ++i) {
        char name[256];
        // Reset on each round, because the call reads it as the buffer size and overwrites it with
        // the length of the name.
        DWORD size = sizeof name;
        if (RegEnumKeyExA(h, i, name, &size, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS)
            break;
        names.emplace_back(name);
    }
    RegCloseKey(h);
    return names;
}

// Compares the strings exactly: the same file registered through a link or another spelling of its
// path does not match.
bool ValueIs(const std::string& key, const std::string& expected) {
    std::string value;
    return RegGetString(HKEY_CLASSES_ROOT, key, nullptr, &value) == ERROR_SUCCESS &&
           value == expected;
}
}  // namespace

// Removes the classes and type library versions that name exactly this path. The result counts
// classes only, so 0 can be returned even though a type library entry was removed.
int RemoveRegistrationsOf(const std::string& path) {
    int removed = 0;
    for (const std::string& clsid : Subkeys("CLSID")) {
        const std::string key = "CLSID\\" + clsid;
        if (!ValueIs(key + "\\InprocServer32", path)) continue;
        std::string progId;
        // The ProgID is stored under the class key, so it has to be read before that key is
        // deleted.
        if (RegGetString(HKEY_CLASSES_ROOT, key + "\\ProgID", nullptr, &progId) == ERROR_SUCCESS &&
            !progId.empty())
            RegDeleteTreeA(HKEY_CLASSES_ROOT, progId.c_str());
        RegDeleteTreeA(HKEY_CLASSES_ROOT, key.c_str());
        ++removed;
    }
    for (const std::string& lib : Subkeys("TypeLib")) {
        const std::string libKey = "TypeLib\\" + lib;
        for (const std::string& version : Subkeys(libKey))
            if (ValueIs(libKey + "\\" + version + "\\0\\linux", path))
                RegDeleteTreeA(HKEY_CLASSES_ROOT, (libKey + "\\" + version).c_str());
        // The library key goes only when no version is left: if 1.0 names this path and 2.0
        // another, 1.0 is removed and the library stays with 2.0.
        if (Subkeys(libKey).empty()) RegDeleteTreeA(HKEY_CLASSES_ROOT, libKey.c_str());
    }
    return removed;
}

// Looks in ../lib first, then in the program's own directory, then beside the platform library.
// For a program in /opt/q/bin the first place is /opt/q/lib. Returns an empty string if none has
// the module.
std::string ModuleBesideExecutable() {
    const std::string exe = RealPath("/proc/self/exe");
    if (exe.empty()) return std::string();
    const std::string dir = exe.substr(0, exe.rfind('/'));
    for (const std::string& candidate :
         {dir + "/../lib/" + kQuorvelModuleFileName, dir + "/" + kQuorvelModuleFileName})
        if (IsFile(candidate)) return RealPath(candidate);
    return ModuleBesidePlatformLibrary();
}

std::string ModuleBesidePlatformLibrary() {
    // The module is built and installed into the platform library's directory, whatever
    // that directory is called (lib, lib/x86_64-linux-gnu).
    Dl_info info{};
    // Asks the loader which file contains CurrentPlatform, which finds the library's directory
    // without knowing its name.
    if (!::dladdr(reinterpret_cast<void*>(&CurrentPlatform), &info) || !info.dli_fname)
        return std::string();
    const std::string library = RealPath(info.dli_fname);
    if (library.empty()) return std::string();
    // The + 1 keeps the slash, so the file name can be appended directly.
    const std::string candidate =
        library.substr(0, library.rfind('/') + 1) + kQuorvelModuleFileName;
    return IsFile(candidate) ? RealPath(candidate) : std::string();
}

// RTLD_NOW makes unresolved symbols fail here, with a message, rather than at some later call.
void* LoadModule(const std::string& path, std::string* error) {
    // A module's templates and type information are referred to from shared state: it must
    // never be unmapped. RTLD_LOCAL keeps its symbols out of everyone else's way.
    void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
    if (!handle && error) {
        // Read once into a variable, since dlerror clears its message and a second call would
        // return null.
        const char* why = ::dlerror();
        *error = "cannot load " + path + ": " + (why ? why : "unknown error");
    }
    return handle;
}

HRESULT CreateControlFromModule(const std::string& path, REFCLSID clsid, bool fromRegistry,
                                std::unique_ptr<CControlObject>* out, std::string* error) {
    if (!out) return E_POINTER;
    // Emptied first, so after a failure the caller never holds an earlier control by mistake.
    out->reset();
    std::string why;
    HRESULT failed = E_FAIL;
    // Only a path taken from the registry goes through the file check; any other path goes
    // straight to dlopen.
    void* module =
        fromRegistry ? LoadRegisteredModule(path, &why, &failed) : LoadModule(path, &why);
    if (!module) {
        if (error) *error = why;
        return failed;
    }
    auto getClassObject =
        reinterpret_cast<DllGetClassObjectFn>(::dlsym(module, "DllGetClassObject"));
    if (!getClassObject) {
        if (error) *error = path + " is not a control module (it has no DllGetClassObject)";
        return E_FAIL;
    }
    void* made = nullptr;
    HRESULT hr = getClassObject(clsid, IID_IClassFactory, &made);
    if (FAILED(hr)) {
        if (error) *error = path + " does not make the class " + GuidToString(clsid);
        return hr;
    }
    auto* factory = static_cast<IClassFactory*>(made);
    void* object = nullptr;
    hr = factory->CreateInstance(nullptr, IID_IDispatch, &object);
    // Released before the result is examined, so the failure path does not leak the factory.
    factory->Release();
    if (FAILED(hr)) {
        if (error) *error = "the control could not be created";
        return hr;
    }
    std::unique_ptr<CControlObject> control(new CControlObject());
    // From here the wrapper owns the dispatch reference and its destructor releases it.
    control->m_dispatch = static_cast<IDispatch*>(object);
    void* extra = nullptr;
    // This is a second reference, released separately. An object without IQuorvelControl is still
    // usable through IDispatch, and Control() then gives null.
    if (SUCCEEDED(control->m_dispatch->QueryInterface(IID_IQuorvelControl, &extra)))
        control->m_control = static_cast<IQuorvelControl*>(extra);
    control->m_getCounters =
        reinterpret_cast<QuorvelGetLinkCountersFn>(::dlsym(module, "QuorvelGetLinkCounters"));
    if (control->m_getCounters) g_moduleCounters.store(control->m_getCounters);
    g_moduleLogSink.store(
        reinterpret_cast<QuorvelSetLogSinkFn>(::dlsym(module, "QuorvelSetLogSink")));
    g_moduleTrace.store(
        reinterpret_cast<QuorvelTracePlayoutFn>(::dlsym(module, "QuorvelTracePlayout")));
    g_moduleReadTrace.store(
        reinterpret_cast<QuorvelReadPlayoutTraceFn>(::dlsym(module, "QuorvelReadPlayoutTrace")));
    g_moduleEventName.store(
        reinterpret_cast<QuorvelPlayoutEventNameFn>(::dlsym(module, "QuorvelPlayoutEventName")));
    control->m_modulePath = path;
    control->m_fromRegistry = fromRegistry;
    *out = std::move(control);
    return S_OK;
}

HRESULT CreateControl(const CreateOptions& options, std::unique_ptr<CControlObject>* out,
                      std::string* error) {
    CLSID clsid;
    std::string path;
    HRESULT hr = CLSIDFromProgID(options.progId, &clsid);
    if (SUCCEEDED(hr)) hr = FindInprocServer(clsid, &path);
    if (SUCCEEDED(hr)) return CreateControlFromModule(path, clsid, true, out, error);
    // Reached for failures other than a class that is not registered.
    if (hr != REGDB_E_CLASSNOTREG) {
        // A damaged registry is reported, never passed over for the module beside the program.
        if (error) {
            const std::string problem = RegistryProblem();
            *error = problem.empty() ? "the registry cannot be read" : problem;
        }
        return hr;
    }
    if (!options.allowUnregistered) {
        if (error)
            *error = std::string(options.progId ? options.progId : "") + " is not registered";
        return REGDB_E_CLASSNOTREG;
    }
    path = ModuleBesideExecutable();
    if (path.empty()) {
        if (error)
            *error = std::string(options.progId) + " is not registered and no " +
                     kQuorvelModuleFileName + " was found beside the program";
        return REGDB_E_CLASSNOTREG;
    }
    // The registry supplied no class id, so the module is asked for the fixed kQuorvelCtrlClsid.
    return CreateControlFromModule(path, kQuorvelCtrlClsid, false, out, error);
}

// Returns the control as a COleControl with one reference, which the caller must release, or null
// with the reason in error.
COleControl* CreateFrameworkControl(const CreateOptions& options, std::string* error) {
    std::unique_ptr<CControlObject> made;
    const HRESULT hr = CreateControl(options, &made, error);
    if (FAILED(hr)) return nullptr;
    // Succeeds only if the object's C++ class really derives from COleControl as this program
    // knows it; a control that merely implements IDispatch gives null.
    auto* control = dynamic_cast<COleControl*>(made->Dispatch());
    if (!control) {
        if (error) *error = made->ModulePath() + " made a control of another framework";
        return nullptr;
    }
    // The caller's reference; `made` gives back its own without touching the window.
    control->AddRef();
    // Clearing m_control makes the wrapper's destructor skip DestroyControlWindow. Without this,
    // the caller would receive a control whose window had just been destroyed. The reference is
    // released by hand because the destructor will no longer do it.
    if (made->Control()) {
        made->Control()->Release();
        made->m_control = nullptr;
    }
    return control;
}

HRESULT GetModuleLinkCounters(QuorvelLinkCounters* counters) {
    // Loaded once into a local, so the null test and the call use the same pointer even if another
    // control is created meanwhile.
    const QuorvelGetLinkCountersFn get = g_moduleCounters.load();
    return get ? get(counters) : E_NOTIMPL;
}

bool TraceModulePlayout(bool on) {
    const QuorvelTracePlayoutFn trace = g_moduleTrace.load();
    if (!trace) return false;
    trace(on ? 1 : 0);
    return true;
}

// Without a module that exports the reader this returns 0 and leaves lost untouched, so callers
// should set it beforehand.
std::uint32_t ReadModulePlayoutTrace(QuorvelPlayoutEvent* out, std::uint32_t most,
                                     std::uint32_t* lost) {
    const QuorvelReadPlayoutTraceFn read = g_moduleReadTrace.load();
    return read ? read(out, most, lost) : 0;
}

// Never null: "?" stands in when no module offers names.
const char* ModulePlayoutEventName(std::uint32_t kind) {
    const QuorvelPlayoutEventNameFn name = g_moduleEventName.load();
    return name ? name(kind) : "?";
}

// True means that the sink was handed to the latest module. A control made later from another
// module does not get it automatically, so set it again after creating one.
bool SetModuleLogSink(QuorvelLogSinkFn sink) {
    const QuorvelSetLogSinkFn set = g_moduleLogSink.load();
    if (!set) return false;
    set(sink);
    return true;
}

}  // namespace qv::host

/*
 * Keeps one AFX_MODULE_STATE current per thread and answers questions about that module: where its
 * file is, which factories it has and whether it may be unloaded. CManageModuleState swaps the
 * thread's pointer; CreateInstance and LockServer use it to run under their factory's own module.
 * AfxDllGetClassObject, AfxDllCanUnloadNow and UpdateRegistryAll only read the current state, so
 * their caller must have made the module's state current first. InitInstance records the handle
 * and path that AfxGetInstanceHandle and AfxGetModulePath return later.
 */
#include "platform/module.h"

#include <dlfcn.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>

namespace qv {

// --- module state -------------------------------------------------------------------------------
namespace {

// Per thread and per process: a host and the modules it loads share it through this library.
thread_local AFX_MODULE_STATE* t_currentState = nullptr;

}  // namespace

// The state is built on first use, so it is ready even for a caller that runs during static
// initialisation.
AFX_MODULE_STATE* AfxGetAppModuleState() {
    static AFX_MODULE_STATE state("process");
    return &state;
}

AFX_MODULE_STATE* AfxGetModuleState() {
    return t_currentState ? t_currentState : AfxGetAppModuleState();
}

// m_previous is taken in the initialiser list, before the body overwrites the pointer. Nested
// guards must end in reverse order and on the thread that made them, or a stale state becomes
// current.
CManageModuleState::CManageModuleState(AFX_MODULE_STATE* state) : m_previous(t_currentState) {
    t_currentState = state;
}

CManageModuleState::~CManageModuleState() {
    t_currentState = m_previous;
}

DWORD GetModuleFileNameA(void* hInstance, char* buffer, DWORD size) {
    if (!buffer || size == 0) return 0;
    char resolved[PATH_MAX];
    bool ok = false;
    Dl_info info{};
    // A null handle, or one that does not resolve to a file, leaves ok false and the program's own
    // path is used below. realpath makes a relative name absolute.
    if (hInstance && ::dladdr(hInstance, &info) && info.dli_fname && info.dli_fname[0])
        ok = ::realpath(info.dli_fname, resolved) != nullptr;
    if (!ok) {
        // The program itself (its name in the link map may be empty or relative).
        const ssize_t n = ::readlink("/proc/self/exe", resolved, sizeof resolved - 1);
        if (n <= 0) return 0;
        // readlink writes no terminator; the size less one passed above leaves room for it.
        resolved[n] = '\0';
    }
    const std::size_t length = std::strlen(resolved);
    // The terminator must fit too: a 10-character path needs a size of 11. A shorter buffer is
    // left untouched rather than given a cut path.
    if (length + 1 > size) return 0;
    std::memcpy(buffer, resolved, length + 1);
    return static_cast<DWORD>(length);
}

void* AfxGetInstanceHandle() {
    return AfxGetModuleState()->m_hInstance;
}

std::string AfxGetModulePath() {
    AFX_MODULE_STATE* state = AfxGetModuleState();
    // Once InitInstance has recorded a path it is returned as is; until then the path is looked up
    // on each call and not stored.
    if (!state->m_modulePath.empty()) return state->m_modulePath;
    char path[PATH_MAX];
    const DWORD n = GetModuleFileNameA(state->m_hInstance, path, sizeof path);
    return n ? std::string(path, n) : std::string();
}

void AfxOleLockModule(AFX_MODULE_STATE* state) {
    ++state->m_nObjectCount;
}
void AfxOleUnlockModule(AFX_MODULE_STATE* state) {
    --state->m_nObjectCount;
}

// --- class factories ----------------------------------------------------------------------------
COleObjectFactory::COleObjectFactory(REFCLSID clsid, CreateFn create, const char* progId,
                                     AFX_MODULE_STATE* state)
    : m_pModuleState(state), m_clsid(clsid), m_create(create), m_progId(progId) {
    m_pModuleState->m_factories.push_back(this);
}

// The list holds plain pointers and owns nothing, so a factory has to take itself out before it
// goes.
COleObjectFactory::~COleObjectFactory() {
    auto& list = m_pModuleState->m_factories;
    for (auto it = list.begin(); it != list.end(); ++it)
        if (*it == this) {
            list.erase(it);
            break;
        }
}

BOOL COleObjectFactory::UpdateRegistryAll(BOOL bRegister) {
    // A failure leaves the factories already handled as they are; nothing is rolled back.
    for (COleObjectFactory* factory : AfxGetModuleState()->m_factories)
        if (!factory->UpdateRegistry(bRegister)) return FALSE;
    return TRUE;
}

HRESULT COleObjectFactory::QueryInterface(REFIID iid, void** out) {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (iid != IID_IUnknown && iid != IID_IClassFactory) return E_NOINTERFACE;
    *out = static_cast<IClassFactory*>(this);
    return S_OK;
}

HRESULT COleObjectFactory::CreateInstance(IUnknown* outer, REFIID iid, void** out) {
    // Made first so that m_create and the object's QueryInterface both run with this module's
    // state current, whichever return is taken.
    CManageModuleState state(m_pModuleState);
    if (!out) return E_POINTER;
    *out = nullptr;
    if (outer) return CLASS_E_NOAGGREGATION;
    IUnknown* object = nullptr;
    // Exceptions are turned into result codes here, so none thrown by m_create crosses the COM
    // interface.
    try {
        object = m_create();
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    } catch (...) {
        return E_UNEXPECTED;
    }
    if (!object) return E_OUTOFMEMORY;
    const HRESULT hr = object->QueryInterface(iid, out);
    object->Release();  // the caller's reference is the one QueryInterface gave, if any
    return hr;
}

HRESULT COleObjectFactory::LockServer(BOOL lock) {
    CManageModuleState state(m_pModuleState);
    if (lock) {
        ++m_pModuleState->m_nLockCount;
        return S_OK;
    }
    // An unlock without a lock would let the module go while another holder counts on it.
    long held = m_pModuleState->m_nLockCount.load();
    // A failed exchange reloads held, so the test runs again on the fresh count. With one lock and
    // two unlocks at once, one takes the count from 1 to 0 and the other then reads 0 and gets
    // E_UNEXPECTED.
    while (held > 0 && !m_pModuleState->m_nLockCount.compare_exchange_weak(held, held - 1)) {
    }
    return held > 0 ? S_OK : E_UNEXPECTED;
}

HRESULT AfxDllGetClassObject(REFCLSID clsid, REFIID iid, void** out) {
    if (!out) return E_POINTER;
    *out = nullptr;
    for (COleObjectFactory* factory : AfxGetModuleState()->m_factories)
        if (factory->GetClassID() == clsid) return factory->QueryInterface(iid, out);
    return CLASS_E_CLASSNOTAVAILABLE;
}

HRESULT AfxDllCanUnloadNow() {
    AFX_MODULE_STATE* state = AfxGetModuleState();
    return state->m_nObjectCount.load() == 0 && state->m_nLockCount.load() == 0 ? S_OK : S_FALSE;
}

// --- the module object --------------------------------------------------------------------------
COleControlModule::COleControlModule(AFX_MODULE_STATE* state, const void* moduleAddress)
    : m_pModuleState(state), m_moduleAddress(moduleAddress) {}

COleControlModule::~COleControlModule() = default;

// Failing to find the image or its path does not fail the start-up: the path stays empty and
// AfxGetModulePath tries again when asked.
BOOL COleControlModule::InitInstance() {
    Dl_info info{};
    if (m_moduleAddress && ::dladdr(m_moduleAddress, &info))
        m_pModuleState->m_hInstance = info.dli_fbase;
    char path[PATH_MAX];
    const DWORD n = GetModuleFileNameA(m_pModuleState->m_hInstance, path, sizeof path);
    if (n) m_pModuleState->m_modulePath.assign(path, n);
    return TRUE;
}

int COleControlModule::ExitInstance() {
    return 0;
}

}  // namespace qv

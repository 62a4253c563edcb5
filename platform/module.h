// The framework's module pieces: the module state that each entry point makes current, the
// class factories (COleObjectFactory), the module object (COleControlModule) and the
// framework answers behind the exports (AfxDllGetClassObject, AfxDllCanUnloadNow).
//
// Who calls it: a module's exports and its factories' interface methods, registration,
// tests. Host threads only (the user-interface thread or an installer's thread); never a
// real-time callback. The current-state pointer is per thread, so two threads may be inside
// a module at once. Each module keeps a state of its own; the process's state is here.
#pragma once
#include <atomic>
#include <string>
#include <vector>

#include "platform/com.h"

namespace qv {

class COleObjectFactory;
struct TypeLibraryRecord;  // a module's type library, as the module describes it

// What the framework keeps per module: its file, its factories in creation order, and the
// counts that decide whether it may be unloaded.
struct AFX_MODULE_STATE {
    explicit AFX_MODULE_STATE(const char* name) : m_name(name) {}
    AFX_MODULE_STATE(const AFX_MODULE_STATE&) = delete;
    AFX_MODULE_STATE& operator=(const AFX_MODULE_STATE&) = delete;

    const char* m_name;
    void* m_hInstance = nullptr;  // the module's handle: the load address of its image
    std::string m_modulePath;     // absolute path of the module's file; empty until known
    std::vector<COleObjectFactory*> m_factories;  // written at load, read afterwards
    std::atomic<long> m_nObjectCount{0};
    std::atomic<long> m_nLockCount{0};
    // The type library cache (AfxGetTypeLibCache): filled by the first successful load.
    std::atomic<const TypeLibraryRecord*> m_typeLibCache{nullptr};
};

// The state current on this thread: a module's own while a call is inside that module,
// otherwise the process's (which has no factories).
AFX_MODULE_STATE* AfxGetModuleState();
// The process's state, current when nothing else is.
AFX_MODULE_STATE* AfxGetAppModuleState();

// Makes `state` current for the life of the object and restores the previous one on every
// way out of the scope.
class CManageModuleState {
public:
    explicit CManageModuleState(AFX_MODULE_STATE* state);
    ~CManageModuleState();
    CManageModuleState(const CManageModuleState&) = delete;
    CManageModuleState& operator=(const CManageModuleState&) = delete;

private:
    AFX_MODULE_STATE* m_previous;
};

// The path of the file that holds `hInstance` (a module's load address, or null for the
// program itself), in `buffer`; returns the length, 0 on failure or a short buffer.
DWORD GetModuleFileNameA(void* hInstance, char* buffer, DWORD size);
// The module's handle and file, as the framework records them in the state at load.
void* AfxGetInstanceHandle();
std::string AfxGetModulePath();

// A class factory of the module, made at load and living as long as the module. It adds
// itself to the state's factory list when made.
class COleObjectFactory : public IClassFactory {
public:
    // Makes one object with a single reference held by the caller; null on failure.
    using CreateFn = IUnknown* (*)();

    COleObjectFactory(REFCLSID clsid, CreateFn create, const char* progId, AFX_MODULE_STATE* state);
    virtual ~COleObjectFactory();
    COleObjectFactory(const COleObjectFactory&) = delete;
    COleObjectFactory& operator=(const COleObjectFactory&) = delete;

    // Registers or unregisters the factory's class; true on success.
    virtual BOOL UpdateRegistry(BOOL bRegister) = 0;
    // Every factory of the current module, in creation order; stops at the first failure.
    static BOOL UpdateRegistryAll(BOOL bRegister);

    const CLSID& GetClassID() const { return m_clsid; }
    const char* GetProgID() const { return m_progId; }

    // IUnknown: the factory is not reference counted (it lives with the module).
    HRESULT QueryInterface(REFIID iid, void** out) override;
    ULONG AddRef() override { return 2; }
    ULONG Release() override { return 1; }
    // IClassFactory.
    HRESULT CreateInstance(IUnknown* outer, REFIID iid, void** out) override;
    HRESULT LockServer(BOOL lock) override;

protected:
    AFX_MODULE_STATE* m_pModuleState;

private:
    CLSID m_clsid;
    CreateFn m_create;
    const char* m_progId;
};

// The framework's answers behind DllGetClassObject and DllCanUnloadNow, for the current
// module: CLASS_E_CLASSNOTAVAILABLE for a class none of its factories makes; S_OK when no
// object it made is alive and no LockServer holds it, else S_FALSE.
HRESULT AfxDllGetClassObject(REFCLSID clsid, REFIID iid, void** out);
HRESULT AfxDllCanUnloadNow();

// Objects made by the module's factories count against their module while they live.
void AfxOleLockModule(AFX_MODULE_STATE* state);
void AfxOleUnlockModule(AFX_MODULE_STATE* state);

// The module object: the framework's start-up and shut-down of a control module. Start-up
// records in the module's state the handle and file of the image that holds `moduleAddress`
// (any address inside the module); a module adds its own steps by overriding InitInstance.
class COleControlModule {
public:
    COleControlModule(AFX_MODULE_STATE* state, const void* moduleAddress);
    virtual ~COleControlModule();
    virtual BOOL InitInstance();
    virtual int ExitInstance();

protected:
    AFX_MODULE_STATE* m_pModuleState;

private:
    const void* m_moduleAddress;
};

}  // namespace qv

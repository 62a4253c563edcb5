// Component categories: the system's category manager (ICatRegister over the class
// registry) as a module's registration reaches it through CoCreateInstance.
//
// Registry layout written by the manager:
//   HKEY_CLASSES_ROOT\Component Categories\{catid}           "409" = description
//   HKEY_CLASSES_ROOT\CLSID\{clsid}\Implemented Categories\{catid}
//   HKEY_CLASSES_ROOT\CLSID\{clsid}\Required Categories\{catid}
//
// Who calls it: a module's registration, on the installer's thread. Whether the manager can
// be created is the current registry's to say (IRegistry::CategoryManagerStatus).
#pragma once
#include "platform/com.h"

namespace qv {

using CATID = GUID;
using REFCATID = const GUID&;

extern const CLSID CLSID_StdComponentCategoriesMgr;
extern const IID IID_ICatRegister;
extern const CATID CATID_SafeForScripting;     // {7DD95801-9882-11CF-9FA9-00AA006C42C4}
extern const CATID CATID_SafeForInitializing;  // {7DD95802-9882-11CF-9FA9-00AA006C42C4}

constexpr DWORD CLSCTX_INPROC_SERVER = 0x1;

// One category's description: at most 127 wide characters and a terminator.
struct CATEGORYINFO {
    CATID catid;
    LCID lcid;
    char16_t szDescription[128];
};

class ICatRegister : public IUnknown {
public:
    virtual HRESULT RegisterCategories(ULONG count, CATEGORYINFO* infos) = 0;
    virtual HRESULT UnRegisterCategories(ULONG count, CATID* catids) = 0;
    virtual HRESULT RegisterClassImplCategories(REFCLSID clsid, ULONG count, CATID* catids) = 0;
    virtual HRESULT UnRegisterClassImplCategories(REFCLSID clsid, ULONG count, CATID* catids) = 0;
    virtual HRESULT RegisterClassReqCategories(REFCLSID clsid, ULONG count, CATID* catids) = 0;
    virtual HRESULT UnRegisterClassReqCategories(REFCLSID clsid, ULONG count, CATID* catids) = 0;

protected:
    ~ICatRegister() = default;
};

// Creates one of the classes that the system itself provides in process: here only the
// component category manager. REGDB_E_CLASSNOTREG for any other class, E_NOINTERFACE for
// an interface it lacks, CLASS_E_NOAGGREGATION with an outer object.
HRESULT CoCreateInstance(REFCLSID clsid, IUnknown* outer, DWORD context, REFIID iid, void** out);

// Converts a UTF-8 text to at most 127 UTF-16 units and a terminator; a character that does
// not fit whole is left out. Returns the units written (without the terminator).
std::size_t CopyDescription(const char* text, char16_t out[128]);

}  // namespace qv

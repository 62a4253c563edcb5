// What registration writes to the class registry, as the framework's calls do it, and the
// type library that the module holds in its own file.
//
// Registry layout (under HKEY_CLASSES_ROOT):
//   TypeLib\{libid}\3.0                  @ = help string
//   TypeLib\{libid}\3.0\FLAGS            @ = "2" (a control library)
//   TypeLib\{libid}\3.0\0\linux          @ = module path
//   TypeLib\{libid}\3.0\HELPDIR          @ = module directory
//   Interface\{iid}                      @ = interface name; ProxyStubClsid32, TypeLib (Version)
//   <ProgID>                             @ = display name; CLSID @ = {clsid}
//   CLSID\{clsid}                        @ = display name
//   CLSID\{clsid}\ProgID                 @ = ProgID
//   CLSID\{clsid}\InprocServer32         @ = module path, ThreadingModel = Apartment
//   CLSID\{clsid}\Control, \MiscStatus (@ = "0", \1 @ = status), \ToolboxBitmap32,
//   CLSID\{clsid}\TypeLib, \Version      (control classes)
//
// Who calls it: the factories' UpdateRegistry and the module's exports, on the installer's
// thread; the control's GetTypeInfo on the user-interface thread. The results are BOOL as the
// framework's are; no failure is logged.
#pragma once
#include "control/quorvel_module.h"
#include "platform/com.h"

namespace qv {

// Registration flags of AfxOleRegisterControlClass.
constexpr int afxRegDefault = 0x0;
constexpr int afxRegInsertable = 0x1;
constexpr int afxRegApartmentThreading = 0x2;

constexpr WORD LIBFLAG_FCONTROL = 0x2;
constexpr HRESULT TYPE_E_LIBNOTREGISTERED = MakeHr(0x8002801D);
constexpr HRESULT TYPE_E_CANTLOADLIBRARY = MakeHr(0x80029C4A);
constexpr HRESULT DISP_E_BADINDEX = MakeHr(0x8002000B);
// The standard marshaller of dispatch interfaces.
extern const CLSID CLSID_PSDispatch;

// The type library held in the module: QUORVELLib 3.0 with _DQuorvel, _DQuorvelEvents and
// the Quorvel coclass.
const TypeLibraryRecord& ModuleTypeLibrary();

// Registers the type library with identifier `tlid` held in the file of `hInstance` (or in
// `fileName` when given); `helpDir` defaults to the file's directory.
BOOL AfxOleRegisterTypeLib(void* hInstance, REFGUID tlid, const char* fileName,
                           const char* helpDir);
// Removes the type library's version and its interfaces' keys; a library that is not
// registered is removed already (TRUE).
BOOL AfxOleUnregisterTypeLib(REFGUID tlid, WORD majorVersion, WORD minorVersion, LCID lcid);

BOOL AfxOleRegisterControlClass(void* hInstance, REFCLSID clsid, const char* progId,
                                UINT idTypeName, UINT idBitmap, int nRegFlags, DWORD dwMiscStatus,
                                REFGUID tlid, WORD majorVersion, WORD minorVersion);
BOOL AfxOleRegisterPropertyPageClass(void* hInstance, REFCLSID clsid, UINT idTypeName,
                                     int nRegFlags = afxRegDefault);
// Removes the class's key and, when given, its ProgID's key; absent keys are fine.
BOOL AfxOleUnregisterClass(REFCLSID clsid, const char* progId);

// The registered type library: TYPE_E_LIBNOTREGISTERED when the registry does not name it
// in that version, TYPE_E_CANTLOADLIBRARY when the file it names does not hold it.
HRESULT LoadRegTypeLib(REFGUID libid, WORD majorVersion, WORD minorVersion, LCID lcid,
                       const TypeLibraryRecord** out);
// The current module's cache of its type library, loaded on first use (AfxGetTypeLibCache).
HRESULT AfxGetTypeLib(LCID lcid, const TypeLibraryRecord** out);

// The type information of one interface or class in a library; null when absent.
const TypeInfoRecord* FindTypeInfo(const TypeLibraryRecord& library, REFGUID guid);

}  // namespace qv

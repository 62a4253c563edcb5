/*
 * Holds the control's type library as constant records, and writes, removes and looks up the
 * entries under HKEY_CLASSES_ROOT by which hosts find the module. The register functions write key
 * after key and stop at the first failure, leaving what was written before it. The unregister
 * functions delete whole trees but spare an entry that by now names another class or library.
 * AfxGetTypeLib goes through LoadRegTypeLib until that succeeds once, then answers from the module
 * state. The registry decides only whether the library may be used: the records handed out are the
 * ones compiled in here.
 */
#include "control/registration.h"

#include <sys/stat.h>

#include <cstdio>
#include <string>

#include "control/module.h"
#include "control/quorvel_ctrl.h"
#include "control/resources.h"
#include "platform/paths.h"
#include "platform/registry.h"

namespace qv {

// The system's standard marshaller for dispatch interfaces; naming it in the registry spares the
// control a proxy of its own.
const CLSID CLSID_PSDispatch = {
    0x00020420, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

// --- the type library -------------------------------------------------------------------------
namespace {

constexpr WORD kProperty = DISPATCH_PROPERTYGET | DISPATCH_PROPERTYPUT;

// Must agree with kDispatchMap in control/quorvel_ctrl.cpp, which carries out the calls described
// here. The number after the type says how many of the four parameter slots are used; the others
// stay zero.
const TypeMemberRecord kDQuorvelMembers[] = {
    {"CodecType", dispidCodecType, kProperty, VT_I2, 0, {}, {}},
    {"PackTime", dispidPackTime, kProperty, VT_I2, 0, {}, {}},
    {"LatchPeer", dispidLatchPeer, kProperty, VT_I2, 0, {}, {}},
    {"SetLocalAddress",
     dispidSetLocalAddress,
     DISPATCH_METHOD,
     VT_BOOL,
     2,
     {VT_BSTR, VT_I2},
     {"szIP", "usPort"}},
    {"SetRemoteAddress",
     dispidSetRemoteAddress,
     DISPATCH_METHOD,
     VT_BOOL,
     2,
     {VT_BSTR, VT_I2},
     {"szIP", "usPort"}},
    {"StartAudio", dispidStartAudio, DISPATCH_METHOD, VT_BOOL, 0, {}, {}},
    {"EndAudio", dispidEndAudio, DISPATCH_METHOD, VT_BOOL, 0, {}, {}},
    {"SetMicVolume", dispidSetMicVolume, DISPATCH_METHOD, VT_BOOL, 1, {VT_I2}, {"usMicVol"}},
    {"SetSpkVolume", dispidSetSpkVolume, DISPATCH_METHOD, VT_BOOL, 1, {VT_I2}, {"usSpkVol"}},
    {"SetLanguageVersion",
     dispidSetLanguageVersion,
     DISPATCH_METHOD,
     VT_BOOL,
     1,
     {VT_I2},
     {"nLanguageVersion"}},
    {"BeginAudioTrans", dispidBeginAudioTrans, DISPATCH_METHOD, VT_BOOL, 0, {}, {}},
    {"StopAudioTrans", dispidStopAudioTrans, DISPATCH_METHOD, VT_BOOL, 0, {}, {}},
    {"SetUserName", dispidSetUserName, DISPATCH_METHOD, VT_BOOL, 1, {VT_BSTR}, {"szName"}},
    {"SetCryptoKeys",
     dispidSetCryptoKeys,
     DISPATCH_METHOD,
     VT_BOOL,
     2,
     {VT_BSTR, VT_BSTR},
     {"sendKey", "receiveKey"}},
    {"RtcpMode", dispidRtcpMode, kProperty, VT_I2, 0, {}, {}},
    {"AboutBox", DISPID_ABOUTBOX, DISPATCH_METHOD, VT_EMPTY, 0, {}, {}},
    {"PlayoutDelay", dispidPlayoutDelay, kProperty, VT_I2, 0, {}, {}},
};

// The GUID comes from a constant defined in another source file, so this record may be filled in
// only while the module loads. Static constructors in other files must not rely on it.
const TypeInfoRecord kDQuorvel = {
    TypeInfoRecord::Kind::Dispatch,
    "_DQuorvel",
    IID_DQuorvel,
    "Dispatch interface for Quorvel Control",
    kTypeFlagHidden,
    kDQuorvelMembers,
    static_cast<int>(sizeof kDQuorvelMembers / sizeof kDQuorvelMembers[0]),
    nullptr,
    nullptr,
    0,
};

// With no members and a count of 0, the interface is declared but offers no events.
const TypeInfoRecord kDQuorvelEvents = {
    TypeInfoRecord::Kind::Dispatch,
    "_DQuorvelEvents",
    IID_DQuorvelEvents,
    "Event interface for Quorvel Control",
    0,
    nullptr,
    0,
    nullptr,
    nullptr,
    0,
};

const TypeInfoRecord* const kQuorvelInterfaces[] = {&kDQuorvel, &kDQuorvelEvents};
// Paired by index with kQuorvelInterfaces: the first is the default interface that the control
// implements, the second the default one that it calls on its host. Both arrays and the count of 2
// in kQuorvelClass must change together.
const WORD kQuorvelImplFlags[] = {kImplDefault, kImplDefault | kImplSource};

const TypeInfoRecord kQuorvelClass = {
    TypeInfoRecord::Kind::CoClass,
    "Quorvel",
    CLSID_Quorvel,
    "Quorvel Control",
    kTypeFlagCanCreate | kTypeFlagControl,
    nullptr,
    0,
    kQuorvelInterfaces,
    kQuorvelImplFlags,
    2,
};

const TypeInfoRecord* const kLibraryInfos[] = {&kDQuorvel, &kDQuorvelEvents, &kQuorvelClass};

// The first two numbers are the major and minor version, from which the registry key "3.0" is
// made. The last is the length of kLibraryInfos and bounds the loops over it, so it must grow with
// that array.
const TypeLibraryRecord kLibrary = {
    LIBID_QUORVELLib,
    3,
    0,
    0x0409,
    "QUORVELLib",
    "Quorvel ActiveX Control module",
    "Quorvel.hlp",
    LIBFLAG_FCONTROL,
    kLibraryInfos,
    3,
};

// --- registry helpers ---------------------------------------------------------------------------
bool Set(const std::string& key, const char* name, const std::string& value) {
    return RegSetString(HKEY_CLASSES_ROOT, key, name, value) == ERROR_SUCCESS;
}

// For keys such as Control and Insertable, whose presence alone carries the meaning.
bool CreateEmptyKey(const std::string& key) {
    HKEY k = nullptr;
    if (RegCreateKeyExA(HKEY_CLASSES_ROOT, key.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                        KEY_WRITE, nullptr, &k, nullptr) != ERROR_SUCCESS)
        return false;
    RegCloseKey(k);
    return true;
}

// Deletes the key and all below it; a key that is not there is deleted already.
bool DeleteTree(const std::string& key) {
    const LONG rc = RegDeleteTreeA(HKEY_CLASSES_ROOT, key.c_str());
    return rc == ERROR_SUCCESS || rc == ERROR_FILE_NOT_FOUND;
}

// Version keys are written in hexadecimal, as COM does: 3 and 0 give "3.0", 10 and 16 give "a.10".
// The longest text, "ffff.ffff", fits the buffer.
std::string Version(WORD major, WORD minor) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%x.%x", major, minor);
    return buf;
}

// Gives an empty string when the name cannot be obtained; the register functions test for that
// before they write a key.
std::string ModuleFile(void* hInstance) {
    char path[4096];
    const DWORD n = GetModuleFileNameA(hInstance, path, sizeof path);
    return n ? std::string(path, n) : std::string();
}

bool FileExists(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

const TypeLibraryRecord& ModuleTypeLibrary() {
    return kLibrary;
}

// The coclass is in the list too, so the control's CLSID finds a record as well as the two
// interface identifiers. An unknown GUID gives null.
const TypeInfoRecord* FindTypeInfo(const TypeLibraryRecord& library, REFGUID guid) {
    for (int i = 0; i < library.infoCount; ++i)
        if (library.infos[i]->guid == guid) return library.infos[i];
    return nullptr;
}

// Registers the module's own library only; another identifier fails before a key is touched. A
// null fileName stands for the module's own path, and a null helpDir for the directory of that
// path.
BOOL AfxOleRegisterTypeLib(void* hInstance, REFGUID tlid, const char* fileName,
                           const char* helpDir) {
    const std::string path = fileName ? std::string(fileName) : ModuleFile(hInstance);
    const TypeLibraryRecord& lib = ModuleTypeLibrary();
    if (path.empty() || lib.libid != tlid) return FALSE;
    const std::string libKey = "TypeLib\\" + GuidToString(tlid);
    const std::string version = Version(lib.majorVersion, lib.minorVersion);
    const std::string key = libKey + "\\" + version;
    char flags[16];
    // The flags are written in decimal, unlike the version: LIBFLAG_FCONTROL gives "2".
    std::snprintf(flags, sizeof flags, "%u", static_cast<unsigned>(lib.flags));
    // The path goes under locale 0, the neutral one, which LoadRegTypeLib tries last; a lookup for
    // another locale therefore still finds it.
    if (!Set(key, nullptr, lib.helpString) || !Set(key + "\\FLAGS", nullptr, flags) ||
        !Set(key + "\\0\\linux", nullptr, path) ||
        !Set(key + "\\HELPDIR", nullptr, helpDir ? std::string(helpDir) : DirOf(path)))
        return FALSE;
    const std::string libText = GuidToString(tlid);
    const std::string marshaller = GuidToString(CLSID_PSDispatch);
    for (int i = 0; i < lib.infoCount; ++i) {
        const TypeInfoRecord& info = *lib.infos[i];
        // The coclass is skipped because its entries live under CLSID, where
        // AfxOleRegisterControlClass writes them. Only the two dispatch interfaces get an
        // Interface key.
        if (info.kind != TypeInfoRecord::Kind::Dispatch) continue;
        const std::string ik = "Interface\\" + GuidToString(info.guid);
        if (!Set(ik, nullptr, info.name) || !Set(ik + "\\ProxyStubClsid", nullptr, marshaller) ||
            !Set(ik + "\\ProxyStubClsid32", nullptr, marshaller) ||
            !Set(ik + "\\TypeLib", nullptr, libText) || !Set(ik + "\\TypeLib", "Version", version))
            return FALSE;
    }
    return TRUE;
}

BOOL AfxOleUnregisterTypeLib(REFGUID tlid, WORD majorVersion, WORD minorVersion, LCID) {
    const std::string libKey = "TypeLib\\" + GuidToString(tlid);
    if (!DeleteTree(libKey + "\\" + Version(majorVersion, minorVersion))) return FALSE;
    // The library's key goes when no other version is left in it.
    HKEY k = nullptr;
    if (RegOpenKeyExA(HKEY_CLASSES_ROOT, libKey.c_str(), 0, KEY_READ, &k) == ERROR_SUCCESS) {
        char name[256];
        DWORD size = sizeof name;
        // Asking for the first subkey is enough: one remaining version keeps the library's key.
        // Only ERROR_NO_MORE_ITEMS counts as empty, so another error leaves the key in place.
        const LONG rc = RegEnumKeyExA(k, 0, name, &size, nullptr, nullptr, nullptr, nullptr);
        RegCloseKey(k);
        if (rc == ERROR_NO_MORE_ITEMS) {
            // Another registration may have put a version there meanwhile: then it stays.
            const LONG del = RegDeleteKeyA(HKEY_CLASSES_ROOT, libKey.c_str());
            // Two failures are accepted: the key is gone already, or it cannot be deleted because
            // it has a subkey again.
            if (del != ERROR_SUCCESS && del != ERROR_FILE_NOT_FOUND && del != ERROR_ACCESS_DENIED)
                return FALSE;
        }
    }
    // Interfaces of this library, unless another library has claimed them since.
    const TypeLibraryRecord& lib = ModuleTypeLibrary();
    // The interfaces are known only for the module's own library, so for another identifier the
    // work ends with the version key.
    if (lib.libid != tlid) return TRUE;
    const std::string libText = GuidToString(tlid);
    for (int i = 0; i < lib.infoCount; ++i) {
        const TypeInfoRecord& info = *lib.infos[i];
        if (info.kind != TypeInfoRecord::Kind::Dispatch) continue;
        const std::string ik = "Interface\\" + GuidToString(info.guid);
        std::string owner;
        const LONG rc = RegGetString(HKEY_CLASSES_ROOT, ik + "\\TypeLib", nullptr, &owner);
        if (rc == ERROR_SUCCESS) {
            GUID claimed;
            // Only a readable identifier of a different library spares the interface. If the entry
            // is missing or is not a GUID, the key is deleted.
            if (GuidFromString(owner, &claimed) && claimed != tlid) continue;
        }
        if (!DeleteTree(ik)) return FALSE;
    }
    return TRUE;
}

BOOL AfxOleRegisterControlClass(void* hInstance, REFCLSID clsid, const char* progId,
                                UINT idTypeName, UINT idBitmap, int nRegFlags, DWORD dwMiscStatus,
                                REFGUID tlid, WORD majorVersion, WORD minorVersion) {
    const std::string path = ModuleFile(hInstance);
    const char* name = LoadModuleString(idTypeName);
    if (path.empty() || !name || !progId || !*progId) return FALSE;
    const std::string clsidText = GuidToString(clsid);
    const std::string key = "CLSID\\" + clsidText;
    char misc[16];
    // The status bits are written in decimal: 0x20191 becomes "131473".
    std::snprintf(misc, sizeof misc, "%u", dwMiscStatus);
    // The chain stops at the first write that fails. A flag that is not set makes its term true
    // without writing, so leaving out ThreadingModel or Insertable does not count as a failure.
    // MiscStatus itself gets 0 as the general value, and its subkey 1, the content aspect, gets
    // the real bits. ProgID and CLSID point to each other, so a host can start from either.
    const bool ok =
        Set(progId, nullptr, name) && Set(std::string(progId) + "\\CLSID", nullptr, clsidText) &&
        Set(key, nullptr, name) && Set(key + "\\ProgID", nullptr, progId) &&
        Set(key + "\\InprocServer32", nullptr, path) &&
        (!(nRegFlags & afxRegApartmentThreading) ||
         Set(key + "\\InprocServer32", "ThreadingModel", "Apartment")) &&
        CreateEmptyKey(key + "\\Control") &&
        (!(nRegFlags & afxRegInsertable) || CreateEmptyKey(key + "\\Insertable")) &&
        Set(key + "\\MiscStatus", nullptr, "0") && Set(key + "\\MiscStatus\\1", nullptr, misc) &&
        Set(key + "\\ToolboxBitmap32", nullptr, path + "," + std::to_string(idBitmap)) &&
        Set(key + "\\TypeLib", nullptr, GuidToString(tlid)) &&
        Set(key + "\\Version", nullptr, Version(majorVersion, minorVersion));
    return ok ? TRUE : FALSE;
}

// A page is created by its class identifier, so it gets no ProgID, Control or MiscStatus entries.
BOOL AfxOleRegisterPropertyPageClass(void* hInstance, REFCLSID clsid, UINT idTypeName,
                                     int nRegFlags) {
    const std::string path = ModuleFile(hInstance);
    const char* name = LoadModuleString(idTypeName);
    if (path.empty() || !name) return FALSE;
    const std::string key = "CLSID\\" + GuidToString(clsid);
    const bool ok = Set(key, nullptr, name) && Set(key + "\\InprocServer32", nullptr, path) &&
                    (!(nRegFlags & afxRegApartmentThreading) ||
                     Set(key + "\\InprocServer32", "ThreadingModel", "Apartment"));
    return ok ? TRUE : FALSE;
}

BOOL AfxOleUnregisterClass(REFCLSID clsid, const char* progId) {
    // The class goes first. If that fails, the ProgID is left alone and a later call can try both
    // again; a class that is already gone counts as deleted.
    if (!DeleteTree("CLSID\\" + GuidToString(clsid))) return FALSE;
    if (!progId || !*progId) return TRUE;
    // A ProgID that names another class by now is that class's, not ours to remove.
    std::string named;
    if (RegGetString(HKEY_CLASSES_ROOT, std::string(progId) + "\\CLSID", nullptr, &named) ==
        ERROR_SUCCESS) {
        GUID other;
        // The ProgID is kept only if its CLSID entry reads as a different class. A missing or
        // unreadable entry lets it be deleted.
        if (GuidFromString(named, &other) && other != clsid) return TRUE;
    }
    return DeleteTree(progId) ? TRUE : FALSE;
}

HRESULT LoadRegTypeLib(REFGUID libid, WORD majorVersion, WORD minorVersion, LCID lcid,
                       const TypeLibraryRecord** out) {
    if (!out) return E_POINTER;
    *out = nullptr;
    const std::string key =
        "TypeLib\\" + GuidToString(libid) + "\\" + Version(majorVersion, minorVersion);
    // The locale asked for, then its language alone, then the neutral one.
    char exact[16], language[16];
    std::snprintf(exact, sizeof exact, "%x", lcid);
    // The low ten bits of a locale are its primary language. For 0x0409 the keys tried are "409",
    // "9" and "0", in that order.
    std::snprintf(language, sizeof language, "%x", lcid & 0x3FF);
    std::string path;
    bool found = false;
    for (const char* locale :
         {static_cast<const char*>(exact), static_cast<const char*>(language), "0"})
        if (RegGetString(HKEY_CLASSES_ROOT, key + "\\" + locale + "\\linux", nullptr, &path) ==
            ERROR_SUCCESS) {
            found = true;
            break;
        }
    if (!found) return TYPE_E_LIBNOTREGISTERED;
    const TypeLibraryRecord& lib = ModuleTypeLibrary();
    // The file only has to exist; it is not opened. The major version must be equal and the minor
    // at least the one asked for, so a request for 3.1 fails against this 3.0 library even if a
    // 3.1 key is registered.
    if (!FileExists(path) || lib.libid != libid || lib.majorVersion != majorVersion ||
        lib.minorVersion < minorVersion)
        return TYPE_E_CANTLOADLIBRARY;
    *out = &lib;
    return S_OK;
}

HRESULT AfxGetTypeLib(LCID lcid, const TypeLibraryRecord** out) {
    if (!out) return E_POINTER;
    AFX_MODULE_STATE* state = AfxGetModuleState();
    // After the first success the registry is not read again, and lcid no longer matters.
    if (const TypeLibraryRecord* cached = state->m_typeLibCache.load()) {
        *out = cached;
        return S_OK;
    }
    const TypeLibraryRecord& lib = ModuleTypeLibrary();
    const HRESULT hr = LoadRegTypeLib(lib.libid, lib.majorVersion, lib.minorVersion, lcid, out);
    // Only a success is cached, so a call that failed before registration can succeed after it.
    // Threads that get here together store the same pointer, because LoadRegTypeLib hands out a
    // single record.
    if (SUCCEEDED(hr)) state->m_typeLibCache.store(*out);
    return hr;
}

}  // namespace qv

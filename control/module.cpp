// The control module: its state, the module object, the two class factories and the C
// entry points that a host or an installer reaches through dlopen.
//
// How a host gets a control (hosts/common/control_factory):
//   ProgID "QUORVEL.QuorvelCtrl.1" --registry--> CLSID --> CLSID\{...}\InprocServer32 = path
//   --> dlopen(path) --> DllGetClassObject(CLSID, IID_IClassFactory) --> CreateInstance(
//   IID_IDispatch). Unregistered, a host may load lib/libquorvel.so beside its executable
//   and use kQuorvelCtrlClsid. The module is never unloaded (hosts load it RTLD_NODELETE):
//   its dialog templates and type information are referred to by pointer from shared state.
//
// What exists once per process: the window model, the current platform, the dialog
// templates, the modal runner and the current module state are in libqv_platform.so, which
// the module and its host both link (a test links the fakes beside it); everything of the control
// itself (LinkState, the codecs, the dialog's flags) is inside the module, whose symbols are all
// local but for the exports. A host never links a second copy of those: what it needs of them it
// asks the module for:
//   - the dispatch interface (IDispatch) for every property and method, by name or DISPID;
//   - IQuorvelControl (QueryInterface with IID_IQuorvelControl, control/quorvel_module.h) to
//     create the control's window under a parent of the host's, to find or destroy it, and
//     for the Properties verb; the host renders that window from the shared window model;
//   - the C export QuorvelGetLinkCounters for the link's counters (a call's summary);
//   - the type information of _DQuorvel through IDispatch::GetTypeInfo.
// Constant resource data (version block, images: control/resources.h) has no state, and a
// host may read it from its own link of the code.
//
// Module state: each export, each factory method and each interface method of the objects
// made here first makes the module's AFX_MODULE_STATE current on the calling thread and
// restores the previous one on every way out (CManageModuleState). Registration finds its
// factories, its module file and its type library cache through the current state.
//
// Threads: the user-interface thread of the host, or an installer's thread for registration.
#include "control/module.h"

#include <cstring>
#include <new>

#include "codecs/codec_table.h"
#include "control/component_categories.h"
#include "control/prop_page.h"
#include "control/quorvel_ctrl.h"
#include "control/registration.h"
#include "control/resources.h"
#include "diag/log.h"
#include "link/link_state.h"
#include "link/playout_trace.h"
#include "platform/registry.h"
#include "volume/level_dlg.h"

namespace qv {

// --- module state -------------------------------------------------------------------------------
namespace {

// An address inside this module, for finding its file.
void ModuleAnchor() {}

}  // namespace

AFX_MODULE_STATE* AfxGetStaticModuleState() {
    static AFX_MODULE_STATE state("QUORVEL.OCX");
    return &state;
}

void RegisterModuleResources() {
    RegisterDialogTemplate(&AboutDialogTemplate());
    RegisterDialogTemplate(&PropPageDialogTemplate());
    LevelDialogTemplate();  // registers itself on first use
}

// --- the objects the factories make ------------------------------------------------------------
namespace {

// Counts an object against its module from before its construction to after its destruction
// (a base class that comes first, so it outlives the rest of the object).
class CModuleObjectLock {
protected:
    explicit CModuleObjectLock(AFX_MODULE_STATE* state) : m_lockedState(state) {
        AfxOleLockModule(state);
    }
    ~CModuleObjectLock() { AfxOleUnlockModule(m_lockedState); }
    AFX_MODULE_STATE* m_lockedState;
};

// The size of the control's face when the host gives no rectangle: the level dialog's.
constexpr RECT kDefaultControlRect = {0, 0, 113, 54};

class CModuleQuorvelCtrl final : private CModuleObjectLock,
                                 public CQuorvelCtrl,
                                 public IQuorvelControl {
public:
    explicit CModuleQuorvelCtrl(AFX_MODULE_STATE* state) : CModuleObjectLock(state) {}

    // IUnknown, for both interfaces.
    HRESULT QueryInterface(REFIID iid, void** out) override {
        if (out && iid == IID_IQuorvelControl) {
            *out = static_cast<IQuorvelControl*>(this);
            AddRef();
            return S_OK;
        }
        return CQuorvelCtrl::QueryInterface(iid, out);
    }
    ULONG AddRef() override { return CQuorvelCtrl::AddRef(); }
    ULONG Release() override {
        CManageModuleState state(m_lockedState);  // the destructor may run inside
        return CQuorvelCtrl::Release();
    }

    // IDispatch, with the module's state current.
    HRESULT GetTypeInfo(UINT index, LCID lcid, void** info) override {
        CManageModuleState state(m_lockedState);
        if (!info) return E_POINTER;
        *info = nullptr;
        if (index != 0) return DISP_E_BADINDEX;
        const TypeLibraryRecord* library = nullptr;
        const HRESULT hr = AfxGetTypeLib(lcid, &library);
        if (FAILED(hr)) return hr;
        const TypeInfoRecord* type = FindTypeInfo(*library, IID_DQuorvel);
        if (!type) return TYPE_E_CANTLOADLIBRARY;
        *info = const_cast<TypeInfoRecord*>(type);
        return S_OK;
    }
    HRESULT GetIDsOfNames(REFIID iid, const char* const* names, UINT count, LCID lcid,
                          DISPID* ids) override {
        CManageModuleState state(m_lockedState);
        return CQuorvelCtrl::GetIDsOfNames(iid, names, count, lcid, ids);
    }
    HRESULT Invoke(DISPID id, REFIID iid, LCID lcid, WORD flags, DISPPARAMS* params,
                   VARIANT* result, void* excepInfo, UINT* argErr) override {
        CManageModuleState state(m_lockedState);
        return CQuorvelCtrl::Invoke(id, iid, lcid, flags, params, result, excepInfo, argErr);
    }

    // IQuorvelControl.
    HRESULT CreateControlWindow(HWND parent, const RECT* rect, HWND* window) override {
        CManageModuleState state(m_lockedState);
        if (window) *window = nullptr;
        if (GetSafeHwnd()) return E_UNEXPECTED;
        try {
            if (!COleControl::CreateControlWindow(parent, rect ? *rect : kDefaultControlRect))
                return E_FAIL;
        } catch (...) {
            return E_UNEXPECTED;
        }
        if (window) *window = GetSafeHwnd();
        return S_OK;
    }
    HWND GetControlWindow() override { return GetSafeHwnd(); }
    HRESULT DestroyControlWindow() override {
        CManageModuleState state(m_lockedState);
        if (!GetSafeHwnd()) return S_FALSE;
        DestroyWindow();
        return S_OK;
    }
    HRESULT GetPages(CLSID* pages, UINT capacity, UINT* count) override {
        if (!count) return E_POINTER;
        *count = 1;
        if (capacity >= 1 && pages) pages[0] = kQuorvelPropPageClsid;
        return S_OK;
    }
    HRESULT ShowProperties(HWND) override {
        CManageModuleState state(m_lockedState);
        // The page comes from its class factory, as a property frame makes it.
        void* made = nullptr;
        HRESULT hr = PropPageFactory().CreateInstance(nullptr, IID_IUnknown, &made);
        if (FAILED(hr)) return hr;
        auto* unknown = static_cast<IUnknown*>(made);
        auto* page = dynamic_cast<COlePropertyPage*>(unknown);
        hr = E_FAIL;
        if (page && page->CreatePage(nullptr)) {
            page->DoModal();
            hr = S_OK;
        }
        unknown->Release();
        return hr;
    }
    // The Properties verb of IOleObject comes here too.
    HRESULT OnProperties(HWND parent) override { return ShowProperties(parent); }
};

class CModuleQuorvelPropPage final : private CModuleObjectLock, public CQuorvelPropPage {
public:
    explicit CModuleQuorvelPropPage(AFX_MODULE_STATE* state) : CModuleObjectLock(state) {}
};

IUnknown* CreateControlObject() {
    return static_cast<IDispatch*>(new CModuleQuorvelCtrl(AfxGetStaticModuleState()));
}

IUnknown* CreatePropPageObject() {
    return static_cast<IUnknown*>(new CModuleQuorvelPropPage(AfxGetStaticModuleState()));
}

class CQuorvelCtrlFactory final : public COleObjectFactory {
public:
    CQuorvelCtrlFactory()
        : COleObjectFactory(CLSID_Quorvel, &CreateControlObject, kQuorvelCtrlProgId,
                            AfxGetStaticModuleState()) {}

    BOOL UpdateRegistry(BOOL bRegister) override {
        if (bRegister) {
            if (FAILED(RegisterCategory(CATID_SafeForScripting,
                                        "Controls that are safely scriptable")))
                return FALSE;
            if (FAILED(AddClassToCategory(GetClassID(), CATID_SafeForScripting))) return FALSE;
            if (FAILED(RegisterCategory(CATID_SafeForInitializing,
                                        "Controls safely initializable from persistent data")))
                return FALSE;
            if (FAILED(AddClassToCategory(GetClassID(), CATID_SafeForInitializing))) return FALSE;
            return AfxOleRegisterControlClass(AfxGetInstanceHandle(), GetClassID(), GetProgID(),
                                              IDS_QUORVEL, IDB_QUORVEL, afxRegApartmentThreading,
                                              kQuorvelOleMisc, LIBID_QUORVELLib, 3, 0);
        }
        if (FAILED(RemoveClassFromCategory(GetClassID(), CATID_SafeForScripting))) return FALSE;
        if (FAILED(RemoveClassFromCategory(GetClassID(), CATID_SafeForInitializing))) return FALSE;
        return AfxOleUnregisterClass(GetClassID(), GetProgID());
    }
};

class CQuorvelPropPageFactory final : public COleObjectFactory {
public:
    CQuorvelPropPageFactory()
        : COleObjectFactory(kQuorvelPropPageClsid, &CreatePropPageObject, kQuorvelPropPageProgId,
                            AfxGetStaticModuleState()) {}

    BOOL UpdateRegistry(BOOL bRegister) override {
        if (bRegister)
            return AfxOleRegisterPropertyPageClass(AfxGetInstanceHandle(), GetClassID(),
                                                   IDS_QUORVEL_PPG);
        return AfxOleUnregisterClass(GetClassID(), nullptr);
    }
};

class CQuorvelModule final : public COleControlModule {
public:
    CQuorvelModule()
        : COleControlModule(AfxGetStaticModuleState(),
                            reinterpret_cast<const void*>(&ModuleAnchor)) {}
    BOOL InitInstance() override {
        if (!COleControlModule::InitInstance()) return FALSE;
        RegisterModuleResources();
        return TRUE;
    }
};

// Made when the module is loaded, in this order, and gone when it is unloaded.
CQuorvelModule theModule;
CQuorvelCtrlFactory g_controlFactory;
CQuorvelPropPageFactory g_propPageFactory;

struct CModuleLifetime {
    CModuleLifetime() { theModule.InitInstance(); }
    ~CModuleLifetime() { theModule.ExitInstance(); }
} g_moduleLifetime;

// Runs one registration step; an exception inside it counts as the step's failure.
template <class F>
bool Step(F&& step) {
    try {
        return step() != FALSE;
    } catch (...) {
        return false;
    }
}

}  // namespace

COleObjectFactory& ControlFactory() {
    return g_controlFactory;
}
COleObjectFactory& PropPageFactory() {
    return g_propPageFactory;
}

}  // namespace qv

// --- the entry points
// -----------------------------------------------------------------------------
using namespace qv;

extern "C" __attribute__((visibility("default"))) HRESULT DllCanUnloadNow() {
    CManageModuleState state(AfxGetStaticModuleState());
    return AfxDllCanUnloadNow();
}

extern "C" __attribute__((visibility("default"))) HRESULT DllGetClassObject(REFCLSID clsid,
                                                                            REFIID iid,
                                                                            void** out) {
    CManageModuleState state(AfxGetStaticModuleState());
    return AfxDllGetClassObject(clsid, iid, out);
}

namespace {

// Runs the steps of a registration as one transaction of the registry, so that another
// registration or unregistration running at the same time never leaves half of each. The
// steps' own results are as ever; a registry that cannot be held or written counts as a
// failure of the first step, for then nothing was registered.
template <class TypeLibStep, class ClassStep>
HRESULT RegistrationTransaction(TypeLibStep typeLibStep, ClassStep classStep) {
    CRegistryTransaction transaction;
    if (transaction.Begun() != ERROR_SUCCESS) return SELFREG_E_TYPELIB;
    HRESULT hr = S_OK;
    if (!Step(typeLibStep))
        hr = SELFREG_E_TYPELIB;
    else if (!Step(classStep))
        hr = SELFREG_E_CLASS;
    if (transaction.Commit() != ERROR_SUCCESS && hr == S_OK) hr = SELFREG_E_TYPELIB;
    return hr;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) HRESULT DllRegisterServer() {
    CManageModuleState state(AfxGetStaticModuleState());
    return RegistrationTransaction(
        [] {
            return AfxOleRegisterTypeLib(AfxGetInstanceHandle(), LIBID_QUORVELLib, nullptr,
                                         nullptr);
        },
        [] { return COleObjectFactory::UpdateRegistryAll(TRUE); });
}

extern "C" __attribute__((visibility("default"))) HRESULT DllUnregisterServer() {
    CManageModuleState state(AfxGetStaticModuleState());
    return RegistrationTransaction(
        [] { return AfxOleUnregisterTypeLib(LIBID_QUORVELLib, 3, 0, 0); },
        [] { return COleObjectFactory::UpdateRegistryAll(FALSE); });
}

namespace {
// The record's fields are 32-bit: a count beyond them stays at the largest, never wraps.
std::uint32_t Saturated(std::uint64_t n) {
    return n > UINT32_MAX ? UINT32_MAX : static_cast<std::uint32_t>(n);
}
}  // namespace

extern "C" __attribute__((visibility("default"))) HRESULT QuorvelGetLinkCounters(
    QuorvelLinkCounters* counters) {
    CManageModuleState state(AfxGetStaticModuleState());
    if (!counters) return E_POINTER;
    if (counters->size < sizeof(std::uint32_t)) return E_INVALIDARG;
    QuorvelLinkCounters c{};
    c.size = sizeof c;
    const LinkCounters& n = Link().counters;
    c.packetsSent = Saturated(n.packetsSent.load());
    c.sendFailures = Saturated(n.sendFailures.load());
    c.packetsReceived = Saturated(n.packetsReceived.load());
    c.packetsPlayed = Saturated(n.packetsPlayed.load());
    c.rejectedHeader = Saturated(n.rejectedHeader.load());
    c.rejectedPayloadType = Saturated(n.rejectedPayloadType.load());
    c.rejectedEmpty = Saturated(n.rejectedEmpty.load());
    c.rejectedCodec = Saturated(n.rejectedCodec.load());
    c.rejectedSender = Saturated(n.rejectedSender.load());
    c.droppedNoBuffer = Saturated(n.droppedNoBuffer.load());
    c.droppedOversize = Saturated(n.droppedOversize.load());
    c.payloadTypeMismatch = Saturated(n.payloadTypeMismatch.load());
    c.droppedSurplusMs = Saturated(n.droppedSurplusMs.load());
    c.packetsLost = Saturated(n.packetsLost.load());
    c.packetsReordered = Saturated(n.packetsReordered.load());
    c.jitterSamples = Saturated(n.jitterSamples.load());
    c.srtpActive = Link().srtpActive.load() != 0 ? 1u : 0u;
    c.srtpAuthFailures = Saturated(n.srtpAuthFailures.load());
    c.srtpReplays = Saturated(n.srtpReplays.load());
    c.srtpOtherFailures = Saturated(n.srtpOtherFailures.load());
    c.srtpSendFailures = Saturated(n.srtpSendFailures.load());
    c.rtcpMode = static_cast<std::uint32_t>(Link().rtcpRunning.load());
    c.rtcpSent = Saturated(n.rtcpSent.load());
    c.rtcpReceived = Saturated(n.rtcpReceived.load());
    c.rtcpRejected = Saturated(n.rtcpRejected.load());
    c.peerReports = Saturated(n.peerReports.load());
    c.peerFractionLost = n.peerFractionLost.load();
    c.peerCumulativeLost = n.peerCumulativeLost.load();
    c.peerJitterSamples = n.peerJitterSamples.load();
    c.roundTripUs = n.roundTripUs.load();
    c.peerBye = n.peerBye.load();
    c.playoutDelayMs = Link().counters.playoutDelayMs.load();
    c.playoutTargetMs = Saturated(n.playoutTargetMs.load());
    c.concealedMs = Saturated(n.concealedMs.load());
    c.compressedMs = Saturated(n.compressedMs.load());
    c.stretchedMs = Saturated(n.stretchedMs.load());
    c.droppedLate = Saturated(n.droppedLate.load());
    c.droppedDuplicate = Saturated(n.droppedDuplicate.load());
    c.streamsRestarted = Saturated(n.streamsRestarted.load());
    c.srtcpShortTags = Saturated(n.srtcpShortTags.load());
    c.transmitting = static_cast<std::uint32_t>(Link().transmitting.load());
    c.socketOpen = IsSocket(Link().udpSocket.load()) ? 1u : 0u;
    const std::uint16_t codec = Link().codecType.load();
    c.codecType = codec;
    const CodecInfo* info = CodecByType(codec);
    c.codecSupported = info && info->HasAudio() && info->Available() ? 1u : 0u;
    // Only as much as the caller's record holds; its size says how much that was.
    const std::uint32_t filled = counters->size < c.size ? counters->size : c.size;
    std::memcpy(counters, &c, filled);
    counters->size = filled;
    return S_OK;
}

extern "C" __attribute__((visibility("default"))) void QuorvelSetLogSink(QuorvelLogSinkFn sink) {
    // Lines the audio threads logged before the switch (a device's close, say) go where lines
    // went then, not raw to standard output after the host took its sink away.
    FlushLogLines();
    SetLogStdoutSink(sink);
}

extern "C" __attribute__((visibility("default"))) void QuorvelTracePlayout(int on) {
    EnablePlayoutTrace(on != 0);
}

extern "C" __attribute__((visibility("default"))) std::uint32_t QuorvelReadPlayoutTrace(
    QuorvelPlayoutEvent* out, std::uint32_t most, std::uint32_t* lost) {
    if (lost) *lost = PlayoutTraceLost();
    if (!out) return 0;
    PlayoutEvent events[256];
    std::uint32_t done = 0;
    while (done < most) {
        const std::uint32_t want = most - done < 256 ? most - done : 256;
        const std::uint32_t n = ReadPlayoutTrace(events, want);
        for (std::uint32_t i = 0; i < n; ++i) {
            const PlayoutEvent& e = events[i];
            out[done + i] =
                QuorvelPlayoutEvent{e.atSample,  e.kind,    e.ssrc,           e.seq,
                                    e.timestamp, e.samples, e.currentSamples, e.targetSamples};
        }
        done += n;
        if (n < want) break;
    }
    return done;
}

extern "C" __attribute__((visibility("default"))) const char* QuorvelPlayoutEventName(
    std::uint32_t kind) {
    return kind < kPlayoutEventKinds ? PlayoutEventName(static_cast<PlayoutEventKind>(kind)) : "?";
}

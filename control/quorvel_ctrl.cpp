/*
 * Takes the host's property and method calls, keeps the control's settings and hands them to the
 * link. A call enters through kDispatchMap, whose lambdas unpack the VARIANT arguments, call the
 * CQuorvelCtrl member and pack its result. Link() is one state for the whole process, so a value
 * stored there is shared by the controls in it, while the m_ members belong to one control. The
 * level dialog works the other way: its slider moves arrive in SetVolumes, and levels reach its
 * meters through ShowLevel. The destructor ends a started link before it gives up Winsock.
 */
#include "control/quorvel_ctrl.h"

#include <cstring>

#include "control/quorvel_module.h"
#include "control/resources.h"
#include "diag/log.h"
#include "link/link_state.h"
#include "link/srtp_link.h"
#include "link/udp.h"
#include "platform/sockets.h"
#include "volume/volume_line.h"

namespace qv {

// {5B1E6A30-7C2D-4E8F-9A41-3D6C2B8E1F01} and its neighbours: fixed once for this control.
const GUID LIBID_QUORVELLib = {
    0x5B1E6A30, 0x7C2D, 0x4E8F, {0x9A, 0x41, 0x3D, 0x6C, 0x2B, 0x8E, 0x1F, 0x01}};
const GUID IID_DQuorvel = {
    0x5B1E6A31, 0x7C2D, 0x4E8F, {0x9A, 0x41, 0x3D, 0x6C, 0x2B, 0x8E, 0x1F, 0x01}};
const GUID IID_DQuorvelEvents = {
    0x5B1E6A32, 0x7C2D, 0x4E8F, {0x9A, 0x41, 0x3D, 0x6C, 0x2B, 0x8E, 0x1F, 0x01}};
const GUID CLSID_Quorvel = kQuorvelCtrlClsid;  // one definition, the hosts' too

namespace {
constexpr WORD kWinsockVersion = 0x0202;
// The major version sits in the high word and the minor in the low one: 0x00030000.
constexpr DWORD kControlVersion = MAKELONG(0, 3);  // 3.0
}  // namespace

CQuorvelCtrl::CQuorvelCtrl() : m_codecType(2), m_packTime(60), m_levelDialog(this) {
    LevelDialogTemplate();  // the dialog's template must be known before the window comes
    InitializeIIDs(&IID_DQuorvel, &IID_DQuorvelEvents);
    m_pMicLine = nullptr;
    m_pSpeakerLine = nullptr;
    m_started = 0;
    m_codecType = 2;
    m_packTime = 60;
    // The link outlives a single control, so constructing another control puts these three shared
    // values back to their defaults for the whole process.
    Link().codecType.store(2);
    Link().packTime.store(60);
    Link().playoutDelay.store(-1);
    WSADATA data{};
    const int rc = WSAStartup(kWinsockVersion, &data);
    if (rc != 0) {
        LogMessage("WSAStartup Failed(%s)!!!   %s(%d)", WsaErrorName(rc), __FILE__, __LINE__);
        WSACleanup();
    }
}

// A destructor is noexcept by default, so an exception that left it would end the process; the
// catch-all prevents that. A throw also skips the steps after it, which makes their order matter.
CQuorvelCtrl::~CQuorvelCtrl() {
    try {
        FreeVolumeLines();
        // Ends the link only if this control started it, and before WSACleanup, because a running
        // link still needs its socket.
        if (m_started == 1) EndAudio();
        // The gain control belongs to the process's one link: release it only while no
        // capture device of any control could still be feeding it.
        if (Link().waveInHandle.load() == nullptr) Link().agc.reset();
        WSACleanup();
        m_levelDialog.DestroyWindow();
        DestroyWindow();
    } catch (...) {
    }
}

void CQuorvelCtrl::SetCodecType(SHORT value) {
    m_codecType = value;
    Link().codecType.store(static_cast<std::uint16_t>(value));
    SetModifiedFlag(TRUE);
}

// Clamps at the low end only: -5 is stored as -1, while 40 stays 40. The member and the link get
// the same clamped value, so the getter reports what is in effect.
void CQuorvelCtrl::SetPlayoutDelay(SHORT value) {
    m_playoutDelay = value < -1 ? -1 : value;
    Link().playoutDelay.store(m_playoutDelay);
}

// Folds each nonzero value to 1. It is kept in the member alone, so controls in one process can
// differ here.
void CQuorvelCtrl::SetLatchPeer(SHORT value) {
    m_latchPeer = value != 0 ? 1 : 0;
}

void CQuorvelCtrl::SetPackTime(SHORT value) {
    m_packTime = value;
    Link().packTime.store(static_cast<std::uint16_t>(value));
    SetModifiedFlag(TRUE);
}

// Reads the link and not a member, so a mode set through another control shows here too.
SHORT CQuorvelCtrl::GetRtcpMode() const {
    return static_cast<SHORT>(Link().rtcpMode.load());
}

// A property put has no result to return, so a host learns of a refused value, such as 3, only
// from the log or by reading the property back.
void CQuorvelCtrl::SetRtcpMode(SHORT value) {
    if (value < 0 || value > 2) {
        LogMessage(
            "RtcpMode %d is not 0 (off), 1 (next port) or 2 (the RTP port): left at %d!   "
            "%s(%d)",
            value, Link().rtcpMode.load(), __FILE__, __LINE__);
        return;
    }
    Link().rtcpMode.store(value);
    SetModifiedFlag(TRUE);
}

BOOL CQuorvelCtrl::SetLocalAddress(const char* szIP, SHORT usPort) {
    Link().localAddress.store(ntohl(inet_addr(szIP)));
    Link().localPort.store(static_cast<std::uint16_t>(usPort));
    return TRUE;
}

BOOL CQuorvelCtrl::SetRemoteAddress(const char* szIP, SHORT usPort) {
    // Address and port must both be stored before ReconnectLinkSocket, which takes no arguments
    // and can find the new peer only in the link.
    Link().remoteAddress.store(ntohl(inet_addr(szIP)));
    Link().remotePort.store(static_cast<std::uint16_t>(usPort));
    // A running link hears the new peer from now on, and only it.
    ReconnectLinkSocket();
    return TRUE;
}

BOOL CQuorvelCtrl::BeginAudioTrans() {
    // Raises only the sending flag. It neither starts a link nor tests for one, so the TRUE does
    // not mean that audio is flowing.
    Link().transmitting.store(1);
    return TRUE;
}

BOOL CQuorvelCtrl::StopAudioTrans() {
    Link().transmitting.store(0);
    return TRUE;
}

BOOL CQuorvelCtrl::SetUserName(const char* szName) {
    // Names longer than 63 characters are cut to fit the 64-byte field.
    Link().userName.Set(szName ? szName : "");
    return TRUE;
}

BOOL CQuorvelCtrl::SetCryptoKeys(const char* sendKey, const char* receiveKey) {
    return StoreCryptoKeys(sendKey, receiveKey) ? TRUE : FALSE;
}

BOOL CQuorvelCtrl::SetLanguageVersion(SHORT nLanguageVersion) {
    if (nLanguageVersion != 1 && nLanguageVersion != 2) return FALSE;
    // The language is global and UpdateLabels takes no argument, so the store has to come first or
    // the labels would be drawn in the old language.
    LanguageVersion.store(nLanguageVersion);
    m_levelDialog.UpdateLabels();
    return TRUE;
}

// The dialog passes both positions at each move, and only the one that differs from the remembered
// value is written. With 40 and 60 remembered, a call with 40 and 70 sets the speaker alone.
BOOL CQuorvelCtrl::SetVolumes(std::int32_t micPosition, std::int32_t speakerPosition) {
    if (micPosition != m_micPosition) {
        SetMicVolume(static_cast<SHORT>(micPosition));
        // The position is remembered only when there is a line. Without one the old value stays,
        // so the same position is tried again at the next call.
        if (m_pMicLine) m_micPosition = micPosition;
    }
    if (speakerPosition != m_speakerPosition) {
        SetSpkVolume(static_cast<SHORT>(speakerPosition));
        if (m_pSpeakerLine) m_speakerPosition = speakerPosition;
    }
    return TRUE;
}

void CQuorvelCtrl::OnLevelDialogDestroyed() {
    DialogOpen.store(0);
}

// An id other than kLocalMeterId selects the remote meter; no id is rejected.
void CQuorvelCtrl::ShowLevel(int meterId, int percent) {
    CProgressCtrl& meter =
        meterId == kLocalMeterId ? m_levelDialog.m_localMeter : m_levelDialog.m_remoteMeter;
    // One atomic store in the window model: the user-interface thread is never waited for.
    meter.SetPos(percent);
}

void CQuorvelCtrl::AboutBox() {
    CDialog about(1);
    about.DoModal();
}

// The base class must succeed first, since the level dialog is created as a child of this window.
// Returning -1 makes the window's creation fail. OnLevelDialogDestroyed clears the flag that is
// set here.
int CQuorvelCtrl::OnCreate(CREATESTRUCTA* cs) {
    if (COleControl::OnCreate(cs) == -1) return -1;
    m_levelDialog.Create(kLevelDialogTemplate, this);
    DialogOpen.store(1);
    return 0;
}

void CQuorvelCtrl::DoPropExchange(CPropExchange* px) {
    // The version goes first, so that on loading it is known before the properties that follow it
    // are read.
    ExchangeVersion(px, kControlVersion, TRUE);
    COleControl::DoPropExchange(px);
    // CodecType and PackTime are deliberately not persisted.
}

void CQuorvelCtrl::OnResetState() {
    COleControl::OnResetState();
}

// --- dispatch map ---------------------------------------------------------------------------
namespace {
// The unchecked cast holds because this map is handed out only by CQuorvelCtrl::GetDispatchMap, so
// the object behind the pointer is a CQuorvelCtrl.
CQuorvelCtrl* Self(COleControl* c) {
    return static_cast<CQuorvelCtrl*>(c);
}
void SetBool(VARIANT* out, BOOL b) {
    *out = MakeBoolVariant(b != FALSE);
}
// Automation lets a null BSTR stand for an empty string, so the methods get a valid pointer either
// way. The type tag is not looked at: the argument must already have the VT_BSTR type that its
// entry declares.
const char* Text(const VARIANT& v) {
    return v.bstrVal ? v.bstrVal : "";
}

// A property fills the get and put slots and leaves the last one null; a method does the reverse.
// The parameter count must match the types listed, since the lambdas index the arguments without a
// check. kDQuorvelMembers in control/registration.cpp describes the same members to readers of the
// type information, so a changed name, identifier or type has to be changed in both tables.
const DispatchEntry kDispatchMap[] = {
    {"CodecType",
     dispidCodecType,
     DispatchEntry::Kind::Property,
     VT_I2,
     {},
     0,
     [](COleControl* c, VARIANT* out) { *out = MakeShortVariant(Self(c)->GetCodecType()); },
     [](COleControl* c, const VARIANT& in) { Self(c)->SetCodecType(in.iVal); },
     nullptr},
    {"PackTime",
     dispidPackTime,
     DispatchEntry::Kind::Property,
     VT_I2,
     {},
     0,
     [](COleControl* c, VARIANT* out) { *out = MakeShortVariant(Self(c)->GetPackTime()); },
     [](COleControl* c, const VARIANT& in) { Self(c)->SetPackTime(in.iVal); },
     nullptr},
    {"LatchPeer",
     dispidLatchPeer,
     DispatchEntry::Kind::Property,
     VT_I2,
     {},
     0,
     [](COleControl* c, VARIANT* out) { *out = MakeShortVariant(Self(c)->GetLatchPeer()); },
     [](COleControl* c, const VARIANT& in) { Self(c)->SetLatchPeer(in.iVal); },
     nullptr},
    {"SetLocalAddress",
     dispidSetLocalAddress,
     DispatchEntry::Kind::Method,
     VT_BOOL,
     {VT_BSTR, VT_I2},
     2,
     nullptr,
     nullptr,
     [](COleControl* c, const VARIANT* a, VARIANT* r) {
         SetBool(r, Self(c)->SetLocalAddress(Text(a[0]), a[1].iVal));
     }},
    {"SetRemoteAddress",
     dispidSetRemoteAddress,
     DispatchEntry::Kind::Method,
     VT_BOOL,
     {VT_BSTR, VT_I2},
     2,
     nullptr,
     nullptr,
     [](COleControl* c, const VARIANT* a, VARIANT* r) {
         SetBool(r, Self(c)->SetRemoteAddress(Text(a[0]), a[1].iVal));
     }},
    {"StartAudio",
     dispidStartAudio,
     DispatchEntry::Kind::Method,
     VT_BOOL,
     {},
     0,
     nullptr,
     nullptr,
     [](COleControl* c, const VARIANT*, VARIANT* r) { SetBool(r, Self(c)->StartAudio()); }},
    {"EndAudio",
     dispidEndAudio,
     DispatchEntry::Kind::Method,
     VT_BOOL,
     {},
     0,
     nullptr,
     nullptr,
     [](COleControl* c, const VARIANT*, VARIANT* r) { SetBool(r, Self(c)->EndAudio()); }},
    {"SetMicVolume",
     dispidSetMicVolume,
     DispatchEntry::Kind::Method,
     VT_BOOL,
     {VT_I2},
     1,
     nullptr,
     nullptr,
     [](COleControl* c, const VARIANT* a, VARIANT* r) {
         SetBool(r, Self(c)->SetMicVolume(a[0].iVal));
     }},
    {"SetSpkVolume",
     dispidSetSpkVolume,
     DispatchEntry::Kind::Method,
     VT_BOOL,
     {VT_I2},
     1,
     nullptr,
     nullptr,
     [](COleControl* c, const VARIANT* a, VARIANT* r) {
         SetBool(r, Self(c)->SetSpkVolume(a[0].iVal));
     }},
    {"SetLanguageVersion",
     dispidSetLanguageVersion,
     DispatchEntry::Kind::Method,
     VT_BOOL,
     {VT_I2},
     1,
     nullptr,
     nullptr,
     [](COleControl* c, const VARIANT* a, VARIANT* r) {
         SetBool(r, Self(c)->SetLanguageVersion(a[0].iVal));
     }},
    {"BeginAudioTrans",
     dispidBeginAudioTrans,
     DispatchEntry::Kind::Method,
     VT_BOOL,
     {},
     0,
     nullptr,
     nullptr,
     [](COleControl* c, const VARIANT*, VARIANT* r) { SetBool(r, Self(c)->BeginAudioTrans()); }},
    {"StopAudioTrans",
     dispidStopAudioTrans,
     DispatchEntry::Kind::Method,
     VT_BOOL,
     {},
     0,
     nullptr,
     nullptr,
     [](COleControl* c, const VARIANT*, VARIANT* r) { SetBool(r, Self(c)->StopAudioTrans()); }},
    {"SetUserName",
     dispidSetUserName,
     DispatchEntry::Kind::Method,
     VT_BOOL,
     {VT_BSTR},
     1,
     nullptr,
     nullptr,
     [](COleControl* c, const VARIANT* a, VARIANT* r) {
         SetBool(r, Self(c)->SetUserName(Text(a[0])));
     }},
    {"SetCryptoKeys",
     dispidSetCryptoKeys,
     DispatchEntry::Kind::Method,
     VT_BOOL,
     {VT_BSTR, VT_BSTR},
     2,
     nullptr,
     nullptr,
     [](COleControl* c, const VARIANT* a, VARIANT* r) {
         SetBool(r, Self(c)->SetCryptoKeys(Text(a[0]), Text(a[1])));
     }},
    {"RtcpMode",
     dispidRtcpMode,
     DispatchEntry::Kind::Property,
     VT_I2,
     {},
     0,
     [](COleControl* c, VARIANT* out) { *out = MakeShortVariant(Self(c)->GetRtcpMode()); },
     [](COleControl* c, const VARIANT& in) { Self(c)->SetRtcpMode(in.iVal); },
     nullptr},
    {"AboutBox",
     DISPID_ABOUTBOX,
     DispatchEntry::Kind::Method,
     VT_EMPTY,
     {},
     0,
     nullptr,
     nullptr,
     [](COleControl* c, const VARIANT*, VARIANT*) { Self(c)->AboutBox(); }},
    {"PlayoutDelay",
     dispidPlayoutDelay,
     DispatchEntry::Kind::Property,
     VT_I2,
     {},
     0,
     [](COleControl* c, VARIANT* out) { *out = MakeShortVariant(Self(c)->GetPlayoutDelay()); },
     [](COleControl* c, const VARIANT& in) { Self(c)->SetPlayoutDelay(in.iVal); },
     nullptr},
};
}  // namespace

UINT CQuorvelCtrl::GetUserTypeNameID() const {
    return IDS_QUORVEL;
}

const char* CQuorvelCtrl::LoadControlString(UINT id) const {
    return LoadModuleString(id);
}

// The count pointer must not be null here, whereas GetDispatchMap accepts null. The table is
// static, so the returned pointer stays valid after the call.
const OleVerbEntry* CQuorvelCtrl::GetVerbMap(int* count) const {
    static const OleVerbEntry kVerbs[] = {
        {AFX_IDS_VERB_PROPERTIES,
         [](COleControl* self, HWND parent) { return self->OnProperties(parent); }},
    };
    *count = static_cast<int>(sizeof kVerbs / sizeof kVerbs[0]);
    return kVerbs;
}

const DispatchEntry* CQuorvelCtrl::GetDispatchMap(int* count) const {
    if (count) *count = static_cast<int>(sizeof kDispatchMap / sizeof kDispatchMap[0]);
    return kDispatchMap;
}

}  // namespace qv

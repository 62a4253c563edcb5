// The control: CQuorvelCtrl, placed by a host and driven through its dispatch interface
// (its properties and methods plus AboutBox, docs/dispatch.md). Every method runs on the host's
// user-interface thread; no exception leaves a method. The running link's state is
// process-wide (link/link_state.h); the control holds its dialog, its mixer line objects and
// its timer fields.
#pragma once
#include <cstdint>
#include <memory>

#include "link/meter.h"
#include "platform/framework.h"
#include "quorvel/dispatch.h"
#include "volume/level_dlg.h"

namespace qv {

class CInputVolume;
class CWaveOutVolume;

// Identities of the control's type library, class and interfaces.
extern const GUID LIBID_QUORVELLib;
extern const GUID IID_DQuorvel;
extern const GUID IID_DQuorvelEvents;
extern const GUID CLSID_Quorvel;

// The control's miscellaneous status, registered and reported alike: set client site first,
// activate when visible, inside-out, can't link inside, recompose on resize.
constexpr DWORD kQuorvelOleMisc = 0x20191;

// Dispatch identifiers: dispidCodecType ... dispidSetUserName, dispidAboutBox.
using enum quorvel::Dispid;

// The link shows its levels on the control's meters, and the dialog hands its slider moves to
// the control: each through a small interface that its own folder defines.
class CQuorvelCtrl : public COleControl, public ILinkMeters, public ILevelDialogOwner {
public:
    CQuorvelCtrl();
    ~CQuorvelCtrl() override;

    // Framework overrides.
    void DoPropExchange(CPropExchange* px) override;
    void OnResetState() override;
    void OnDraw() override {}
    int OnCreate(CREATESTRUCTA* cs) override;
    const DispatchEntry* GetDispatchMap(int* count) const override;
    UINT GetUserTypeNameID() const override;
    DWORD GetOleMiscStatus() const override { return kQuorvelOleMisc; }
    const OleVerbEntry* GetVerbMap(int* count) const override;
    const char* LoadControlString(UINT id) const override;

    // Properties.
    SHORT GetCodecType() const { return m_codecType; }
    void SetCodecType(SHORT value);
    SHORT GetPackTime() const { return m_packTime; }
    void SetPackTime(SHORT value);
    // -1 adaptive (the default), 0 play on arrival, N > 0 a fixed target of N ms; values
    // below -1 mean -1. Takes effect at once, also in a running call.
    SHORT GetPlayoutDelay() const { return m_playoutDelay; }
    void SetPlayoutDelay(SHORT value);
    // 0 off, 1 on the next port, 2 on the link's port; acts at the next start.
    SHORT GetRtcpMode() const;
    void SetRtcpMode(SHORT value);
    // Symmetric RTP for a peer behind a NAT: 1 takes the port its first packets come from, 0
    // (the default) holds to the configured one. Acts at the next StartAudio.
    SHORT GetLatchPeer() const { return m_latchPeer; }
    void SetLatchPeer(SHORT value);

    // Dispatch methods.
    BOOL SetLocalAddress(const char* szIP, SHORT usPort);
    BOOL SetRemoteAddress(const char* szIP, SHORT usPort);
    BOOL StartAudio();
    BOOL EndAudio();
    BOOL SetMicVolume(SHORT usMicVol);
    BOOL SetSpkVolume(SHORT usSpkVol);
    BOOL SetLanguageVersion(SHORT nLanguageVersion);
    BOOL BeginAudioTrans();
    BOOL StopAudioTrans();
    BOOL SetUserName(const char* szName);
    // SRTP keys for the next start, each "SUITE inline:BASE64"; two empty strings: none.
    BOOL SetCryptoKeys(const char* sendKey, const char* receiveKey);
    void AboutBox();

    // Called by the dialog when a slider move ends, and when its window is gone.
    BOOL SetVolumes(std::int32_t micPosition, std::int32_t speakerPosition) override;
    void OnLevelDialogDestroyed() override;
    // Called by the link from the audio threads; waits for nothing.
    void ShowLevel(int meterId, int percent) override;

    // Link steps that belong to the control.
    void ResetLinkState();
    int OpenLinkSocket();
    int StartTimerAndDevices();
    int OpenPlayout();
    BOOL InitVolumeLines();
    void FreeVolumeLines();
    // A line's volume changed (any program's change, ours too): the slider follows.
    void OnLineVolumeChanged(bool microphone, std::uint32_t value);

    // Members, in declaration order.
    SHORT m_codecType;
    SHORT m_packTime;
    SHORT m_playoutDelay = -1;
    SHORT m_latchPeer = 0;
    CLevelDlg m_levelDialog;
    std::unique_ptr<CInputVolume> m_pMicLine;
    std::unique_ptr<CWaveOutVolume> m_pSpeakerLine;
    std::uint32_t m_timerResolution = 10;
    std::uint32_t m_timerId = 0;  // the receive wait's id: it runs where the periodic timer did
    std::uint32_t m_timerPeriod = 10;
    std::int32_t m_started = 0;
    // The lines' values before the start set them to 75 %, put back when they are released
    // (-1: nothing to put back). The desktop's volumes are the user's, not the call's.
    std::int64_t m_micVolumeBefore = -1;
    std::int64_t m_speakerVolumeBefore = -1;
    // The slider position each line was last set from or to (-1: none): a slider that has
    // not moved since does not write its line again, so a volume another program changed
    // stays as it was when the other slider moves.
    std::int32_t m_micPosition = -1;
    std::int32_t m_speakerPosition = -1;

private:
    // Undoes a start: the steps of EndAudio after the flag test. `periodSet` says whether the
    // timer resolution was obtained (a failed timeBeginPeriod has nothing to give back).
    void StopLink(bool periodSet);
    bool m_periodSet = false;
};

}  // namespace qv

// The level and volume dialog: the control's face, a child dialog on template 201 with two
// meters (remote 201, local 202), two sliders (speaker 203, microphone 204) and two labels.
//
// Threads: created, initialised and destroyed on the user-interface thread with the control's
// window. The meters are fed from the capture and timer threads through CProgressCtrl::SetPos,
// which never waits. The dialog knows its owner only through ILevelDialogOwner.
#pragma once
#include <atomic>
#include <cstdint>
#include <string>

#include "platform/framework.h"

namespace qv {

constexpr int kLevelDialogTemplate = 201;
constexpr int kIdRemoteMeter = 201;
constexpr int kIdLocalMeter = 202;
constexpr int kIdSpeakerSlider = 203;
constexpr int kIdMicSlider = 204;
constexpr int kIdLocalLabel = 207;
constexpr int kIdRemoteLabel = 208;

// Label language: 1 Chinese, 2 English.
extern std::atomic<std::int32_t> LanguageVersion;

// What the dialog needs of the one that holds it; called on the user-interface thread.
class ILevelDialogOwner {
public:
    // A slider move has ended: both positions, 0 to 100.
    virtual BOOL SetVolumes(std::int32_t micPosition, std::int32_t speakerPosition) = 0;
    // The dialog's window is gone: its meters take no more positions.
    virtual void OnLevelDialogDestroyed() = 0;

protected:
    ~ILevelDialogOwner() = default;
};

class CLevelDlg : public CDialog {
public:
    explicit CLevelDlg(ILevelDialogOwner* owner = nullptr)
        : CDialog(kLevelDialogTemplate, nullptr), m_owner(owner) {}

    void DoDataExchange(CDataExchange* dx) override;
    BOOL OnInitDialog() override;
    void OnHScroll(UINT code, UINT pos, CWnd* scrollBar) override;
    // Puts a slider where its line's volume now is (a change made elsewhere); no move of
    // the user's, so nothing is written back.
    void ShowVolume(bool microphone, int percent);
    void OnDestroy() override;
    void UpdateLabels();

    CStatic m_remoteLabel;
    CStatic m_localLabel;
    CSliderCtrl m_speakerSlider;
    CSliderCtrl m_micSlider;
    CProgressCtrl m_localMeter;
    CProgressCtrl m_remoteMeter;

private:
    ILevelDialogOwner* m_owner;
};

// The dialog template 201 (registered with the framework on first use).
const DialogTemplate& LevelDialogTemplate();

}  // namespace qv

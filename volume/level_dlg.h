// The level and volume dialog: the control's face, a child dialog on template 201 with two
// meters (remote 201, local 202), two sliders (speaker 203, microphone 204) and two labels.
//
// Threads: created, initialised and destroyed on the user-interface thread with the control's
// window. The meters are fed from the capture and timer threads through CProgressCtrl::SetPos,
// which never waits; those threads read DialogOpen first.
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

// 1 from the control's OnCreate until the dialog window is destroyed.
extern std::atomic<std::int32_t> DialogOpen;
// Label language: 1 Chinese, 2 English.
extern std::atomic<std::int32_t> LanguageVersion;

class CLevelDlg : public CDialog {
public:
    explicit CLevelDlg(CWnd* parent = nullptr) : CDialog(kLevelDialogTemplate, parent) {}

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
};

// The dialog template 201 (registered with the framework on first use).
const DialogTemplate& LevelDialogTemplate();


}  // namespace qv

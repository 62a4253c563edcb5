/*
 * Builds the level dialog's template in code and runs the dialog on it. Initialisation attaches
 * the member controls to their windows, gives both sliders a range and a starting position, and
 * sets the labels. After that, positions travel two ways: ShowVolume moves a slider from outside,
 * and the end of a user's move goes through OnHScroll to the owner. OnDestroy releases the
 * controls before it tells the owner.
 */
#include "volume/level_dlg.h"

#include "volume/dialog_text.h"

namespace qv {

// UpdateLabels reads this when it runs; storing a new value does not change labels already shown.
std::atomic<std::int32_t> LanguageVersion{2};

namespace {
constexpr DWORD kMeterStyle = 0x50000000;   // child, visible
constexpr DWORD kSliderStyle = 0x50010018;  // child, visible, tab stop, both, no ticks
constexpr DWORD kBitmapStyle = 0x5000000E;  // child, visible, bitmap
constexpr DWORD kLabelStyle = 0x50020000;   // child, visible, group, left

}  // namespace

const DialogTemplate& LevelDialogTemplate() {
    static const DialogTemplate t = [] {
        DialogTemplate d{
            kLevelDialogTemplate,
            0x50000440,
            0,
            0,
            0,
            113,
            54,
            "",
            "Times New Roman",
            8,
            0,
            false,
            1,
            {
                {kIdRemoteMeter, kProgressClass, "Progress1", kMeterStyle, 0, 39, 6, 70, 6},
                {kIdLocalMeter, kProgressClass, "Progress2", kMeterStyle, 0, 39, 18, 70, 6},
                {kIdSpeakerSlider, kTrackbarClass, "Slider1", kSliderStyle, 0, 36, 29, 73, 6},
                {kIdMicSlider, kTrackbarClass, "Slider2", kSliderStyle, 0, 35, 41, 74, 6},
                {-1, kStaticClass, "#205", kBitmapStyle, 0, 15, 27, 11, 9},
                {kIdRemoteLabel, kStaticClass, "Remote:", kLabelStyle, 0, 4, 5, 34, 8},
                {kIdLocalLabel, kStaticClass, "Local:", kLabelStyle, 0, 4, 16, 32, 8},
                {-1, kStaticClass, "#206", kBitmapStyle, WS_EX_TRANSPARENT, 15, 40, 11, 9},
            }};
        return d;
    }();
    // The framework is given the address of `t`, which as a static local stays valid after the
    // return. The comma expression makes the registration part of a static's initialiser, so it
    // runs once, after `t` is complete.
    static const bool registered = (RegisterDialogTemplate(&t), true);
    (void)registered;
    return t;
}

void CLevelDlg::DoDataExchange(CDataExchange* dx) {
    CDialog::DoDataExchange(dx);
    DDX_Control(dx, kIdRemoteLabel, m_remoteLabel);
    DDX_Control(dx, kIdLocalLabel, m_localLabel);
    DDX_Control(dx, kIdSpeakerSlider, m_speakerSlider);
    DDX_Control(dx, kIdMicSlider, m_micSlider);
    DDX_Control(dx, kIdLocalMeter, m_localMeter);
    DDX_Control(dx, kIdRemoteMeter, m_remoteMeter);
}

BOOL CLevelDlg::OnInitDialog() {
    // The base call comes first because the lines below need the sliders already attached through
    // DoDataExchange.
    CDialog::OnInitDialog();
    m_micSlider.SetRange(0, 100, FALSE);
    // The 1 asks for a redraw, which SetRange skipped with FALSE. 75 is only a display position:
    // the owner is not called here.
    SendMessageA(m_micSlider.GetSafeHwnd(), TBM_SETPOS, 1, 75);
    m_speakerSlider.SetRange(0, 100, FALSE);
    SendMessageA(m_speakerSlider.GetSafeHwnd(), TBM_SETPOS, 1, 75);
    UpdateLabels();
    return TRUE;
}

// With any value other than 1 or 2 the labels keep the text they have, at first the template's
// "Remote:" and "Local:".
void CLevelDlg::UpdateLabels() {
    const std::int32_t language = LanguageVersion.load();
    if (language == 1) {
        m_localLabel.SetWindowText(kLocalChinese);
        m_remoteLabel.SetWindowText(kRemoteChinese);
    } else if (language == 2) {
        m_localLabel.SetWindowText("Lcl Voice");
        m_remoteLabel.SetWindowText("Rmt Voice");
    }
}

void CLevelDlg::ShowVolume(bool microphone, int percent) {
    const HWND slider = (microphone ? m_micSlider : m_speakerSlider).GetSafeHwnd();
    // TBM_SETPOS sends no WM_HSCROLL, so OnHScroll does not run and the owner gets no echo. The
    // handle is null while no window is attached.
    if (slider) SendMessageA(slider, TBM_SETPOS, 1, percent);
}

void CLevelDlg::OnHScroll(UINT code, UINT pos, CWnd* scrollBar) {
    // Volumes follow the sliders only when a move ends, and both are applied together.
    if (code == TB_ENDTRACK) {
        // Both sliders are read whichever one moved, because SetVolumes takes the pair.
        const int mic = static_cast<int>(SendMessageA(m_micSlider.GetSafeHwnd(), TBM_GETPOS, 0, 0));
        const int spk =
            static_cast<int>(SendMessageA(m_speakerSlider.GetSafeHwnd(), TBM_GETPOS, 0, 0));
        if (m_owner) m_owner->SetVolumes(mic, spk);
    }
    CDialog::OnHScroll(code, pos, scrollBar);
}

void CLevelDlg::OnDestroy() {
    CDialog::OnDestroy();
    m_remoteLabel.Detach();
    m_localLabel.Detach();
    m_speakerSlider.Detach();
    m_micSlider.Detach();
    m_localMeter.Detach();
    m_remoteMeter.Detach();
    // The owner is told last, when no member control is attached to a window any more.
    if (m_owner) m_owner->OnLevelDialogDestroyed();
}

}  // namespace qv

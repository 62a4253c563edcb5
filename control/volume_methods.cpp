// The control's volume methods: the two mixer line objects it owns while a link runs.
#include <memory>
#include <new>

#include "control/quorvel_ctrl.h"
#include "diag/log.h"
#include "link/link_state.h"
#include "volume/volume_line.h"

namespace qv {

namespace {

constexpr std::uint32_t kMicrophoneSink = 1;
constexpr std::uint32_t kSpeakerSink = 2;

// The change sink of both lines: the control is found as the audio paths find it, through
// the link's window; `user` says which line.
void OnVolumeChange(std::uint32_t value, std::uint32_t user) {
    auto* control = static_cast<CQuorvelCtrl*>(GetPropA(Link().controlWindow.load(), "@"));
    if (control) control->OnLineVolumeChanged(user == kMicrophoneSink, value);
}

}  // namespace

BOOL CQuorvelCtrl::InitVolumeLines() {
    try {
        std::uint32_t index = 0xFFFFFFFF;
        if (!ForEachWaveInSource(&FindMicrophoneSource, reinterpret_cast<DWORD_PTR>(&index))) {
            LogMessage("FAILURE: Could not enumerate the input lines!  %s(%d)", __FILE__, __LINE__);
            return FALSE;
        }
        if (index == 0xFFFFFFFF) {
            LogMessage("Error: mic volume'ing is not available!  %s(%d)", __FILE__, __LINE__);
            return FALSE;
        }
        // The new object exists before the one it replaces is released.
        m_pMicLine.reset(new (std::nothrow) CInputVolume(index));
        if (!m_pMicLine || !m_pMicLine->HasVolumeControl()) {
            LogMessage("Error: mic volume adjustment is not available!  %s(%d)", __FILE__,
                       __LINE__);
            return FALSE;
        }
        m_pSpeakerLine.reset(new (std::nothrow) CWaveOutVolume());
        if (!m_pSpeakerLine || !m_pSpeakerLine->HasVolumeControl()) {
            LogMessage("Error: waveout volume'ing is not available!  %s(%d)", __FILE__, __LINE__);
            return FALSE;
        }
        // Three quarters, as the dialog's sliders start; what the lines held goes back when
        // they are released.
        m_micVolumeBefore = m_pMicLine->GetValue();
        m_speakerVolumeBefore = m_pSpeakerLine->GetValue();
        SetVolumeFraction(*m_pMicLine, 3, 4);
        SetVolumeFraction(*m_pSpeakerLine, 3, 4);
        m_micPosition = m_speakerPosition = 75;
        m_pMicLine->SetChangeSink(&OnVolumeChange, kMicrophoneSink);
        m_pSpeakerLine->SetChangeSink(&OnVolumeChange, kSpeakerSink);
        return TRUE;
    } catch (...) {
        return FALSE;
    }
}

void CQuorvelCtrl::FreeVolumeLines() {
    if (m_pMicLine && m_micVolumeBefore >= 0)
        m_pMicLine->SetValue(static_cast<std::uint32_t>(m_micVolumeBefore));
    if (m_pSpeakerLine && m_speakerVolumeBefore >= 0)
        m_pSpeakerLine->SetValue(static_cast<std::uint32_t>(m_speakerVolumeBefore));
    m_micVolumeBefore = m_speakerVolumeBefore = -1;
    m_micPosition = m_speakerPosition = -1;
    m_pMicLine.reset();
    m_pSpeakerLine.reset();
}

void CQuorvelCtrl::OnLineVolumeChanged(bool microphone, std::uint32_t value) {
    CVolumeLine* line =
        microphone ? static_cast<CVolumeLine*>(m_pMicLine.get()) : m_pSpeakerLine.get();
    if (!line || !line->HasVolumeControl()) return;
    const std::int32_t percent = VolumePercentOf(*line, value);
    (microphone ? m_micPosition : m_speakerPosition) = percent;
    m_levelDialog.ShowVolume(microphone, percent);
}

BOOL CQuorvelCtrl::SetMicVolume(SHORT usMicVol) {
    try {
        SetVolumePercent(m_pMicLine.get(), usMicVol);
    } catch (...) {
    }
    return TRUE;
}

BOOL CQuorvelCtrl::SetSpkVolume(SHORT usSpkVol) {
    try {
        SetVolumePercent(m_pSpeakerLine.get(), usSpkVol);
    } catch (...) {
    }
    return TRUE;
}

}  // namespace qv

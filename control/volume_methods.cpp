// The control's volume methods: the two mixer line objects it owns while a link runs.
#include <memory>
#include <new>

#include "control/quorvel_ctrl.h"
#include "diag/log.h"
#include "volume/volume_line.h"

namespace qv {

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
        // Three quarters, as the dialog's sliders start.
        SetVolumeFraction(*m_pMicLine, 3, 4);
        SetVolumeFraction(*m_pSpeakerLine, 3, 4);
        return TRUE;
    } catch (...) {
        return FALSE;
    }
}

void CQuorvelCtrl::FreeVolumeLines() {
    m_pMicLine.reset();
    m_pSpeakerLine.reset();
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

// Placeholder until the mixer volume lines land.
#include "control/quorvel_ctrl.h"
#include "volume/volume_line.h"

namespace qv {

BOOL CQuorvelCtrl::InitVolumeLines() { return TRUE; }
void CQuorvelCtrl::FreeVolumeLines() {
    m_pMicLine.reset();
    m_pSpeakerLine.reset();
}
BOOL CQuorvelCtrl::SetMicVolume(SHORT) { return TRUE; }
BOOL CQuorvelCtrl::SetSpkVolume(SHORT) { return TRUE; }

}  // namespace qv

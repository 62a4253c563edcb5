// Placeholder until the playout path lands.
#include "control/quorvel_ctrl.h"
#include "link/playout.h"

namespace qv {
int CQuorvelCtrl::OpenPlayout() { return 0; }
int ClosePlayout() { return 0; }
void PlayoutCallback(HWAVEOUT, UINT, DWORD_PTR, DWORD_PTR, DWORD_PTR) {}
void ReceivePoll() {}
}  // namespace qv

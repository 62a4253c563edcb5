/*
 * Passes the mixer calls on to the current platform's mixer with arguments and results unchanged,
 * and answers for itself only when the platform has none.
 */
#include "platform/mixer.h"

#include "platform/platform.h"

namespace qv {

namespace {
// Looked up afresh on every use and never cached, so a null here means the platform has no mixer
// at that moment.
IMixer* X() {
    return CurrentPlatform().mixer;
}
}  // namespace

// The result is a count with no room for an error code, so a missing mixer reads as zero devices.
UINT mixerGetNumDevs() {
    return X() ? X()->mixerGetNumDevs() : 0;
}
MMRESULT mixerGetID(HMIXEROBJ object, UINT* id, DWORD flags) {
    return X() ? X()->mixerGetID(object, id, flags) : MMSYSERR_NODRIVER;
}
MMRESULT mixerOpen(HMIXER* handle, UINT id, DWORD_PTR callback, DWORD_PTR instance, DWORD flags) {
    if (!X()) {
        // Clears the caller's handle so a failed open leaves no stale value in it; a null pointer
        // is tolerated on this path.
        if (handle) *handle = nullptr;
        return MMSYSERR_NODRIVER;
    }
    return X()->mixerOpen(handle, id, callback, instance, flags);
}
MMRESULT mixerGetLineInfoA(HMIXEROBJ object, MIXERLINEA* line, DWORD flags) {
    return X() ? X()->mixerGetLineInfoA(object, line, flags) : MMSYSERR_NODRIVER;
}
MMRESULT mixerGetLineControlsA(HMIXEROBJ object, MIXERLINECONTROLSA* controls, DWORD flags) {
    return X() ? X()->mixerGetLineControlsA(object, controls, flags) : MMSYSERR_NODRIVER;
}
MMRESULT mixerGetControlDetailsA(HMIXEROBJ object, MIXERCONTROLDETAILS* details, DWORD flags) {
    return X() ? X()->mixerGetControlDetailsA(object, details, flags) : MMSYSERR_NODRIVER;
}
MMRESULT mixerSetControlDetails(HMIXEROBJ object, MIXERCONTROLDETAILS* details, DWORD flags) {
    return X() ? X()->mixerSetControlDetails(object, details, flags) : MMSYSERR_NODRIVER;
}
MMRESULT mixerClose(HMIXER handle) {
    return X() ? X()->mixerClose(handle) : MMSYSERR_NODRIVER;
}

}  // namespace qv

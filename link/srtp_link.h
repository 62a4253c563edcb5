// The link's SRTP setting and its sessions' life: what SetCryptoKeys stores, what the start
// makes of it and what the stop wipes.
//
// All three run on the user-interface thread; StartSrtp before the start opens any device or
// timer, StopSrtp after the stop has closed them all, so the audio threads only ever see
// sessions that are whole (Link().srtpActive).
#pragma once

namespace qv {

// Two keys in the SDES inline form set them for the next start; two empty strings switch
// SRTP off. Anything else is refused with one line that quotes neither key, and leaves the
// link needing keys, so a host that ignores the refusal never starts a call in the clear.
bool StoreCryptoKeys(const char* sendKey, const char* receiveKey);
// Makes the run's sessions from the stored keys and wipes the stored copy. 0 when SRTP is
// off or the sessions are made; 1 after a line when keys are needed and none are there (each
// pair serves one start) or the sessions cannot be made.
int StartSrtp();
// Frees the sessions, wiping their keys. Keys stored during the run stay for the next start.
void StopSrtp();

}  // namespace qv

/*
 * Holds the SRTP key pair between the host's call and the start that spends it. StoreCryptoKeys
 * parses a pair into the shared LinkState and sets two flags: srtpRequired (a start may not go on
 * without keys) and keysPending (a whole pair is waiting). StartSrtp turns a waiting pair into
 * sessions and raises srtpActive last; StopSrtp undoes that but leaves both flags and the stored
 * keys alone.
 */
#include "link/srtp_link.h"

#include <cstring>

#include "diag/log.h"
#include "link/link_state.h"

namespace qv {

namespace {

bool Empty(const char* text) {
    return !text || !*text;
}

}  // namespace

bool StoreCryptoKeys(const char* sendKey, const char* receiveKey) {
    LinkState& link = Link();
    // The old pair goes before the new one is checked, so a refused call also loses keys stored
    // earlier.
    link.sendKey.Wipe();
    link.receiveKey.Wipe();
    link.keysPending = false;
    if (Empty(sendKey) && Empty(receiveKey)) {
        link.srtpRequired = false;
        return true;
    }
    // From here on a start needs good keys: a refusal must not leave a call in the clear.
    link.srtpRequired = true;
    const char* reason = nullptr;
    if (Empty(sendKey) || Empty(receiveKey)) {
        LogMessage("SetCryptoKeys refused: give both keys, or two empty strings for none!   %s(%d)",
                   __FILE__, __LINE__);
        return false;
    }
    if (!ParseSdesKey(sendKey, &link.sendKey, &reason)) {
        LogMessage("SetCryptoKeys refused the send key: %s!   %s(%d)", reason, __FILE__, __LINE__);
        return false;
    }
    if (!ParseSdesKey(receiveKey, &link.receiveKey, &reason)) {
        link.sendKey.Wipe();
        LogMessage("SetCryptoKeys refused the receive key: %s!   %s(%d)", reason, __FILE__,
                   __LINE__);
        return false;
    }
    link.keysPending = true;
    return true;
}

int StartSrtp() {
    LinkState& link = Link();
    // Cleared before Destroy, so the flag does not announce sessions that are being torn down.
    link.srtpActive.store(0);
    link.srtp.Destroy();
    link.protectLine = LineLimit{};
    if (!link.srtpRequired) return 0;
    if (!link.keysPending) {
        LogMessage(
            "SRTP needs keys for this start (a pair serves one call): call SetCryptoKeys "
            "again, or with two empty strings for none!   %s(%d)",
            __FILE__, __LINE__);
        return 1;
    }
    const char* error = nullptr;
    const bool made = link.srtp.Create(link.sendKey, link.receiveKey, link.ssrc.load(), &error);
    // Copied before the wipe, because the closing log line still names both suites.
    const SrtpSuite sendSuite = link.sendKey.suite, receiveSuite = link.receiveKey.suite;
    link.sendKey.Wipe();
    link.receiveKey.Wipe();
    // The pair is spent even when Create failed, so a retry needs SetCryptoKeys again.
    link.keysPending = false;
    if (!made) {
        LogMessage("SRTP could not start: %s!   %s(%d)", error, __FILE__, __LINE__);
        return 1;
    }
    link.srtpActive.store(1);
    LogMessage("SRTP on: sending %s, receiving %s   %s(%d)", SrtpSuiteName(sendSuite),
               SrtpSuiteName(receiveSuite), __FILE__, __LINE__);
    return 0;
}

void StopSrtp() {
    LinkState& link = Link();
    link.srtpActive.store(0);
    link.srtp.Destroy();
}

}  // namespace qv

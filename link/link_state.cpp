/*
 * Holds the single link record that the threads share, and the logic of its user name and
 * counters. The name travels as eight atomic words between two steps of a sequence count, which
 * the reader compares before and after its copy. Resetting clears each counter by itself, not all
 * at one moment.
 */
#include "link/link_state.h"

#include <cstring>

namespace qv {

LinkState& Link() {
    static LinkState state;
    return state;
}

void CUserName::Set(const char* name) {
    char bytes[kUserNameBytes] = {};
    if (name) {
        std::size_t n = std::strlen(name);
        // A 70-character name keeps its first 63; the zeroed last byte stays as terminator.
        if (n > kUserNameBytes - 1) n = kUserNameBytes - 1;
        std::memcpy(bytes, name, n);
    }
    // Odd while writing: a reader that sees an odd or changed count copies again. Sequential
    // consistency on the few words keeps the protocol simple and race-free.
    const std::uint32_t seq = m_sequence.load();
    // A plain load and store, not an atomic increment, so only one thread at a time may call Set.
    m_sequence.store(seq + 1);
    for (int i = 0; i < kWords; ++i) {
        std::uint64_t w;
        std::memcpy(&w, bytes + 8 * i, 8);
        m_words[i].store(w);
    }
    m_sequence.store(seq + 2);
}

void CUserName::Copy(char out[kUserNameBytes]) const {
    for (;;) {
        const std::uint32_t before = m_sequence.load();
        if (before & 1u) continue;
        std::uint64_t words[kWords];
        for (int i = 0; i < kWords; ++i) words[i] = m_words[i].load();
        // If a write moved the count from 4 to 6 meanwhile, the words may mix two names and are
        // discarded.
        if (m_sequence.load() == before) {
            std::memcpy(out, words, kUserNameBytes);
            return;
        }
    }
}

void LinkCounters::Reset() {
    for (auto* c :
         {&packetsSent,      &sendFailures,        &packetsReceived,   &packetsPlayed,
          &rejectedHeader,   &rejectedPayloadType, &rejectedEmpty,     &rejectedCodec,
          &rejectedSender,   &droppedNoBuffer,     &droppedOversize,   &payloadTypeMismatch,
          &droppedSurplusMs, &packetsLost,         &packetsReordered,  &jitterSamples,
          &srtpAuthFailures, &srtpReplays,         &srtpOtherFailures, &srtpSendFailures,
          &rtcpSent,         &rtcpReceived,        &rtcpRejected,      &peerReports,
          &playoutTargetMs,  &concealedMs,         &compressedMs,      &stretchedMs,
          &droppedLate,      &droppedDuplicate,    &streamsRestarted,  &srtcpShortTags})
        c->store(0, std::memory_order_relaxed);
    // A separate list because these are 32-bit atomics: a braced list needs one pointer type.
    for (auto* c : {&peerFractionLost, &peerJitterSamples, &roundTripUs, &peerBye})
        c->store(0, std::memory_order_relaxed);
    peerCumulativeLost.store(0, std::memory_order_relaxed);
    playoutDelayMs.store(0, std::memory_order_relaxed);
}

}  // namespace qv

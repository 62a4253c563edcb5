// What the peer's sequence numbers say about loss, for the link's statistics.
//
// Who calls it: the receive path on its own thread, once per accepted packet.
// Pure arithmetic: no allocation, no lock.
#pragma once
#include <cstdint>

namespace qv {

struct SequenceStep {
    enum Kind { kNext, kLate, kRestart } kind = kNext;
    std::uint32_t missing = 0;  // kNext: packets skipped before this one
};

// The step from the highest sequence number so far to `sequence`, `elapsedSamples` (8 a ms)
// after the previous packet. A gap counts as loss only while that time could have carried the
// missing packets (10 ms of audio each at least, a few more for packets that come in bursts);
// a larger jump is a new start, be it a sender that started over or datagrams forged with
// jumping numbers, and counts nothing.
SequenceStep FollowSequence(std::uint16_t highest, std::uint16_t sequence,
                            std::uint64_t elapsedSamples);

}  // namespace qv

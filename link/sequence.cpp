#include "link/sequence.h"

namespace qv {

namespace {
constexpr std::uint64_t kShortestPacketSamples = 80;  // 10 ms
constexpr std::uint64_t kBurstSlack = 4;              // lost next to a burst of late arrivals
constexpr int kMisorder = 100;  // as far back as a late packet is taken as late
}  // namespace

SequenceStep FollowSequence(std::uint16_t highest, std::uint16_t sequence,
                            std::uint64_t elapsedSamples) {
    const int delta = static_cast<std::int16_t>(static_cast<std::uint16_t>(sequence - highest));
    if (delta == 0) return {SequenceStep::kNext, 0};  // a duplicate
    if (delta < 0) return {delta < -kMisorder ? SequenceStep::kRestart : SequenceStep::kLate, 0};
    const std::uint64_t missing = static_cast<std::uint64_t>(delta) - 1;
    if (missing > elapsedSamples / kShortestPacketSamples + kBurstSlack)
        return {SequenceStep::kRestart, 0};
    return {SequenceStep::kNext, static_cast<std::uint32_t>(missing)};
}

}  // namespace qv

#include "link/playout_buffer.h"

#include <cstdlib>
#include <cstring>

#include "codecs/g729.h"
#include "codecs/time_scale.h"

namespace qv {

static_assert(kPlayoutStreams <= static_cast<std::uint32_t>(kG729TalkerDecoders),
              "a G.729 decoder for every talker");

namespace {

constexpr std::uint32_t kMs = 8;
// The delay is left alone within this of the target: time-scaling is for real excess, and
// each time speech is scaled, what follows moves against what came before.
constexpr std::int32_t kHysteresis = 10 * kMs;
// Where the delay drifts, silence takes it up to where it aims once it is this far off.
constexpr std::int32_t kSilenceRoom = 2 * kMs;
constexpr std::uint32_t kLongSilence = 100 * kMs;
// Long silence follows a target that fell once the delay is this much over it: a scaling there
// moves no words, and the delay is not left up to the hysteresis above the target.
constexpr std::int32_t kSilenceExcess = 5 * kMs;
// Scaling speech moves what follows against what came before, which a listener hears as a
// hitch: pauses take up a small excess; speech is scaled only past this one.
constexpr std::int32_t kSpeechExcess = 15 * kMs;
// More than this short of what the jitter needs, the margin over what the device needs is
// thin: made up at once, in speech too.
constexpr std::int32_t kShortfall = 3 * kMs;
// Speech waits this long for a pause to take up a difference, unless it is larger than this.
constexpr std::uint64_t kPauseWait = 1500 * kMs;
// A delay a little short waits longer for a pause: it costs only the start of the few packets
// later than it, a scaling costs the words it falls in.
constexpr std::uint64_t kShortWait = 3000 * kMs;
// Long pauses come every few seconds of speech: a drift is allowed for over this long, within
// a bound that keeps the delay within 20 ms of the target, and ignored below the least.
constexpr std::uint64_t kPauseGap = 4000 * kMs;
constexpr std::int32_t kDriftLeast = 6 * kMs;
constexpr std::int64_t kMaxDriftAim = 15 * kMs;
constexpr std::int32_t kBacklogSpeech = 120 * kMs;
constexpr std::uint32_t kLateInRow = 3;  // packets late in a row: the delay is short
constexpr std::int32_t kBacklog = 40 * kMs;
// Beyond the packet time, the target keeps what the device must still hold when a packet is
// waited for, and a little slack for the receive side's own wake-ups. A packet that comes
// after the device's low mark is written as it arrives, so the mark itself is not needed.
constexpr std::uint32_t kMargin = kDeviceWaitSamples + kShortfall + 2 * kMs;
constexpr std::uint32_t kSmallBlock = 10 * kMs;  // concealment, silence: 10 ms at a time
// Starved, concealment goes in shorter blocks: each is decided a little ahead, and the packet
// after the loss, once it comes, bridges the rest of the gap from its side.
constexpr std::uint32_t kStarvedBlock = 5 * kMs;
constexpr std::uint32_t kDecodeBlock = 120 * kMs;  // speech is decoded and scaled in these
constexpr std::uint32_t kIdle = 2000 * kMs;        // a talker silent this long gives up its place
constexpr std::uint32_t kBucket = 500 * kMs;       // earliest arrival: 4 buckets of 500 ms
constexpr std::uint64_t kJitterWindow = 4000 * kMs;
constexpr std::uint32_t kJitterMinPackets = 128;
// The target waits for all but about this many packets a second (in thousandths); the rare
// one beyond it is concealed in its place, which a listener minds less than the delay it would
// take to wait for all of them. Counted a second, not a share of packets: each costs what its
// start lost, about the same whatever the packet time.
constexpr std::uint32_t kLateMilliPerSecond = 2000;
constexpr std::uint32_t kLateShareLeast = 10, kLateShareMost = 100;  // per mille
// The few later ones (a packet a reordering holds back, a hitch of the sender) are waited for
// as far as this much room covers them: beyond it they cost more delay than they are worth.
constexpr std::uint32_t kLateQuantile = 99;  // percent
constexpr std::uint32_t kLateRoom = 40 * kMs;
constexpr std::uint32_t kJitterBinSamples = 2 * kMs;
// The target falls by at most 20 ms a second: one sample per 50 of time. Slow enough that the
// delay can follow it down in pauses.
constexpr std::uint64_t kFallDivisor = 50;
// A packet that ends a silence of the network this long and comes this late is a stall.
constexpr std::uint64_t kStallSilence = 100 * kMs;
constexpr std::uint32_t kStallLateness = 80 * kMs;
// While packets are being lost, the target holds the packet after a loss this much earlier
// (at most a packet time), so that speech starting inside the lost one is bridged backwards
// from it rather than left silent. Packets that come late or out of order do not count: the
// jitter's own room covers them.
constexpr std::uint32_t kLossRoom = 20 * kMs;
constexpr std::uint64_t kLossMemory = 30000 * kMs;
// A missing packet counts as lost once this many later ones came and it did not, and 200 ms of
// them. The room is kept once two losses came within kLossMemory of each other (one in a call
// is no lossy network), until kLossMemory after the last: long enough not to come and go with
// the gaps between losses, each time moving speech by scaling it.
constexpr std::uint32_t kLossConfirmPackets = 4;
constexpr std::uint32_t kLossConfirmSamples = 200 * kMs;  // and at least this long after it
constexpr std::uint32_t kMaxSpan = 1000 * kMs;  // held audio beyond this is the buffer full
constexpr int kSequenceJump = 3000;
constexpr std::int32_t kTimestampBack = -2000 * static_cast<std::int32_t>(kMs);

std::uint32_t MeanAbs(const std::int16_t* x, std::uint32_t n) {
    if (n == 0) return 0;
    std::uint64_t sum = 0;
    for (std::uint32_t i = 0; i < n; ++i) sum += static_cast<std::uint32_t>(std::abs(x[i]));
    return static_cast<std::uint32_t>(sum / n);
}

bool IsG729(const CodecInfo* codec) {
    return codec && codec->payloadType == 18;
}
bool IsAdpcm(const CodecInfo* codec) {
    return codec && codec->payloadType == 2;
}
// Stateless: a packet can be decoded ahead of its turn.
bool IsG711(const CodecInfo* codec) {
    return codec && (codec->payloadType == 0 || codec->payloadType == 8);
}
// What is decoded of the speech after a loss to bridge the gap into it.
constexpr std::uint32_t kNextSamples = 240;

}  // namespace

PlayoutConfig PlayoutConfigFor(std::int32_t ms) {
    PlayoutConfig c;
    if (ms == 0) {
        c.mode = PlayoutMode::Arrival;
    } else if (ms > 0) {
        c.mode = PlayoutMode::Fixed;
        c.fixedTargetSamples = static_cast<std::uint32_t>(ms) * kMs;
    }
    return c;
}

const char* PlayoutEventName(PlayoutEventKind kind) {
    static const char* const kNames[kPlayoutEventKinds] = {
        "arrive", "late",    "duplicate", "discard",  "restart",
        "speech", "conceal", "silence",   "compress", "stretch"};
    return kind < kPlayoutEventKinds ? kNames[kind] : "?";
}

// --- one talker ---------------------------------------------------------------------------

void CPlayoutStream::Reset() {
    // Field by field: the slots' payloads need no clearing.
    m_state = State::Free;
    m_ssrc = 0;
    m_probation = 0;
    m_extInit = false;
    m_lastSeq = 0;
    m_lastTs = 0;
    m_lastExt = 0;
    m_lastArrival = 0;
    m_packetSamples = 0;
    m_badSeqValid = false;
    m_badSeq = 0;
    m_count = 0;
    std::memset(m_seenValid, 0, sizeof m_seenValid);
    m_started = false;
    m_holding = false;
    m_playTs = 0;
    m_headFrame = 0;
    m_playedSeq = 0;
    m_decoderGap = false;
    m_erasureCredit = 0;
    m_erased = 0;
    m_lastDelay = 0;
    m_codec = nullptr;
    m_adpcm = AdpcmState{};
    m_concealer.Reset();
    m_blockPos = m_blockLen = 0;
    m_haveTransit = false;
    m_base = 0;
    m_trendNext = m_trendCount = 0;
    m_measuredAt = 0;
    m_measuredTs = 0;
    std::memset(m_jitterBins, 0, sizeof m_jitterBins);
    m_ringFirst = m_ringCount = 0;
    m_target = 0;
    m_targetAt = 0;
    m_fallCredit = 0;
    m_stall = 0;
    m_stallAt = 0;
    m_need = 0;
    m_starvedAt = 0;
    m_offTargetSince = 0;
    m_enoughSince = 0;
    m_lateInRow = 0;
    m_heardEnd = INT64_MIN;
    m_silentRun = m_quietRun = 0;
    m_lossAt = m_lossBeforeAt = 0;
    m_seqMask = 0xFFFFFFFFu;
    m_maskValid = false;
}

void CPlayoutStream::Begin(std::uint32_t ssrc, std::uint64_t now) {
    Reset();
    m_state = State::Probation;
    m_ssrc = ssrc;
    m_lastArrival = now;
}

std::int64_t CPlayoutStream::Extend(std::uint32_t ts) {
    if (!m_extInit) {
        m_extInit = true;
        m_lastTs = ts;
        m_lastExt = ts;
        return m_lastExt;
    }
    const std::int64_t ext = m_lastExt + static_cast<std::int32_t>(ts - m_lastTs);
    if (ext > m_lastExt) {
        m_lastExt = ext;
        m_lastTs = ts;
    }
    return ext;
}

void CPlayoutStream::Measure(std::int64_t ts, std::uint32_t samples, std::uint64_t arrival,
                             const PlayoutConfig& config) {
    // Transit of the packet's end: when its last sample could be played at the earliest.
    const std::int64_t transit = static_cast<std::int64_t>(arrival) - (ts + samples);
    if (!m_haveTransit) {
        m_haveTransit = true;
        for (std::int64_t& b : m_bucketMin) b = transit;
        m_bucketStart = arrival;
    } else if (arrival - m_bucketStart >= kBucket) {
        // The window's earliest transit, kept a while: its trend is the sender's clock drift.
        m_trendBase[m_trendNext] = m_base;
        m_trendAt[m_trendNext] = arrival;
        m_trendNext = (m_trendNext + 1) % kTrendSlots;
        if (m_trendCount < kTrendSlots) ++m_trendCount;
        std::uint64_t steps = (arrival - m_bucketStart) / kBucket;
        m_bucketStart += steps * kBucket;
        if (steps > kMinBuckets) steps = kMinBuckets;
        for (std::uint32_t i = 0; i + steps < kMinBuckets; ++i)
            m_bucketMin[i] = m_bucketMin[i + steps];
        for (std::uint32_t i = kMinBuckets - static_cast<std::uint32_t>(steps); i < kMinBuckets;
             ++i)
            m_bucketMin[i] = transit;
    } else if (transit < m_bucketMin[kMinBuckets - 1]) {
        m_bucketMin[kMinBuckets - 1] = transit;
    }
    m_base = m_bucketMin[0];
    for (std::int64_t b : m_bucketMin)
        if (b < m_base) m_base = b;

    // The jitter: how much later than the earliest this packet came, over the last seconds.
    // Packets that come on the heels of another (sooner than half their length) are a burst
    // after a stall: the first of them, the latest, stands for all, so that a rare stall does
    // not hold the target up for seconds.
    // A packet that overtook others is no burst: its lateness is what a reordering needs.
    const bool burst = m_ringCount > 0 && arrival - m_measuredAt < samples / 2 && ts > m_measuredTs;
    // A stall: the network was silent well beyond a packet time and this, the first packet it
    // held, comes far later than its time. Stalls recur (a radio scanning, a link retraining),
    // so the worst one is remembered and the target keeps room for it.
    const std::int64_t late = transit - m_base;
    if (m_ringCount > 0 && ts > m_measuredTs && arrival - m_measuredAt >= kStallSilence + samples &&
        late >= static_cast<std::int64_t>(kStallLateness)) {
        const auto lateness = static_cast<std::uint32_t>(
            late < static_cast<std::int64_t>(kMaxTargetSamples) ? late : kMaxTargetSamples);
        if (arrival - m_stallAt > kStallMemorySamples || lateness > m_stall) m_stall = lateness;
        m_stallAt = arrival;
    }
    m_measuredAt = arrival;
    if (ts > m_measuredTs) m_measuredTs = ts;
    m_packetSamples = samples;
    if (burst) return;
    // The window: the last 4 s, and never fewer than kJitterMinPackets (long packets come few
    // a second, and a quantile of a handful would follow every stall).
    while (m_ringCount > 0 &&
           (m_ringCount == kJitterRing ||
            (m_ringCount > kJitterMinPackets && arrival - m_ringAt[m_ringFirst] > kJitterWindow))) {
        --m_jitterBins[m_ringBin[m_ringFirst]];
        m_ringFirst = (m_ringFirst + 1) % kJitterRing;
        --m_ringCount;
    }
    std::uint64_t bin = static_cast<std::uint64_t>(transit - m_base) / kJitterBinSamples;
    if (bin >= kJitterBins) bin = kJitterBins - 1;
    const std::uint32_t at = (m_ringFirst + m_ringCount) % kJitterRing;
    m_ringBin[at] = static_cast<std::uint8_t>(bin);
    m_ringAt[at] = arrival;
    ++m_ringCount;
    ++m_jitterBins[bin];
    FollowTarget(arrival, config);
}

void CPlayoutStream::FollowTarget(std::uint64_t now, const PlayoutConfig& config) {
    const std::uint32_t floor = m_packetSamples + kMargin;
    if (config.mode == PlayoutMode::Fixed) {
        // A fixed target below what the packets need would only starve: it is held to that.
        m_target = config.fixedTargetSamples > floor ? config.fixedTargetSamples : floor;
        m_need = m_target;
        return;
    }
    // The jitter's quantiles over the window: most packets are waited for, and the few later
    // ones too as far as a little more room covers them.
    std::uint32_t lateShare = kLateMilliPerSecond * (m_packetSamples / kMs) / 1000;
    if (lateShare < kLateShareLeast) lateShare = kLateShareLeast;
    if (lateShare > kLateShareMost) lateShare = kLateShareMost;
    const std::uint32_t need = (m_ringCount * (1000 - lateShare) + 999) / 1000;
    const std::uint32_t needFew = (m_ringCount * kLateQuantile + 99) / 100;
    std::uint32_t seen = 0, bin = 0, most = kJitterBins;
    for (; bin < kJitterBins; ++bin) {
        seen += m_jitterBins[bin];
        if (seen >= need && most == kJitterBins) most = bin;
        if (seen >= needFew) break;
    }
    std::uint32_t cover = (bin + 1) * kJitterBinSamples;
    if (cover > kLateRoom) cover = kLateRoom;
    if ((most + 1) * kJitterBinSamples > cover) cover = (most + 1) * kJitterBinSamples;
    std::uint32_t want = floor + cover;
    m_need = want < kMaxTargetSamples ? want : kMaxTargetSamples;
    // A stall remembered is covered but for one packet time: one as bad as the worst costs that
    // packet, made up in its place, instead of the whole call a packet time more delay.
    if (m_stall > 0 && now - m_stallAt > kStallMemorySamples) m_stall = 0;
    if (kMargin + m_stall + kJitterBinSamples > want) want = kMargin + m_stall + kJitterBinSamples;
    if (m_lossBeforeAt != 0 && m_lossAt - m_lossBeforeAt < kLossMemory &&
        now - m_lossAt < kLossMemory)
        want += m_packetSamples < kLossRoom ? m_packetSamples : kLossRoom;
    if (want > kMaxTargetSamples) want = kMaxTargetSamples;
    // Quick to rise, slow to fall.
    if (m_targetAt != 0 && now > m_targetAt) m_fallCredit += now - m_targetAt;
    m_targetAt = now;
    if (want >= m_target) {
        m_target = want;
        m_fallCredit = 0;
        return;
    }
    const std::uint64_t fall = m_fallCredit / kFallDivisor;
    m_fallCredit %= kFallDivisor;
    m_target = m_target - want > fall ? m_target - static_cast<std::uint32_t>(fall) : want;
}

void CPlayoutStream::NoteSequence(std::uint16_t seq, std::uint64_t arrival) {
    if (!m_maskValid) {
        m_maskValid = true;
        m_maskSeq = seq;
        return;
    }
    const int ahead = static_cast<std::int16_t>(seq - m_maskSeq);
    if (ahead <= 0) {
        // Reordered or late, not lost: the target has its own room for those.
        if (-ahead < 32) m_seqMask |= 1u << -ahead;
        return;
    }
    // The packets that now fall `confirm` behind the newest and never came are lost.
    std::uint32_t lost = 0;
    if (ahead >= 32) {
        lost = ahead <= static_cast<int>(kSeenSlots) ? 1 : 0;
        m_seqMask = 0xFFFFFFFFu;
    } else {
        const std::uint64_t mask = (static_cast<std::uint64_t>(m_seqMask) << ahead) | 1;
        // Jitter can put a short packet behind a few later ones: the wait is in time too.
        std::uint32_t confirm = m_packetSamples > 0 ? kLossConfirmSamples / m_packetSamples : 0;
        if (confirm < kLossConfirmPackets) confirm = kLossConfirmPackets;
        if (confirm > 31) confirm = 31;
        const std::uint64_t crossed = ((1ull << ahead) - 1) << confirm;
        lost = (~mask & crossed) != 0 ? 1 : 0;
        m_seqMask = static_cast<std::uint32_t>(mask);
    }
    m_maskSeq = seq;
    if (lost == 0) return;
    m_lossBeforeAt = m_lossAt;
    m_lossAt = arrival ? arrival : 1;
}

void CPlayoutStream::RemoveHead() {
    std::memmove(m_order, m_order + 1, m_count - 1);
    --m_count;
    m_headFrame = 0;
}

bool CPlayoutStream::HeadMissing() const {
    if (m_count == 0) return true;
    const Slot& head = m_slots[m_order[0]];
    return head.ts + static_cast<std::int64_t>(m_headFrame) * head.codec->frameSamples >
           m_playTs + static_cast<std::int64_t>(m_erasureCredit);
}

bool CPlayoutStream::Waiting(const PlayoutConfig& config) const {
    return config.mode != PlayoutMode::Arrival && m_state == State::Playing && m_started &&
           !m_holding && m_blockPos >= m_blockLen && HeadMissing();
}

bool CPlayoutStream::Wants(const PlayoutConfig& config) const {
    if (m_state != State::Playing) return false;
    if (m_count > 0 || m_blockPos < m_blockLen) return true;
    if (config.mode == PlayoutMode::Arrival) return false;
    // Holding for the target, or starved while the concealment has not faded yet.
    return m_started && (m_holding || m_erased < kConcealFadeSamples);
}

std::int32_t CPlayoutStream::Delay(std::uint64_t heardAt) const {
    if (!m_haveTransit) return 0;
    // Concealment made while starved stands in for audio from the play point on: counted as
    // played, or the next packet would seem late by as much and be compressed for it.
    return static_cast<std::int32_t>(static_cast<std::int64_t>(heardAt) - m_playTs -
                                     m_erasureCredit - m_base);
}

std::int32_t CPlayoutStream::DriftOver(std::uint64_t ahead) const {
    // Over at least 4 s: the earliest transit moves by a jitter's chance from one window to the
    // next, a drift keeps moving it the same way.
    if (m_trendCount < kTrendSlots / 2 + 1) return 0;
    const std::uint32_t newest = (m_trendNext + kTrendSlots - 1) % kTrendSlots;
    const std::uint32_t oldest = (m_trendNext + kTrendSlots - m_trendCount) % kTrendSlots;
    const std::int64_t span = static_cast<std::int64_t>(m_trendAt[newest] - m_trendAt[oldest]);
    if (span <= 0) return 0;
    const std::int64_t moved = m_trendBase[newest] - m_trendBase[oldest];
    // Both halves of the span move alike; a path that got slower or faster once moves one.
    const std::uint32_t middle = (oldest + m_trendCount / 2) % kTrendSlots;
    const std::int64_t first = m_trendBase[middle] - m_trendBase[oldest];
    const std::int64_t second = moved - first;
    const std::int64_t sign = moved < 0 ? -1 : 1;
    if (sign * first * 4 < sign * moved || sign * second * 4 < sign * moved) return 0;
    std::int64_t over = moved * static_cast<std::int64_t>(ahead) / span;
    if (over > kMaxDriftAim) over = kMaxDriftAim;
    if (over < -kMaxDriftAim) over = -kMaxDriftAim;
    return static_cast<std::int32_t>(over);
}

void CPlayoutStream::Event(PlayoutTraceFn trace, void* user, std::uint64_t at,
                           PlayoutEventKind kind, std::uint16_t seq, std::int64_t ts,
                           std::uint32_t samples, std::int32_t delay) const {
    if (!trace) return;
    PlayoutEvent e{at, kind, m_ssrc, seq, static_cast<std::uint32_t>(ts), samples, delay, m_target};
    trace(user, e);
}

void CPlayoutStream::ConcealBlock(std::uint32_t n, PlayoutStats& stats, std::uint32_t remaining) {
    m_blockPos = 0;
    m_blockLen = n;
    std::uint32_t live = m_erased < kConcealFadeSamples ? kConcealFadeSamples - m_erased : 0;
    if (live > n) live = n;
    if (IsG729(m_codec) && live > 0) {
        // The codec's own concealment, frame by frame; n is a frame here.
        static const std::uint8_t kNoFrame[kG729FrameBytes] = {};
        std::int16_t frame[kG729FrameSamples];
        G729DecodeTalkerFrame(m_index, kNoFrame, frame, 1);
        std::memcpy(m_block, frame, n * sizeof *m_block);
        m_concealer.Played(m_block, n);
    } else if (m_codec && live > 0 && remaining > 0 && IsG711(m_slots[m_order[0]].codec)) {
        // The speech after the loss is here (the head packet): the gap is bridged into it.
        const Slot& head = m_slots[m_order[0]];
        std::int16_t next[kNextSamples];
        std::uint32_t nextLen = head.samples - m_headFrame;
        if (nextLen > kNextSamples) nextLen = kNextSamples;
        head.codec->decode(head.payload + m_headFrame * head.codec->frameBytes, nextLen, next,
                           nullptr);
        m_concealer.ConcealInto(m_block, n, remaining, next, nextLen);
    } else if (m_codec && live > 0) {
        m_concealer.Conceal(m_block, n);
    } else {
        std::memset(m_block, 0, n * sizeof *m_block);
        live = 0;
    }
    if (live < n) std::memset(m_block + live, 0, (n - live) * sizeof *m_block);
    m_erased += n;
    stats.concealedSamples += live;
}

bool CPlayoutStream::NextBlock(std::uint64_t heardAt, bool mayWait, const PlayoutConfig& config,
                               PlayoutStats& stats, PlayoutTraceFn trace, void* user) {
    alignas(16) std::int16_t decoded[kDecodeBlock];
    m_blockPos = m_blockLen = 0;
    const bool arrival = config.mode == PlayoutMode::Arrival;

    if (arrival) {
        if (m_count == 0) return false;
    } else {
        if (!m_started) {
            if (m_count == 0) return false;
            m_started = true;
            m_holding = true;
            m_playTs = m_slots[m_order[0]].ts;
            m_heardEnd = INT64_MIN;
            m_headFrame = 0;
        }
        // What the play point has passed while it waited is late now.
        while (m_count > 0) {
            const Slot& head = m_slots[m_order[0]];
            if (head.ts + head.samples > m_playTs) break;
            ++stats.droppedLate;
            Event(trace, user, heardAt, kEventLate, head.seq, head.ts, head.samples, m_lastDelay);
            RemoveHead();
        }
        m_lastDelay = Delay(heardAt);
        if (m_holding) {
            const std::int32_t shortBy = static_cast<std::int32_t>(m_target) - m_lastDelay;
            if (shortBy > 0) {
                std::uint32_t n = static_cast<std::uint32_t>(shortBy);
                if (n > kSmallBlock) n = kSmallBlock;
                std::memset(m_block, 0, n * sizeof *m_block);
                m_blockLen = n;
                Event(trace, user, heardAt, kEventSilence, 0, m_playTs, n, m_lastDelay);
                return true;
            }
            m_holding = false;
        }
        // A packet a little late, or one that a reordering holds back, is waited for while the
        // device still has something to play.
        if (HeadMissing() && mayWait) return false;
        if (m_count == 0) {
            const std::uint32_t n = IsG729(m_codec) ? kG729FrameSamples : kStarvedBlock;
            // Starved: made up without moving the play point, so a late packet still plays.
            const bool live = m_erased < kConcealFadeSamples && m_codec;
            ConcealBlock(n, stats);
            if (m_erasureCredit == 0) m_starvedAt = heardAt;
            m_erasureCredit += n;
            Event(trace, user, heardAt, live ? kEventConceal : kEventSilence, 0, m_playTs, n,
                  m_lastDelay);
            return true;
        }
    }

    Slot& head = m_slots[m_order[0]];
    const std::uint32_t fs = head.codec->frameSamples;
    const std::uint32_t frames = head.samples / fs;
    // Played as it comes, a packet that does not follow on from the last still tells the
    // decoder that it lost the sender's state.
    if (arrival && m_headFrame == 0 && m_codec &&
        static_cast<std::int16_t>(head.seq - m_playedSeq) > 1)
        m_decoderGap = true;
    if (!arrival) {
        std::int64_t start = head.ts + static_cast<std::int64_t>(m_headFrame) * fs;
        if (m_erasureCredit > 0 && start <= m_playTs &&
            heardAt - m_starvedAt <= m_packetSamples + kMs) {
            // Late by no more than a packet while its start was being made up: the rest of it
            // plays in its place. Played whole it would put off all that follows, and the delay
            // would have to be won back by scaling speech. Later than that (a stall the target
            // did not cover) it plays whole, so that a long stall costs no speech.
            m_playTs += m_erasureCredit;
            m_erasureCredit = 0;
            ++m_lateInRow;
        } else if (m_erasureCredit > 0 && start <= m_playTs) {
            // After a stall: the backlog it leaves waits for a pause from now, as any excess.
            m_offTargetSince = heardAt;
        }
        if (start < m_playTs) {
            // Overlaps what was played already: its frames from the play point on are used.
            const std::uint32_t skip = static_cast<std::uint32_t>((m_playTs - start + fs - 1) / fs);
            m_headFrame += skip;
            m_decoderGap = true;
            if (m_headFrame >= frames) {
                // Its whole slot was made up: it came too late to be heard.
                if (skip == frames) {
                    ++stats.droppedLate;
                    Event(trace, user, heardAt, kEventLate, head.seq, head.ts, head.samples,
                          m_lastDelay);
                }
                RemoveHead();
                return NextBlock(heardAt, mayWait, config, stats, trace, user);
            }
            // The rest of it is heard: it counts as played.
            if (m_headFrame == skip) ++stats.packetsPlayed;
            start = head.ts + static_cast<std::int64_t>(m_headFrame) * fs;
            m_playTs = start;
        }
        if (start > m_playTs) {
            std::int64_t gap = start - m_playTs;
            const std::int64_t credit = gap < m_erasureCredit ? gap : m_erasureCredit;
            if (credit > 0) {
                // What was made up while starved stands for the packets that never came.
                m_playTs += credit;
                m_erasureCredit -= static_cast<std::uint32_t>(credit);
                gap -= credit;
                m_decoderGap = true;
            }
            if (gap > 0) {
                if (!m_codec || m_erased >= kConcealFadeSamples) {
                    // The talker paused: the next words start on target, not at once.
                    m_heardEnd = m_playTs;
                    m_playTs = start;
                    m_decoderGap = true;
                    m_holding = true;
                    m_erasureCredit = 0;
                    return NextBlock(heardAt, mayWait, config, stats, trace, user);
                }
                // A loss: concealed in its place.
                std::uint32_t n = IsG729(m_codec) ? kG729FrameSamples : kSmallBlock;
                if (!IsG729(m_codec) && gap < n) n = static_cast<std::uint32_t>(gap);
                ConcealBlock(n, stats, static_cast<std::uint32_t>(gap));
                m_playTs += n;
                m_decoderGap = true;
                Event(trace, user, heardAt, kEventConceal, 0, m_playTs - n, n, m_lastDelay);
                return true;
            }
        }
        m_erasureCredit = 0;
    }

    // Decode the next piece of the head packet.
    std::uint32_t take = kDecodeBlock / fs;
    if (take == 0) take = 1;
    if (take > frames - m_headFrame) take = frames - m_headFrame;
    const std::uint32_t len = take * fs;
    if (head.codec != m_codec) {
        m_adpcm = AdpcmState{};
        m_codec = head.codec;
    }
    if (m_decoderGap && IsAdpcm(head.codec)) {
        // The sender's predictor and step size moved on with the lost audio: this one takes them
        // up again from the codes that follow, at the level heard before the loss.
        AdpcmResume(&m_adpcm, head.payload + m_headFrame * head.codec->frameBytes,
                    static_cast<std::int32_t>(len), m_concealer.SpeechLevel());
    }
    m_decoderGap = false;
    if (m_headFrame == 0) m_lateInRow = 0;
    if (IsG729(head.codec)) {
        // Each talker has a decoder of its own.
        for (std::uint32_t k = 0; k < take; ++k)
            G729DecodeTalkerFrame(m_index,
                                  head.payload + (m_headFrame + k) * head.codec->frameBytes,
                                  decoded + k * fs, 0);
    } else {
        head.codec->decode(head.payload + m_headFrame * head.codec->frameBytes, take, decoded,
                           &m_adpcm);
    }
    if (m_headFrame == 0) ++stats.packetsPlayed;
    const std::uint16_t seq = head.seq;
    m_playedSeq = seq;
    const std::int64_t ts = head.ts + static_cast<std::int64_t>(m_headFrame) * fs;
    m_headFrame += take;
    if (m_headFrame >= frames) RemoveHead();
    m_playTs = ts + len;

    if (m_erased > 0 && !IsG729(m_codec))
        m_concealer.Merge(decoded, len);
    else
        m_concealer.Played(decoded, len);
    m_erased = 0;

    std::int32_t excess = 0;
    if (!arrival) {
        // The delay of this very block: a loss concealed or a late start skipped just now has
        // moved the play point since the delay was looked at above.
        if (m_haveTransit)
            m_lastDelay =
                static_cast<std::int32_t>(static_cast<std::int64_t>(heardAt) - ts - m_base);
        excess = m_lastDelay - static_cast<std::int32_t>(m_target);
    }
    const std::uint32_t level = MeanAbs(decoded, len);
    // Pauses and silence are scaled where they are long (between phrases and sentences): a
    // short one lies between words, which it would move apart.
    m_quietRun = level < kPauseLevel ? m_quietRun + len : 0;
    m_silentRun = level < kSilenceLevel ? m_silentRun + len : 0;
    const bool pause = m_quietRun >= kLongSilence;
    const std::uint32_t limit = level < kPauseLevel ? len / 2 : len / 4;
    // Each scaling moves what follows against what came before, which breaks the words it
    // falls in: differences are taken up in long silences, speech only when no pause came for
    // a while or the difference is large. A delay a little short of what the jitter needs
    // costs only the start of the few packets later than it (concealed in place), so it too
    // waits for a pause, unless it is so short that most packets would be late.
    if (excess >= -kHysteresis && excess <= kHysteresis) m_offTargetSince = heardAt;
    const bool waited = heardAt - m_offTargetSince > kPauseWait;
    const bool speechMay = waited || excess > kBacklogSpeech || excess < -kBacklogSpeech;
    // Played on arrival nothing is scaled.
    const bool silence = !arrival && m_silentRun >= kLongSilence;
    const auto need = static_cast<std::int32_t>(m_need);
    const auto floor = static_cast<std::int32_t>(m_packetSamples + kMargin);
    const bool starving = !arrival && m_lastDelay + kShortfall < need;
    if (!starving) m_enoughSince = heardAt;
    // Packets late one after the other say so too: the earliest transit of the window lags
    // behind a path that keeps getting slower (a slow sender), so the delay reads high.
    const bool dry =
        !arrival &&
        (m_lastDelay + kShortfall < floor || m_lastDelay + kBacklog < need ||
         (starving && (heardAt - m_enoughSince > kShortWait || m_lateInRow >= kLateInRow)));
    // A sender's clock that drifts moves the delay the same way until the next pause. Where it
    // falls, silence tops it up by what it will fall by then; where it rises, silence takes it
    // a little under the target (as far as the margin beyond what the jitter needs goes) and
    // takes any rise at once. So the next long pause comes before speech must be scaled.
    std::int32_t drift = arrival ? 0 : DriftOver(kPauseGap);
    if (drift < kDriftLeast && drift > -kDriftLeast) drift = 0;
    const std::int32_t aim = !silence ? 0 : drift < 0 ? -kShortfall : drift;
    const std::int32_t speechRoom = speechMay ? kSpeechExcess : INT32_MAX;
    const std::int32_t up = silence ? (drift < 0 ? kSilenceRoom : kSilenceExcess)
                            : pause ? kHysteresis
                                    : speechRoom;
    const std::int32_t down = dry                  ? 0
                              : silence && aim > 0 ? kSilenceRoom
                              : silence || pause   ? kShortfall
                                                   : speechRoom;
    const std::int32_t off = excess - aim;
    std::uint32_t out = len;
    if (off > up && silence) {
        // Silence goes first and almost whole: a backlog of it is gone before speech comes.
        out = ShortenSilence(decoded, len, m_block, static_cast<std::uint32_t>(off));
    } else if (off > up) {
        const std::uint32_t want =
            static_cast<std::uint32_t>(off) < limit ? static_cast<std::uint32_t>(off) : limit;
        // A backlog well over the target goes even where the sound has no pitch to go by.
        out = CompressSpeech(decoded, len, m_block, want, excess > kBacklog);
    } else if (off < -down) {
        const std::uint32_t want =
            static_cast<std::uint32_t>(-off) < limit ? static_cast<std::uint32_t>(-off) : limit;
        out = StretchSpeech(decoded, len, m_block, want);
    } else {
        std::memcpy(m_block, decoded, len * sizeof *decoded);
    }
    m_blockLen = out;
    Event(trace, user, heardAt, kEventSpeech, seq, ts, len, m_lastDelay);
    if (out < len) {
        stats.compressedSamples += len - out;
        Event(trace, user, heardAt, kEventCompress, seq, ts, len - out, m_lastDelay);
    } else if (out > len) {
        stats.stretchedSamples += out - len;
        Event(trace, user, heardAt, kEventStretch, seq, ts, out - len, m_lastDelay);
    }
    return true;
}

// --- the group of talkers -----------------------------------------------------------------

void CPlayoutGroup::Reset(const PlayoutConfig& config) {
    m_config = config;
    m_stats = PlayoutStats{};
    for (std::uint32_t i = 0; i < kPlayoutStreams; ++i) {
        m_streams[i].Reset();
        m_streams[i].m_index = static_cast<int>(i);
    }
    m_gainQ15 = 32768;
}

CPlayoutStream* CPlayoutGroup::Find(std::uint32_t ssrc, std::uint64_t now) {
    for (CPlayoutStream& s : m_streams)
        if (s.m_state != CPlayoutStream::State::Free && s.m_ssrc == ssrc) return &s;
    for (CPlayoutStream& s : m_streams) {
        // A talker long silent with nothing left to play makes room for another.
        if (s.m_state != CPlayoutStream::State::Free && now - s.m_lastArrival > kIdle &&
            s.m_count == 0 && s.m_blockPos >= s.m_blockLen)
            s.Reset();
        if (s.m_state == CPlayoutStream::State::Free) {
            s.Begin(ssrc, now);
            return &s;
        }
    }
    return nullptr;
}

InsertResult CPlayoutGroup::Insert(const IncomingPacket& p, std::uint64_t arrival) {
    if (!p.codec || !p.codec->HasAudio()) return InsertResult::Empty;
    const std::uint32_t frames = p.bytes / p.codec->frameBytes;
    const std::uint32_t samples = frames * p.codec->frameSamples;
    if (samples == 0) return InsertResult::Empty;
    if (m_config.haveOwnSsrc && p.ssrc == m_config.ownSsrc) return InsertResult::Own;
    const bool arrivalOrder = m_config.mode == PlayoutMode::Arrival;
    // On arrival everything plays in one queue in the order it came, whoever sent it.
    CPlayoutStream* s = arrivalOrder ? &m_streams[0] : Find(p.ssrc, arrival);
    if (arrivalOrder && s->m_state == CPlayoutStream::State::Free) s->Begin(p.ssrc, arrival);
    if (!s) {
        ++m_stats.discarded;
        if (m_trace) {
            PlayoutEvent e{arrival, kEventDiscard, p.ssrc, p.seq, p.timestamp, samples, 0, 0};
            m_trace(m_traceUser, e);
        }
        return InsertResult::Discarded;
    }

    if (s->m_extInit && !arrivalOrder) {
        const int seqDelta = static_cast<std::int16_t>(p.seq - s->m_lastSeq);
        const std::int32_t tsDelta = static_cast<std::int32_t>(p.timestamp - s->m_lastTs);
        if (seqDelta > kSequenceJump || seqDelta < -kSequenceJump || tsDelta < kTimestampBack) {
            // A jump is believed when the next packet follows it (a single forged packet does
            // not end a talker's stream); then the sender started over, and nothing of the old
            // stream may play after the new one.
            if (!s->m_badSeqValid || p.seq != s->m_badSeq) {
                s->m_badSeqValid = true;
                s->m_badSeq = static_cast<std::uint16_t>(p.seq + 1);
                ++m_stats.discarded;
                s->Event(m_trace, m_traceUser, arrival, kEventDiscard, p.seq, p.timestamp, samples,
                         s->m_lastDelay);
                return InsertResult::Discarded;
            }
            ++m_stats.restarts;
            s->Event(m_trace, m_traceUser, arrival, kEventRestart, p.seq, p.timestamp, samples, 0);
            s->Begin(p.ssrc, arrival);
        }
    }
    if (s->m_state == CPlayoutStream::State::Probation) {
        // A stranger is heard once its packets come in sequence; a break starts the count over
        // and what it held goes.
        if (s->m_probation > 0 && p.seq == static_cast<std::uint16_t>(s->m_lastSeq + 1)) {
            ++s->m_probation;
        } else {
            s->m_count = 0;
            std::memset(s->m_seenValid, 0, sizeof s->m_seenValid);
            s->m_probation = 1;
        }
    }
    s->m_badSeqValid = false;
    if (!arrivalOrder) s->NoteSequence(p.seq, arrival);
    const std::int64_t ext = s->Extend(p.timestamp);
    if (!s->m_extInit || static_cast<std::int16_t>(p.seq - s->m_lastSeq) > 0 || s->m_probation <= 1)
        s->m_lastSeq = p.seq;
    s->m_lastArrival = arrival;

    const std::uint32_t seen = p.seq % CPlayoutStream::kSeenSlots;
    if (!arrivalOrder) {
        if (s->m_seenValid[seen] && s->m_seen[seen] == p.seq) {
            ++m_stats.droppedDuplicate;
            s->Event(m_trace, m_traceUser, arrival, kEventDuplicate, p.seq, ext, samples,
                     s->m_lastDelay);
            return InsertResult::Duplicate;
        }
    }
    // Measured even when it comes too late to play: how late is what the target must learn.
    s->Measure(ext, samples, arrival, m_config);
    // Before the first words of a talk spurt are heard, one said before them still plays
    // first: the play point, set by the packet that came first, moves back.
    if (!arrivalOrder && s->m_started && s->m_holding && ext < s->m_playTs && ext >= s->m_heardEnd)
        s->m_playTs = ext;
    if (!arrivalOrder && s->m_started && ext + samples <= s->m_playTs) {
        ++m_stats.droppedLate;
        s->Event(m_trace, m_traceUser, arrival, kEventLate, p.seq, ext, samples, s->m_lastDelay);
        return InsertResult::Late;
    }

    // Full at its maximum: the oldest audio goes, so the delay cannot run away.
    const std::uint32_t span = samples > kMaxSpan / 2 ? 2 * samples : kMaxSpan;
    const auto full = [&] {
        if (s->m_count == kStreamSlots) return true;
        if (s->m_count == 0) return false;
        if (!arrivalOrder)
            return ext + samples - s->m_slots[s->m_order[0]].ts > static_cast<std::int64_t>(span);
        std::uint64_t held = samples;  // in arrival order the timestamps say nothing
        for (std::uint32_t i = 0; i < s->m_count; ++i) held += s->m_slots[s->m_order[i]].samples;
        return held > span;
    };
    while (full()) {
        const CPlayoutStream::Slot& old = s->m_slots[s->m_order[0]];
        ++m_stats.discarded;
        s->Event(m_trace, m_traceUser, arrival, kEventDiscard, old.seq, old.ts, old.samples,
                 s->m_lastDelay);
        if (s->m_started && old.ts + old.samples > s->m_playTs) {
            s->m_playTs = old.ts + old.samples;
            s->m_decoderGap = true;
        }
        s->RemoveHead();
    }

    // A free slot: one not named in the order.
    bool used[kStreamSlots] = {};
    for (std::uint32_t i = 0; i < s->m_count; ++i) used[s->m_order[i]] = true;
    std::uint8_t free = 0;
    while (used[free]) ++free;
    CPlayoutStream::Slot& slot = s->m_slots[free];
    slot.ts = ext;
    slot.seq = p.seq;
    slot.samples = samples;
    slot.bytes = frames * p.codec->frameBytes;
    slot.codec = p.codec;
    slot.arrival = arrival;
    std::memcpy(slot.payload, p.payload, slot.bytes);
    // By timestamp (the sequence number breaks ties), or in arrival order; the head packet
    // being decoded keeps its place.
    std::uint32_t at = s->m_count;
    if (!arrivalOrder) {
        const std::uint32_t first = s->m_headFrame > 0 ? 1 : 0;
        while (at > first) {
            const CPlayoutStream::Slot& prev = s->m_slots[s->m_order[at - 1]];
            if (prev.ts < ext ||
                (prev.ts == ext && static_cast<std::int16_t>(p.seq - prev.seq) > 0))
                break;
            --at;
        }
    }
    std::memmove(s->m_order + at + 1, s->m_order + at, s->m_count - at);
    s->m_order[at] = free;
    ++s->m_count;
    s->m_seen[seen] = p.seq;
    s->m_seenValid[seen] = true;
    s->Event(m_trace, m_traceUser, arrival, kEventArrive, p.seq, ext, samples, s->m_lastDelay);

    if (s->m_state == CPlayoutStream::State::Probation) {
        if (m_config.probation && s->m_probation < kProbationPackets) return InsertResult::Held;
        s->m_state = CPlayoutStream::State::Playing;
    }
    return InsertResult::Queued;
}

bool CPlayoutGroup::Wants() const {
    for (const CPlayoutStream& s : m_streams)
        if (s.Wants(m_config)) return true;
    return false;
}

std::uint32_t CPlayoutGroup::Pull(std::int16_t* out, std::uint32_t most, std::uint64_t heardAt,
                                  std::uint32_t deviceHeld) {
    const bool mayWait = deviceHeld > kDeviceWaitSamples;
    if (most > kMaxPullSamples) most = kMaxPullSamples;
    // While one talker's next packet is waited for, the others wait with it: played without
    // it, the mix would leave that talker behind the device, its delay grown by the wait.
    if (mayWait)
        for (const CPlayoutStream& s : m_streams)
            if (s.Waiting(m_config)) return 0;
    CPlayoutStream* playing[kPlayoutStreams];
    std::uint32_t voices = 0, n = most;
    for (CPlayoutStream& s : m_streams) {
        if (!s.Wants(m_config)) continue;
        if (s.m_blockPos >= s.m_blockLen &&
            !s.NextBlock(heardAt, mayWait, m_config, m_stats, m_trace, m_traceUser))
            continue;
        playing[voices++] = &s;
        // The piece ends where the first talker's block does: blocks are scaled as a whole.
        if (s.m_blockLen - s.m_blockPos < n) n = s.m_blockLen - s.m_blockPos;
    }
    if (voices == 0) return 0;
    m_stats.currentDelaySamples = playing[0]->m_lastDelay;
    m_stats.targetSamples = playing[0]->m_target;
    if (voices == 1) {
        CPlayoutStream& s = *playing[0];
        std::memcpy(out, s.m_block + s.m_blockPos, n * sizeof *out);
        s.m_blockPos += n;
        return n;
    }
    std::int32_t mix[kMaxPullSamples] = {};
    std::int32_t peak = 0;
    for (std::uint32_t v = 0; v < voices; ++v) {
        CPlayoutStream& s = *playing[v];
        for (std::uint32_t i = 0; i < n; ++i) mix[i] += s.m_block[s.m_blockPos + i];
        s.m_blockPos += n;
    }
    for (std::uint32_t i = 0; i < n; ++i) {
        const std::int32_t a = mix[i] < 0 ? -mix[i] : mix[i];
        if (a > peak) peak = a;
    }
    // Clipping protection: the gain drops at once to what keeps the peak in range and comes
    // back slowly, ramped over the piece so that it does not click.
    std::int32_t want = peak > 32767 ? static_cast<std::int32_t>(32767ll * 32768 / peak) : 32768;
    if (want > m_gainQ15) want = m_gainQ15 + (32768 - m_gainQ15) / 8 + 1;
    if (want > 32768) want = 32768;
    const std::int32_t from = m_gainQ15;
    for (std::uint32_t i = 0; i < n; ++i) {
        const std::int64_t g =
            from + (static_cast<std::int64_t>(want - from) * static_cast<std::int64_t>(i + 1)) / n;
        // Down at once (the peak must not clip), up over the piece.
        const std::int64_t gain = want < from ? want : g;
        std::int64_t v = (static_cast<std::int64_t>(mix[i]) * gain) >> 15;
        if (v > 32767) v = 32767;
        if (v < -32768) v = -32768;
        out[i] = static_cast<std::int16_t>(v);
    }
    m_gainQ15 = want;
    return n;
}

}  // namespace qv

// The playout (jitter) buffer: received packets wait here per talker (SSRC), ordered by RTP
// timestamp, until the device needs their audio; duplicates and packets later than their
// playout time are dropped, a lost packet is concealed, and the delay is held to a target
// (adaptive from the measured jitter, or fixed) by compressing or stretching speech, pauses
// first. Up to kPlayoutStreams talkers are mixed; the endpoint's own SSRC is never played and
// a new talker is heard only after a few consecutive in-sequence packets.
//
// Single-threaded: Insert and Pull run on the receive thread only. Fixed storage, nothing
// allocated, no lock, no blocking; pure apart from the codecs' decoders (each talker has its
// own G.729 decoder of the process's, made at the link's start). All times are in samples (8
// per ms) on the receive clock.
#pragma once
#include <cstdint>

#include "codecs/adpcm.h"
#include "codecs/codec_table.h"
#include "codecs/concealment.h"

namespace qv {

constexpr std::uint32_t kPlayoutStreams = 4;          // talkers mixed at once
constexpr std::uint32_t kStreamSlots = 64;            // packets held per talker
constexpr std::uint32_t kSlotPayloadBytes = 1920;     // the largest payload a datagram carries
constexpr std::uint32_t kMaxPullSamples = 960;        // the most one Pull writes (120 ms)
constexpr std::uint32_t kMaxTargetSamples = 500 * 8;  // the adaptive target's cap
constexpr std::uint32_t kProbationPackets = 3;        // in sequence before a talker is heard
// The receive side writes to the device when what the device holds falls under this; it is
// part of every packet's delay, so the target allows for it.
constexpr std::uint32_t kDeviceLowSamples = 10 * 8;
// A missing packet is waited for while the device still holds this much; then concealed.
constexpr std::uint32_t kDeviceWaitSamples = 3 * 8;
// A stall learnt from the arrivals (a silence of the network, then a burst) is remembered this
// long: stalls that recur are covered by the target instead of cutting speech each time.
constexpr std::uint32_t kStallMemorySamples = 20000 * 8;

// PlayoutDelay: -1 adaptive, 0 play on arrival in arrival order, N > 0 a fixed target of N ms.
enum class PlayoutMode { Adaptive, Fixed, Arrival };
struct PlayoutConfig {
    PlayoutMode mode = PlayoutMode::Adaptive;
    std::uint32_t fixedTargetSamples = 0;
    bool haveOwnSsrc = false;
    std::uint32_t ownSsrc = 0;  // as the packets carry it (memory order)
    // A new talker must first send kProbationPackets in sequence: for a group, or any link
    // that hears every sender. A unicast peer is already known by its address and port.
    bool probation = true;
};
// The property's value as a configuration (values below -1 count as -1).
PlayoutConfig PlayoutConfigFor(std::int32_t playoutDelayMs);

enum PlayoutEventKind : std::uint8_t {
    kEventArrive,     // a packet queued
    kEventLate,       // dropped: its playout time had passed
    kEventDuplicate,  // dropped: already held or played
    kEventDiscard,    // dropped: the buffer was full at its maximum, or a fifth talker
    kEventRestart,    // the talker's stream started over (new SSRC, or a jump)
    kEventSpeech,     // samples played from packets
    kEventConceal,    // samples made up for lost or late packets
    kEventSilence,    // silence played (before a talker is on target, after concealment fades)
    kEventCompress,   // samples taken out of speech or a pause to lower the delay
    kEventStretch,    // samples put in to raise it
    kPlayoutEventKinds
};
const char* PlayoutEventName(PlayoutEventKind kind);

struct PlayoutEvent {
    std::uint64_t atSample;  // receive clock
    PlayoutEventKind kind;
    std::uint32_t ssrc;
    std::uint16_t seq;
    std::uint32_t timestamp;
    std::uint32_t samples;
    std::int32_t currentSamples;  // the talker's playout delay
    std::uint32_t targetSamples;
};
using PlayoutTraceFn = void (*)(void* user, const PlayoutEvent& event);

// Totals since the group's Reset.
struct PlayoutStats {
    std::uint64_t concealedSamples = 0;
    std::uint64_t compressedSamples = 0;
    std::uint64_t stretchedSamples = 0;
    std::uint64_t droppedLate = 0;
    std::uint64_t droppedDuplicate = 0;
    std::uint64_t discarded = 0;  // full at its maximum, or no room for another talker
    std::uint64_t restarts = 0;
    std::uint64_t packetsPlayed = 0;
    std::int32_t currentDelaySamples = 0;  // of the first talker playing
    std::uint32_t targetSamples = 0;
};

struct IncomingPacket {
    std::uint32_t ssrc = 0;
    std::uint16_t seq = 0;
    std::uint32_t timestamp = 0;
    const CodecInfo* codec = nullptr;  // decodes the payload; has audio
    const std::uint8_t* payload = nullptr;
    std::uint32_t bytes = 0;
};

enum class InsertResult { Queued, Held, Own, Late, Duplicate, Discarded, Empty };

class CPlayoutStream {
public:
    enum class State { Free, Probation, Playing };
    State state() const { return m_state; }
    std::uint32_t ssrc() const { return m_ssrc; }
    std::uint32_t target() const { return m_target; }
    std::uint32_t held() const { return m_count; }

private:
    friend class CPlayoutGroup;
    struct Slot {
        std::int64_t ts = 0;  // extended timestamp
        std::uint16_t seq = 0;
        std::uint32_t samples = 0;
        std::uint32_t bytes = 0;
        const CodecInfo* codec = nullptr;
        std::uint64_t arrival = 0;
        alignas(16) std::uint8_t payload[kSlotPayloadBytes];
    };
    static constexpr std::uint32_t kBlockCap = 1536;  // a decoded block stretched by half
    static constexpr std::uint32_t kSeenSlots = 128;
    static constexpr std::uint32_t kJitterBins = 256;  // 2 ms each
    static constexpr std::uint32_t kJitterRing = 256;
    static constexpr std::uint32_t kMinBuckets = 4;  // 4 x 500 ms: the earliest-arrival window

    // --- the group's use ---
    void Reset();
    void Begin(std::uint32_t ssrc, std::uint64_t now);
    bool Wants(const PlayoutConfig& config) const;  // has something to play now
    bool HeadMissing() const;
    // Its next piece is a packet that has not come yet (or is being made up).
    bool Waiting(const PlayoutConfig& config) const;
    std::int32_t Delay(std::uint64_t heardAt) const;  // playout delay of the play point
    // How far the delay will fall (> 0) or rise (< 0) by the sender's clock over `ahead`.
    std::int32_t DriftOver(std::uint64_t ahead) const;
    // Exactly n samples for the device, heard from `heardAt` on.
    void Produce(std::int16_t* out, std::uint32_t n, std::uint64_t heardAt,
                 const PlayoutConfig& config, PlayoutStats& stats, PlayoutTraceFn trace,
                 void* user);

    std::int64_t Extend(std::uint32_t ts);
    void Measure(std::int64_t ts, std::uint32_t samples, std::uint64_t arrival,
                 const PlayoutConfig& config);
    void FollowTarget(std::uint64_t now, const PlayoutConfig& config);
    // A packet's sequence number: missing packets that do not come count as a loss.
    void NoteSequence(std::uint16_t seq, std::uint64_t arrival);
    void RemoveHead();
    bool NextBlock(std::uint64_t heardAt, bool mayWait, const PlayoutConfig& config,
                   PlayoutStats& stats, PlayoutTraceFn trace, void* user);
    // n samples made up; `remaining` > 0: the head packet's audio starts that far on.
    void ConcealBlock(std::uint32_t n, PlayoutStats& stats, std::uint32_t remaining = 0);
    void Event(PlayoutTraceFn trace, void* user, std::uint64_t at, PlayoutEventKind kind,
               std::uint16_t seq, std::int64_t ts, std::uint32_t samples, std::int32_t delay) const;

    State m_state = State::Free;
    int m_index = 0;  // in the group: the G.729 decoder it uses
    std::uint32_t m_ssrc = 0;
    std::uint32_t m_probation = 0;
    bool m_extInit = false;       // a packet has been seen: the references below hold
    std::uint16_t m_lastSeq = 0;  // the highest sequence number seen
    bool m_badSeqValid = false;   // a jump was seen: the sequence number that would confirm it
    std::uint16_t m_badSeq = 0;
    std::uint32_t m_lastTs = 0;  // the highest timestamp seen, and its extension
    std::int64_t m_lastExt = 0;
    std::uint64_t m_lastArrival = 0;
    std::uint32_t m_packetSamples = 0;

    Slot m_slots[kStreamSlots];
    std::uint8_t m_order[kStreamSlots] = {};  // slot indices, by timestamp (or by arrival)
    std::uint32_t m_count = 0;
    std::uint16_t m_seen[kSeenSlots] = {};
    bool m_seenValid[kSeenSlots] = {};

    bool m_started = false;
    bool m_holding = false;               // waits in silence until the delay reaches the target
    std::int64_t m_playTs = 0;            // the next timestamp to decode
    std::int64_t m_heardEnd = INT64_MIN;  // where the audio heard last ended (a new talk spurt)
    std::uint32_t m_headFrame = 0;        // frames of the head packet already decoded
    std::uint16_t m_playedSeq = 0;        // of the packet decoded last
    bool m_decoderGap = false;            // audio was skipped: the decoder's state does not follow
    std::uint32_t m_erasureCredit = 0;    // concealed while starved, not yet set against a gap
    std::uint32_t m_erased = 0;           // samples made up in the current erasure
    std::int32_t m_lastDelay = 0;
    const CodecInfo* m_codec = nullptr;  // of the last audio decoded
    AdpcmState m_adpcm;
    CConcealer m_concealer;
    alignas(16) std::int16_t m_block[kBlockCap] = {};
    std::uint32_t m_blockPos = 0, m_blockLen = 0;

    // Delay measurement: the earliest arrival (transit) over a window, and the jitter over it.
    std::int64_t m_bucketMin[kMinBuckets] = {};
    std::uint64_t m_bucketStart = 0;
    bool m_haveTransit = false;
    std::int64_t m_base = 0;  // the window's earliest transit
    // m_base as it was at each of the last bucket changes, and when.
    static constexpr std::uint32_t kTrendSlots = 17;  // 8 s of 500 ms buckets
    std::int64_t m_trendBase[kTrendSlots] = {};
    std::uint64_t m_trendAt[kTrendSlots] = {};
    std::uint32_t m_trendNext = 0, m_trendCount = 0;
    std::uint64_t m_measuredAt = 0;  // arrival of the packet measured last
    std::int64_t m_measuredTs = 0;   // the latest timestamp measured
    std::uint16_t m_jitterBins[kJitterBins] = {};
    std::uint8_t m_ringBin[kJitterRing] = {};
    std::uint64_t m_ringAt[kJitterRing] = {};
    std::uint32_t m_ringFirst = 0, m_ringCount = 0;
    std::uint32_t m_target = 0;
    std::uint64_t m_targetAt = 0;  // when the target was last followed
    std::uint64_t m_fallCredit = 0;
    std::uint32_t m_stall = 0;  // the lateness of the worst stall remembered
    std::uint64_t m_stallAt = 0;
    std::uint32_t m_need = 0;            // the target without the stalls: what the jitter needs
    std::uint64_t m_starvedAt = 0;       // when the current starved concealment began
    std::uint64_t m_offTargetSince = 0;  // when the delay last was on target
    std::uint64_t m_enoughSince = 0;     // when it last was what the jitter needs
    std::uint32_t m_lateInRow = 0;       // packets that came after their start was made up
    // Losses: which of the 32 sequence numbers up to the highest seen came (bit i: m_maskSeq -
    // i), when a packet was last found lost, and the time before (0: none).
    bool m_maskValid = false;
    std::uint16_t m_maskSeq = 0;
    std::uint32_t m_seqMask = 0xFFFFFFFFu;
    std::uint64_t m_lossAt = 0, m_lossBeforeAt = 0;
    std::uint32_t m_silentRun = 0, m_quietRun = 0;  // silence, and quiet, decoded in a row
};

class CPlayoutGroup {
public:
    void Reset(const PlayoutConfig& config);
    const PlayoutConfig& config() const { return m_config; }
    void SetTrace(PlayoutTraceFn trace, void* user) {
        m_trace = trace;
        m_traceUser = user;
    }
    InsertResult Insert(const IncomingPacket& packet, std::uint64_t arrival);
    // Whether a Pull would write anything now.
    bool Wants() const;
    // Writes the next piece of the mix (at most `most` samples, heard from `heardAt` on) and
    // returns its length; 0 when no talker has anything to play yet. `deviceHeld` is what the
    // device still has to play: while it has a few ms, a packet that is not there yet is
    // waited for rather than concealed.
    std::uint32_t Pull(std::int16_t* out, std::uint32_t most, std::uint64_t heardAt,
                       std::uint32_t deviceHeld = 0);
    const PlayoutStats& stats() const { return m_stats; }
    const CPlayoutStream& stream(std::uint32_t i) const { return m_streams[i]; }

private:
    CPlayoutStream* Find(std::uint32_t ssrc, std::uint64_t now);
    PlayoutConfig m_config;
    PlayoutStats m_stats;
    PlayoutTraceFn m_trace = nullptr;
    void* m_traceUser = nullptr;
    CPlayoutStream m_streams[kPlayoutStreams];
    std::int32_t m_gainQ15 = 32768;  // the mix's clipping protection
};

}  // namespace qv

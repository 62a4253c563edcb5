// The link's counters as the control module reports them (its export QuorvelGetLinkCounters).
// A plain record of 32-bit fields, so that a host built against an older header keeps
// working: the caller sets `size` to the size of its record, the module fills as much as
// that holds and sets `size` to what it filled. Fields added later go at the end. A count
// that outgrows its field stays at 4294967295 (the link counts in 64 bits).
#pragma once
#include <cstdint>

struct QuorvelLinkCounters {
    std::uint32_t size;
    std::uint32_t packetsSent;
    std::uint32_t sendFailures;
    std::uint32_t packetsReceived;
    std::uint32_t packetsPlayed;
    std::uint32_t rejectedHeader;
    std::uint32_t rejectedPayloadType;
    std::uint32_t rejectedEmpty;
    std::uint32_t rejectedCodec;
    std::uint32_t rejectedSender;
    std::uint32_t droppedNoBuffer;
    std::uint32_t droppedOversize;
    std::uint32_t transmitting;  // 1 while the link sends
    // What a host checks after StartAudio, which returns TRUE for a link that runs without a
    // socket or with a codec it cannot code: 1 while the link has its socket (a failed
    // socket step, bind or group join leaves it without); the link's codec type, and 1 when
    // this build codes it into packets (not so for 4 and 5, which have no payload, nor for
    // 6 in a build without G.729 Annex A).
    std::uint32_t socketOpen;
    std::uint32_t codecType;
    std::uint32_t codecSupported;
    // Datagrams decoded by a codec other than the link's own (their payload type said so).
    std::uint32_t payloadTypeMismatch;
    // Received audio dropped so that the delay stays small after a burst, in ms.
    std::uint32_t droppedSurplusMs;
    // From the peer's sequence numbers and timestamps, for statistics only: packets missing,
    // packets that came after a later one, and RFC 3550's interarrival jitter estimate in
    // samples (8 a ms).
    std::uint32_t packetsLost;
    std::uint32_t packetsReordered;
    std::uint32_t jitterSamples;
    // SRTP: 1 while the link's packets are protected (keys given before its start); datagrams
    // dropped before they were read, because they failed authentication (a wrong key, a
    // change on the way, or plain RTP), came again, or were not SRTP at all or from too many
    // streams; and packets not sent because they could not be protected.
    std::uint32_t srtpActive;
    std::uint32_t srtpAuthFailures;
    std::uint32_t srtpReplays;
    std::uint32_t srtpOtherFailures;
    std::uint32_t srtpSendFailures;
    // RTCP: the running link's mode (0 none), compound packets sent, received and refused;
    // then the peer's last report about our stream: how many came, the fraction lost since
    // its previous one (x/256), packets lost in all (signed), its jitter estimate (samples),
    // the round trip from LSR/DLSR in microseconds (0 until known), and 1 once it said BYE.
    std::uint32_t rtcpMode;
    std::uint32_t rtcpSent;
    std::uint32_t rtcpReceived;
    std::uint32_t rtcpRejected;
    std::uint32_t peerReports;
    std::uint32_t peerFractionLost;
    std::int32_t peerCumulativeLost;
    std::uint32_t peerJitterSamples;
    std::uint32_t roundTripUs;
    std::uint32_t peerBye;
    // The playout buffer: its delay now and its target (ms; the delay of the first talker
    // heard, from when a packet could have arrived at the earliest to when it is heard), the
    // audio made up for lost or late packets, taken out of and put into speech and pauses to
    // follow the target (ms), the packets dropped because they came after their playout time
    // or twice, and the talkers' streams that started over (a new sequence or timestamp).
    std::int32_t playoutDelayMs;
    std::uint32_t playoutTargetMs;
    std::uint32_t concealedMs;
    std::uint32_t compressedMs;
    std::uint32_t stretchedMs;
    std::uint32_t droppedLate;
    std::uint32_t droppedDuplicate;
    std::uint32_t streamsRestarted;
    // Peer reports accepted with a 32-bit SRTCP tag (the receive suite AES_CM_128_HMAC_SHA1_32,
    // as ffmpeg protects its reports) after failing with RFC 4568's 80-bit one.
    std::uint32_t srtcpShortTags;
};

// One event of the playout timeline (QuorvelReadPlayoutTrace). `kind` names it by
// QuorvelPlayoutEventName: arrive, late, duplicate, discard, restart (a datagram), speech,
// conceal, silence (audio written to the device), compress, stretch (samples taken out or put
// in). Times and lengths are in samples at 8000 a second.
struct QuorvelPlayoutEvent {
    std::uint64_t atSample;  // the receive clock, from the link's start
    std::uint32_t kind;
    std::uint32_t ssrc;
    std::uint32_t sequenceNumber;
    std::uint32_t timestamp;
    std::uint32_t samples;
    std::int32_t delaySamples;
    std::uint32_t targetSamples;
};

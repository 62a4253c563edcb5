// The process-wide record of the audio link, shared by every control in the process.
//
// Threads: the user-interface thread (control methods, start and stop), the capture callback
// thread, the receive thread (platform/socket_wait.h) and the playout callback thread meet here
// with no lock. Every field that more than one thread touches is an atomic of its stated width; the
// buffers are owned by one thread at a time by the protocol of the flags (captureStopped,
// playoutReady, the playout headers' in-use word).
#pragma once
#include <atomic>
#include <cstdint>
#include <memory>

#include "codecs/adpcm.h"
#include "codecs/agc.h"
#include "link/playout_buffer.h"
#include "link/rtcp.h"
#include "link/srtp.h"
#include "platform/sockets.h"
#include "platform/wave.h"
#include "platform/wintypes.h"

namespace qv {

constexpr int kCaptureBufferCount = 5;
constexpr int kCaptureBufferBytes = 960;  // 480 samples, 60 ms
constexpr int kPlayoutBufferCount = 5;
constexpr int kPlayoutBufferBytes = 1920;  // 960 samples, 120 ms
constexpr int kMaxPayloadBytes = 1920;
constexpr int kUserNameBytes = 64;

// The user name, written by the user-interface thread and copied whole by the capture thread
// without a lock: a sequence counter around the words tells a reader that it raced a writer
// and must copy again. The reader never waits on the writer.
class CUserName {
public:
    // Zero-fills the field and copies at most 63 characters of `name` and a terminator.
    void Set(const char* name);
    // Copies the whole 64-byte field as of one moment.
    void Copy(char out[kUserNameBytes]) const;

private:
    static constexpr int kWords = kUserNameBytes / 8;
    std::atomic<std::uint32_t> m_sequence{0};
    std::atomic<std::uint64_t> m_words[kWords] = {};
};

struct CaptureBuffer {
    WAVEHDR header{};
    alignas(16) char data[kCaptureBufferBytes]{};
};

struct PlayoutBuffer {
    WAVEHDR header{};  // header.dwUser: 1 while queued to the device (use InUse())
    alignas(16) char data[kPlayoutBufferBytes]{};
    std::atomic_ref<DWORD_PTR> InUse() { return std::atomic_ref<DWORD_PTR>(header.dwUser); }
};

// Reasons a datagram or a buffer was dropped, counted for hosts' summaries. Datagrams from
// anyone move them, at any rate: 64 bits, so none wraps in a link's life (the exported record
// has 32-bit fields and saturates instead).
struct LinkCounters {
    std::atomic<std::uint64_t> packetsSent{0};
    std::atomic<std::uint64_t> sendFailures{0};
    std::atomic<std::uint64_t> packetsReceived{0};  // accepted and decoded
    std::atomic<std::uint64_t> packetsPlayed{0};
    std::atomic<std::uint64_t> rejectedHeader{0};
    std::atomic<std::uint64_t> rejectedPayloadType{0};
    std::atomic<std::uint64_t> rejectedEmpty{0};
    std::atomic<std::uint64_t> rejectedCodec{0};
    std::atomic<std::uint64_t> rejectedSender{0};       // datagrams from foreign senders
    std::atomic<std::uint64_t> droppedNoBuffer{0};      // discarded: the playout buffer was full
    std::atomic<std::uint64_t> droppedOversize{0};      // datagrams too large for the area
    std::atomic<std::uint64_t> payloadTypeMismatch{0};  // decoded by a codec not the receiver's
    std::atomic<std::uint64_t> droppedSurplusMs{0};     // no longer dropped: always 0
    // From the peer's sequence numbers and timestamps, for statistics only.
    std::atomic<std::uint64_t> packetsLost{0};
    std::atomic<std::uint64_t> packetsReordered{0};
    std::atomic<std::uint64_t> jitterSamples{0};  // RFC 3550 interarrival jitter estimate
    // SRTP: datagrams dropped before parsing, by why, and packets that could not be protected.
    std::atomic<std::uint64_t> srtpAuthFailures{0};  // wrong key, tampered, or plain RTP
    std::atomic<std::uint64_t> srtpReplays{0};
    std::atomic<std::uint64_t> srtpOtherFailures{0};  // too short, too many streams, other
    std::atomic<std::uint64_t> srtpSendFailures{0};
    // The playout buffer's (link/playout_buffer.h).
    std::atomic<std::int32_t> playoutDelayMs{0};  // now, of the first talker playing
    std::atomic<std::uint64_t> playoutTargetMs{0};
    std::atomic<std::uint64_t> concealedMs{0};
    std::atomic<std::uint64_t> compressedMs{0};
    std::atomic<std::uint64_t> stretchedMs{0};
    std::atomic<std::uint64_t> droppedLate{0};
    std::atomic<std::uint64_t> droppedDuplicate{0};
    std::atomic<std::uint64_t> streamsRestarted{0};
    // RTCP: compound packets sent, received and refused, and the peer's last report about our
    // stream (loss as a fraction x/256 and in all, its jitter estimate, the round trip).
    std::atomic<std::uint64_t> rtcpSent{0};
    std::atomic<std::uint64_t> rtcpReceived{0};
    std::atomic<std::uint64_t> rtcpRejected{0};
    std::atomic<std::uint64_t> peerReports{0};  // report blocks about our stream
    std::atomic<std::uint32_t> peerFractionLost{0};
    std::atomic<std::int32_t> peerCumulativeLost{0};
    std::atomic<std::uint32_t> peerJitterSamples{0};
    std::atomic<std::uint32_t> roundTripUs{0};
    std::atomic<std::uint32_t> peerBye{0};
    // Peer reports that passed only with a 32-bit SRTCP tag (AES_CM_128_HMAC_SHA1_32).
    std::atomic<std::uint64_t> srtcpShortTags{0};
    void Reset();
};
static_assert(std::atomic<std::uint64_t>::is_always_lock_free, "the audio threads count");

// Once a rejection has been logged, the next line of its kind waits a second and carries the
// count, so a flood cannot fill the log.
struct LineLimit {
    bool logged = false;
    std::uint64_t lastSample = 0;  // receive clock of the last line
    std::uint32_t count = 0;       // rejections since that line
};

enum RejectionKind {
    kRejectEmpty,
    kRejectHeader,
    kRejectPayloadType,
    kRejectSender,
    kRejectCodec,
    kRejectNoBuffer,
    kRejectSrtpAuth,
    kRejectSrtpReplay,
    kRejectSrtpOther,
    kRejectRtcp,
    kRejectionKinds
};

// The receive path's own state: the receive thread's only while a link runs; cleared by
// ResetLinkState between runs.
struct ReceiveState {
    // The receive clock, in samples (8 per ms), from the platform's millisecond clock.
    std::uint64_t nowSample = 0;
    bool clockStarted = false;
    DWORD lastMs = 0;  // timeGetTime at the last pass
    // When the device will have played what it holds, by the receive clock (an estimate that
    // the playout buffers' in-use flags keep within bounds).
    std::uint64_t playEndSample = 0;
    bool playoutSeen = false;       // playoutReady as the last pass saw it
    std::uint32_t playoutOpen = 0;  // which open of the device the pass fed last
    // What was written to the device since it opened, modulo 2^32 as its position counts.
    std::uint32_t writtenSamples = 0;
    std::uint32_t writtenBytes = 0;
    bool positionUnknown = false;               // the device said it cannot tell its position
    std::uint32_t arrivedSamples = 0;           // the longest packet the pass queued
    bool lostBuffer[kPlayoutBufferCount] = {};  // a failed write keeps it until the next open
    bool meterShown = false;                    // the last piece written moved the meter
    std::int32_t playoutDelay = -1;             // the PlayoutDelay the buffer was set up for
    // Statistics from the peer's headers.
    bool haveSequence = false;
    std::uint16_t maxSequence = 0;
    std::uint64_t lastArrivalSample = 0;  // receive clock of the last accepted packet
    std::uint32_t ssrc = 0;
    bool haveTransit = false;
    std::int64_t lastTransit = 0;
    std::uint32_t jitterQ4 = 0;  // the jitter estimate x 16
    bool mismatchLogged = false;
    LineLimit lines[kRejectionKinds];
};

// What the capture thread keeps to send reports.
struct RtcpSender {
    std::int64_t nextReport = 0;  // performance counter ticks
    bool initial = true;
    std::uint64_t random = 0;         // xorshift state, seeded at the start
    std::uint32_t expectedPrior = 0;  // the last report's counts, for its fraction lost
    std::uint32_t receivedPrior = 0;
    std::uint32_t reportedBase = 0;
    std::uint32_t reportedSsrc = 0;
    std::uint64_t packetsAtLastReport = 0;
    bool sentSincePrevious = false;
    LineLimit line;  // lastSample in ms
};

// What the receive thread learns for the capture thread's reports: single words, so that a
// reader never waits (a report may mix two moments' counts by a packet, no more).
struct RtcpShared {
    std::atomic<std::uint32_t> sourceSsrc{0};
    std::atomic<std::uint32_t> sourceBase{0};
    std::atomic<std::uint64_t> sourceCounts{0};  // extended highest << 32 | received
    std::atomic<std::uint32_t> haveSource{0};
    std::atomic<std::uint64_t> lastSenderReport{0};  // its LSR << 32 | our arrival (middle 32)
    std::atomic<std::uint64_t> payloadOctets{0};     // RTP payload sent, for our SR
    // The wall clock at the start, in NTP format, and the performance counter then.
    std::uint64_t ntpBase = 0;
    std::int64_t counterBase = 0;
    // 1 while the capture thread may send reports; the stop clears it before its BYE.
    std::atomic<std::int32_t> reporting{0};
    // The send session and the report state are the capture thread's; the stop's BYE claims
    // them with this word, which the capture thread only ever tries (never waits on).
    std::atomic<std::int32_t> sendClaim{0};
};

struct LinkState {
    std::atomic<std::uint16_t> codecType{0};
    std::atomic<std::uint16_t> packTime{0};
    std::atomic<std::uint32_t> localAddress{0};  // host byte order
    std::atomic<std::uint16_t> localPort{0};
    std::atomic<std::uint32_t> remoteAddress{0};  // host byte order
    std::atomic<std::uint16_t> remotePort{0};
    // Symmetric RTP (the control's LatchPeer): a unicast peer's port is taken from its first
    // valid packet in a link's first seconds, from any port of its address. latchPending is
    // set at the start and cleared by the receive thread; latchedPort (0: none) is then the
    // port sent to and heard from.
    std::atomic<std::int32_t> latchPending{0};
    std::atomic<std::uint16_t> latchedPort{0};
    CUserName userName;
    std::atomic<HWND> controlWindow{nullptr};

    std::atomic<std::uint16_t> sequenceNumber{0};
    std::atomic<std::uint32_t> timestamp{0};
    std::atomic<std::uint32_t> ssrc{0};

    std::atomic<SOCKET> udpSocket{0};  // 0 (load time) and -1 mean none
    std::atomic<std::int32_t> multicast{0};
    std::atomic<HWAVEIN> waveInHandle{nullptr};
    std::atomic<HWAVEOUT> waveOutHandle{nullptr};
    CaptureBuffer captureBuffers[kCaptureBufferCount];
    PlayoutBuffer playoutBuffers[kPlayoutBufferCount];

    std::atomic<std::int32_t> captureStopped{0};
    std::atomic<std::int32_t> playoutReady{0};
    std::atomic<std::int32_t> transmitting{0};

    // Replaced only between runs, while no device is open.
    std::unique_ptr<CaptureAgc> agc;
    AdpcmState adpcmEncoder;  // capture thread only while running
    AdpcmState adpcmDecoder;  // reset at the start; each talker's own is in `playout`

    // Held-back payload: capture thread only; outlives a run.
    std::uint32_t pendingMs = 0;
    std::uint32_t pendingBytes = 0;
    alignas(16) std::uint8_t pendingPayload[kMaxPayloadBytes]{};

    // PlayoutDelay (-1 adaptive, 0 on arrival, N ms fixed): the control's, read by the
    // receive thread at each pass.
    std::atomic<std::int32_t> playoutDelay{-1};

    // SRTP. The keys a host gave for the next start and whether a start must have keys are
    // the user-interface thread's alone; the sessions are made by the start before any audio
    // thread runs and freed by the stop after the last one has left (srtpActive says which).
    SrtpKey sendKey;
    SrtpKey receiveKey;
    bool keysPending = false;
    bool srtpRequired = false;
    CSrtpSession srtp;
    std::atomic<std::int32_t> srtpActive{0};
    LineLimit protectLine;  // capture thread only; lastSample in ms here

    // RTCP. `rtcpMode` is the property's value for the next start (0 off, 1 on the next port,
    // 2 on the link's port); the start copies it to `rtcpRunning`.
    std::atomic<std::int32_t> rtcpMode{0};
    std::atomic<std::int32_t> rtcpRunning{0};
    std::atomic<SOCKET> rtcpSocket{INVALID_SOCKET};  // mode 1's own socket
    RtcpSender rtcpSender;                           // capture thread only while running
    RtcpSourceStats rtcpSource;                      // receive thread only while running
    RtcpShared rtcpShared;

    LinkCounters counters;
    ReceiveState receive;
    CPlayoutGroup playout;  // the receive thread's
};

LinkState& Link();

inline bool IsSocket(SOCKET s) {
    return s != 0 && s != INVALID_SOCKET;
}

// A local or remote address (host byte order) in 224.0.0.0 to 239.255.255.255.
inline bool IsMulticastAddress(std::uint32_t address) {
    const std::uint32_t top = address & 0xFF000000u;
    return top >= 0xE0000000u && top <= 0xEF000000u;
}

}  // namespace qv

// Receive-and-playout path: each timer tick reads what waits on the socket, checks it, decodes
// it by its payload type, meters it and queues it to the playout buffers, holding the queued
// audio to a small depth.
#include "link/playout.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <thread>
#include <utility>

#include "codecs/codec_table.h"
#include "diag/log.h"
#include "link/capture.h"
#include "link/link_state.h"
#include "link/meter.h"
#include "link/rtcp_link.h"
#include "link/rtp.h"
#include "link/sequence.h"
#include "link/udp.h"
#include "platform/realtime.h"
#include "platform/sockets.h"
#include "platform/timer.h"

namespace qv {

namespace {

constexpr UINT kHeaderSize = sizeof(WAVEHDR);
constexpr std::uint32_t kSamplesPerMs = 8;
// A tick reads what is waiting, up to this many datagrams (100,000 a second): enough to empty
// a queue that a flood fills, few enough that one tick stays short.
constexpr int kMaxDatagramsPerTick = 1000;
// Depth control. Queued audio beyond the arriving packet plus this is dropped at once; audio
// that stays queued beyond the target for a whole window (the least depth seen at any tick of
// it) is surplus, dropped from the next arrivals, so that after a burst the delay is back at
// its floor within a second. A window spans at least two packets.
constexpr std::uint32_t kMostSlackSamples = 120 * kSamplesPerMs;
constexpr std::uint32_t kTargetSamples = 10 * kSamplesPerMs;
constexpr std::uint32_t kWindowSamples = 300 * kSamplesPerMs;
constexpr std::uint32_t kLineIntervalSamples = 1000 * kSamplesPerMs;
// A jump of the sequence number this large is a sender that started over, not loss.

// 1 while a poll is between its playoutReady test and the end of its waveOutWrite. The close
// clears playoutReady and then waits for this to drop, so no buffer is written to a device
// that is being reset or closed. Only the user-interface thread waits; the poll never does.
std::atomic<std::int32_t> g_pollQueueing{0};

struct RejectionLine {
    const char* text;
    const char* gap;  // the blanks before the source position, as each line has always had
};
constexpr RejectionLine kRejectionLines[kRejectionKinds] = {
    {"recv Rtp data length equal 0!", "   "},
    {"RTP Header is not valid!!!", "  "},
    {"RTP Header payload type is not valid!!!", "  "},
    {"Datagram from unexpected sender", "   "},
    {"Codec currently is not support!!!", "  "},
    {"Have no buf to write audio out!", "  "},
    {"SRTP packet failed authentication, dropped!", "   "},
    {"SRTP packet replayed, dropped!", "   "},
    {"SRTP packet not accepted, dropped!", "   "},
    {"RTCP packet is not valid, dropped!", "   "},
};

// Counts a rejection of `kind`; returns the number of rejections the line about to be written
// stands for, or 0 when no line is due yet.
std::uint32_t LineDue(ReceiveState& rx, RejectionKind kind) {
    LineLimit& limit = rx.lines[kind];
    ++limit.count;
    if (limit.logged && rx.nowSample - limit.lastSample < kLineIntervalSamples) return 0;
    const std::uint32_t count = limit.count;
    limit.logged = true;
    limit.lastSample = rx.nowSample;
    limit.count = 0;
    return count;
}

void WriteLine(RejectionKind kind, const char* text, std::uint32_t count, int line) {
    const RejectionLine& l = kRejectionLines[kind];
    if (count > 1)
        LogMessage("%s (%u since the last line)%s%s(%d)", text, count, l.gap, __FILE__, line);
    else
        LogMessage("%s%s%s(%d)", text, l.gap, __FILE__, line);
}

void Reject(ReceiveState& rx, RejectionKind kind, int line) {
    if (const std::uint32_t count = LineDue(rx, kind))
        WriteLine(kind, kRejectionLines[kind].text, count, line);
}

// Audio the device still holds, by the receive clock: what was written less what has played
// since, in real time. Devices keep some of it beyond the buffers they hold (a sound card's
// own buffer), so only a floor comes from the buffers still in use: all but the one that may
// be playing.
std::uint32_t QueuedOnDevice(LinkState& link) {
    ReceiveState& rx = link.receive;
    std::uint32_t sum = 0, largest = 0;
    for (int i = 0; i < kPlayoutBufferCount; ++i) {
        PlayoutBuffer& buffer = link.playoutBuffers[i];
        if (rx.lostBuffer[i] || buffer.InUse().load(std::memory_order_acquire) == 0) continue;
        const std::uint32_t samples = buffer.header.dwBufferLength / 2;
        sum += samples;
        if (samples > largest) largest = samples;
    }
    std::uint64_t estimate = rx.playEndSample > rx.nowSample ? rx.playEndSample - rx.nowSample : 0;
    if (estimate < sum - largest) estimate = sum - largest;
    rx.playEndSample = rx.nowSample + estimate;
    return static_cast<std::uint32_t>(estimate);
}

std::uint32_t HeldSamples(const ReceiveState& rx) {
    std::uint32_t n = 0;
    for (std::uint32_t i = 0; i < rx.heldCount; ++i) {
        const HeldSegment& seg = rx.held[(rx.heldFirst + i) % kHeldSegments];
        n += seg.samples - seg.start;
    }
    return n;
}

// Writes held audio into free playout buffers, in order, while both last. Runs inside the
// poll's queueing mark with playoutReady seen as 1.
void FlushHeld(LinkState& link) {
    ReceiveState& rx = link.receive;
    LinkCounters& counters = link.counters;
    int next = 0;
    while (rx.heldCount > 0) {
        while (next < kPlayoutBufferCount &&
               (rx.lostBuffer[next] ||
                link.playoutBuffers[next].InUse().load(std::memory_order_acquire) != 0))
            ++next;
        if (next == kPlayoutBufferCount) return;
        PlayoutBuffer& buffer = link.playoutBuffers[next];
        HeldSegment& seg = rx.held[rx.heldFirst];
        const std::uint32_t samples = seg.samples - seg.start;
        if (rx.playEndSample < rx.nowSample) rx.playEndSample = rx.nowSample;
        std::memcpy(buffer.data, seg.data + seg.start, samples * 2);
        buffer.header.dwBufferLength = samples * 2;
        // Set before the write: the device may finish the buffer (and free it) at once.
        buffer.InUse().store(1, std::memory_order_relaxed);
        if (waveOutWrite(link.waveOutHandle.load(), &buffer.header, kHeaderSize) !=
            MMSYSERR_NOERROR) {
            // The buffer stays marked: it is not used again until the next OpenPlayout.
            rx.lostBuffer[next] = true;
            LogMessage("Error when output audio to speaker!  %s(%d)", __FILE__, __LINE__);
        } else {
            rx.playEndSample += samples;
            if (seg.startsPacket) counters.packetsPlayed.fetch_add(1, std::memory_order_relaxed);
        }
        rx.heldFirst = (rx.heldFirst + 1) % kHeldSegments;
        --rx.heldCount;
    }
}

}  // namespace

// Loss, reordering and jitter from the peer's headers (RFC 3550's estimators, simplified).
PacketOrder UpdateStatistics(LinkState& link, const RtpPayload& p) {
    ReceiveState& rx = link.receive;
    LinkCounters& counters = link.counters;
    const std::int64_t transit =
        static_cast<std::int64_t>(rx.nowSample) - static_cast<std::int64_t>(p.timestamp);
    const std::uint64_t elapsed = rx.nowSample - rx.lastArrivalSample;
    rx.lastArrivalSample = rx.nowSample;
    const SequenceStep step = FollowSequence(rx.maxSequence, p.sequenceNumber, elapsed);
    const bool newSource = !rx.haveSequence || p.ssrc != rx.ssrc;
    if (newSource || step.kind == SequenceStep::kRestart) {
        rx.haveSequence = true;
        rx.ssrc = p.ssrc;
        rx.maxSequence = p.sequenceNumber;
        rx.lastTransit = transit;
        return newSource ? PacketOrder::First : PacketOrder::Restart;
    }
    if (step.kind == SequenceStep::kNext) {
        counters.packetsLost.fetch_add(step.missing, std::memory_order_relaxed);
        rx.maxSequence = p.sequenceNumber;
    } else {
        // A late packet: it was counted lost when its successor came.
        counters.packetsReordered.fetch_add(1, std::memory_order_relaxed);
        if (counters.packetsLost.load(std::memory_order_relaxed) > 0)
            counters.packetsLost.fetch_sub(1, std::memory_order_relaxed);
    }
    // Timestamps wrap at 2^32: the difference is taken in their own width.
    std::int64_t d =
        static_cast<std::int32_t>(static_cast<std::uint32_t>(transit - rx.lastTransit));
    if (d < 0) d = -d;
    rx.lastTransit = transit;
    if (d > 0xFFFFFF) d = 0xFFFFFF;
    rx.jitterQ4 += static_cast<std::uint32_t>(d) - ((rx.jitterQ4 + 8) >> 4);
    counters.jitterSamples.store(rx.jitterQ4 >> 4, std::memory_order_relaxed);
    if (step.kind == SequenceStep::kLate) return PacketOrder::Late;
    return step.missing > 0 ? PacketOrder::Gap : PacketOrder::Next;
}

namespace {

// Follows the least depth of queued audio over a window of ticks; when even that stayed
// above the target, the excess is surplus to drop from what arrives next.
void FollowDepth(LinkState& link) {
    ReceiveState& rx = link.receive;
    const std::uint32_t queued = QueuedOnDevice(link) + HeldSamples(rx);
    if (rx.windowTicks == 0 || queued < rx.windowMin) rx.windowMin = queued;
    ++rx.windowTicks;
    std::uint64_t span = kWindowSamples;
    if (span < 2ull * rx.lastPacketSamples) span = 2ull * rx.lastPacketSamples;
    if (rx.nowSample - rx.windowStart < span) return;
    // A trim still under way has not shown in the depth yet: it is not asked for twice.
    if (rx.trimSamples == 0 && rx.windowMin > kTargetSamples)
        rx.trimSamples = rx.windowMin - kTargetSamples;
    rx.windowStart = rx.nowSample;
    rx.windowTicks = 0;
}

// How much of an arriving packet's `samples` to drop from its head: what the window found
// surplus, and at once whatever would queue more than the packet plus the most slack.
std::uint32_t SurplusToDrop(LinkState& link, std::uint32_t samples) {
    ReceiveState& rx = link.receive;
    rx.lastPacketSamples = samples;
    const std::uint32_t queued = QueuedOnDevice(link) + HeldSamples(rx);
    std::uint32_t drop = queued > kMostSlackSamples ? queued - kMostSlackSamples : 0;
    if (drop < rx.trimSamples) drop = rx.trimSamples;
    if (drop > samples) drop = samples;
    rx.trimSamples = rx.trimSamples > drop ? rx.trimSamples - drop : 0;
    return drop;
}

// With keys set, a datagram is authenticated and decrypted in place before anything reads it;
// false when it is dropped (counted, and its line written when one is due).
bool Unprotect(LinkState& link, std::uint8_t* area, int* n) {
    ReceiveState& rx = link.receive;
    LinkCounters& counters = link.counters;
    switch (link.srtp.UnprotectRtp(area, n)) {
        case SrtpVerdict::Ok:
            return true;
        case SrtpVerdict::AuthFailed:
            counters.srtpAuthFailures.fetch_add(1, std::memory_order_relaxed);
            Reject(rx, kRejectSrtpAuth, __LINE__);
            return false;
        case SrtpVerdict::Replayed:
            counters.srtpReplays.fetch_add(1, std::memory_order_relaxed);
            Reject(rx, kRejectSrtpReplay, __LINE__);
            return false;
        default:
            counters.srtpOtherFailures.fetch_add(1, std::memory_order_relaxed);
            Reject(rx, kRejectSrtpOther, __LINE__);
            return false;
    }
}

// A compound RTCP packet from the peer: read into the counters, or counted as refused.
void HandleRtcp(LinkState& link, std::uint8_t* area, int n) {
    ReceiveState& rx = link.receive;
    LinkCounters& counters = link.counters;
    switch (ReadRtcp(link, area, n)) {
        case RtcpReceipt::Accepted:
            return;
        case RtcpReceipt::AuthFailed:
            counters.srtpAuthFailures.fetch_add(1, std::memory_order_relaxed);
            Reject(rx, kRejectSrtpAuth, __LINE__);
            return;
        case RtcpReceipt::Replayed:
            counters.srtpReplays.fetch_add(1, std::memory_order_relaxed);
            Reject(rx, kRejectSrtpReplay, __LINE__);
            return;
        case RtcpReceipt::Other:
            counters.srtpOtherFailures.fetch_add(1, std::memory_order_relaxed);
            Reject(rx, kRejectSrtpOther, __LINE__);
            return;
        case RtcpReceipt::Malformed:
            counters.rtcpRejected.fetch_add(1, std::memory_order_relaxed);
            Reject(rx, kRejectRtcp, __LINE__);
            return;
    }
}

// Reports on their own port (RTCP mode 1): what waits there, a few a tick.
void ReadRtcpSocket(LinkState& link, std::uint8_t* area, int areaBytes) {
    for (int i = 0; i < 16; ++i) {
        SOCKADDR_IN from{};
        int fromLength = static_cast<int>(sizeof from);
        BeginSocketUse();
        const SOCKET s = link.rtcpSocket.load();
        const int n = IsSocket(s) ? recvfrom(s, reinterpret_cast<char*>(area), areaBytes, 0, &from,
                                             &fromLength)
                                  : -1;
        const int error = n < 0 && IsSocket(s) ? WSAGetLastError() : 0;
        EndSocketUse();
        if (n < 0) {
            if (error == WSAEMSGSIZE || error == WSAECONNRESET || error == WSAECONNREFUSED)
                continue;
            return;
        }
        if (!AcceptDatagramSender(from, 1)) {
            link.counters.rejectedSender.fetch_add(1, std::memory_order_relaxed);
            continue;
        }
        HandleRtcp(link, area, n);
    }
}

// One datagram of `n` bytes (0 or more) read from `from`.
void HandleDatagram(LinkState& link, std::uint8_t* area, int n, const SOCKADDR_IN& from) {
    ReceiveState& rx = link.receive;
    LinkCounters& counters = link.counters;
    if (!AcceptDatagramSender(from)) {
        counters.rejectedSender.fetch_add(1, std::memory_order_relaxed);
        if (const std::uint32_t count = LineDue(rx, kRejectSender)) {
            const std::uint32_t a = ntohl(from.sin_addr);
            char text[64];
            std::snprintf(text, sizeof text,
                          "Datagram from unexpected sender %u.%u.%u.%u:%u dropped!", a >> 24,
                          (a >> 16) & 0xFFu, (a >> 8) & 0xFFu, a & 0xFFu,
                          static_cast<unsigned>(ntohs(from.sin_port)));
            WriteLine(kRejectSender, text, count, __LINE__);
        }
        return;
    }
    if (n == 0) {
        counters.rejectedEmpty.fetch_add(1, std::memory_order_relaxed);
        Reject(rx, kRejectEmpty, __LINE__);
        return;
    }
    // RTCP multiplexed on the link's port (mode 2) is told apart by its packet type.
    if (link.rtcpRunning.load(std::memory_order_relaxed) == 2 && IsRtcpDatagram(area, n)) {
        HandleRtcp(link, area, n);
        return;
    }
    if (link.srtpActive.load(std::memory_order_acquire) != 0 && !Unprotect(link, area, &n)) return;
    RtpPayload p{};
    switch (ParseRtpPacket(area, n, &p)) {
        case RtpVerdict::Accepted:
            LatchDatagramSender(from);
            break;
        case RtpVerdict::BadHeader:
            counters.rejectedHeader.fetch_add(1, std::memory_order_relaxed);
            Reject(rx, kRejectHeader, __LINE__);
            return;
        case RtpVerdict::BadPayloadType:
            counters.rejectedPayloadType.fetch_add(1, std::memory_order_relaxed);
            Reject(rx, kRejectPayloadType, __LINE__);
            return;
    }
    const CodecInfo* receiver = CodecByType(link.codecType.load());
    // The payload type says how the peer coded it; the receiver's own codec type only decides
    // whether audio is played at all (4 and 5: none).
    const CodecInfo* codec = CodecByPayloadType(p.payloadType);
    if (!receiver || !codec || !codec->Available()) {
        counters.rejectedCodec.fetch_add(1, std::memory_order_relaxed);
        Reject(rx, kRejectCodec, __LINE__);
        return;
    }
    if (codec->payloadType != receiver->payloadType) {
        counters.payloadTypeMismatch.fetch_add(1, std::memory_order_relaxed);
        if (!rx.mismatchLogged) {
            rx.mismatchLogged = true;
            LogMessage("RTP payload type %u differs from codec type %u's, decoded as %s!   %s(%d)",
                       static_cast<unsigned>(p.payloadType),
                       static_cast<unsigned>(receiver->codecType), codec->name, __FILE__, __LINE__);
        }
    }
    const PacketOrder order = UpdateStatistics(link, p);
    if (link.rtcpRunning.load(std::memory_order_relaxed) != 0) RtcpNoteRtp(link, p);
    counters.packetsReceived.fetch_add(1, std::memory_order_relaxed);
    // A late packet's audio would play after what came later, and its codes would move the
    // codec's state on from the wrong place: it is dropped. After a gap the ADPCM decoder no
    // longer knows the sender's state and recovers it; a sender that started over (or a new
    // one) did so from the initial state.
    if (order == PacketOrder::Late) return;
    if (order == PacketOrder::First || order == PacketOrder::Restart)
        link.adpcmDecoder = AdpcmState{};
    if (order == PacketOrder::Gap || order == PacketOrder::Restart)
        AdpcmLoseTrack(&link.adpcmDecoder);

    // The whole payload is decoded, straight into free held segments (a buffer's worth each),
    // so that the codec's state follows the sender; what finds no segment is decoded all the
    // same, into the scratch area, and dropped.
    const bool plays = receiver->HasAudio() && codec->HasAudio();
    const std::uint32_t frames =
        plays ? static_cast<std::uint32_t>(p.length) / codec->frameBytes : 0;
    const std::uint32_t framesPerSegment = plays ? kSegmentSamples / codec->frameSamples : 0;
    alignas(16) std::int16_t scratch[kSegmentSamples];
    std::uint64_t weightedLevel = 0;
    std::uint32_t total = 0, stored = 0, unstored = 0;
    const std::uint8_t* in = area + p.offset;
    for (std::uint32_t done = 0; done < frames;) {
        const std::uint32_t f = frames - done < framesPerSegment ? frames - done : framesPerSegment;
        HeldSegment* seg = rx.heldCount + stored < kHeldSegments
                               ? &rx.held[(rx.heldFirst + rx.heldCount + stored) % kHeldSegments]
                               : nullptr;
        std::int16_t* out = seg ? seg->data : scratch;
        codec->decode(in + done * codec->frameBytes, f, out, &link.adpcmDecoder);
        const std::uint32_t samples = f * codec->frameSamples;
        weightedLevel += std::uint64_t{MeanAbsLevel(out, samples * 2)} * samples;
        total += samples;
        if (seg) {
            seg->start = 0;
            seg->samples = samples;
            seg->startsPacket = stored == 0;
            ++stored;
        } else {
            unstored += samples;
        }
        done += f;
    }
    // A payload without audio shows as silence and queues nothing.
    const std::uint32_t level = total ? static_cast<std::uint32_t>(weightedLevel / total) : 0;
    if (!UpdateMeter(kRemoteMeterId, level)) return;  // the control is gone
    if (total == 0) return;

    g_pollQueueing.store(1);
    if (link.playoutReady.load() != 1) {
        g_pollQueueing.store(0);
        return;
    }
    std::uint32_t drop = SurplusToDrop(link, total);
    if (drop) counters.droppedSurplusMs.fetch_add(drop / kSamplesPerMs, std::memory_order_relaxed);
    // The surplus goes from the head of what arrived: the device's queue is never taken back.
    std::uint32_t first = 0;
    while (first < stored) {
        HeldSegment& seg = rx.held[(rx.heldFirst + rx.heldCount + first) % kHeldSegments];
        if (drop < seg.samples) {
            seg.start = drop;
            break;
        }
        drop -= seg.samples;
        ++first;
    }
    if (first < stored) {
        // Whole segments dropped from the head are moved out of the way by taking the rest.
        for (std::uint32_t i = 0; first > 0 && i < stored - first; ++i)
            std::swap(rx.held[(rx.heldFirst + rx.heldCount + i) % kHeldSegments],
                      rx.held[(rx.heldFirst + rx.heldCount + first + i) % kHeldSegments]);
        rx.held[(rx.heldFirst + rx.heldCount) % kHeldSegments].startsPacket = true;
        rx.heldCount += stored - first;
    }
    if (unstored && drop < total) {
        counters.droppedNoBuffer.fetch_add(1, std::memory_order_relaxed);
        Reject(rx, kRejectNoBuffer, __LINE__);
    }
    FlushHeld(link);
    g_pollQueueing.store(0);
}

// The prepared length follows PackTime (its 16 bits, as the capture side counts them), held
// to 1 to 120 ms so that it is never 0 and never more than a buffer holds.
DWORD PreparedLength(SHORT packTime) {
    std::uint32_t ms = static_cast<std::uint16_t>(packTime);
    if (ms < 1) ms = 1;
    if (ms > kSegmentSamples / kSamplesPerMs) ms = kSegmentSamples / kSamplesPerMs;
    return static_cast<DWORD>(ms * 16);
}

}  // namespace

int OpenPlayout(SHORT packTime) {
    LinkState& link = Link();
    const WAVEFORMATEX format = LinkAudioFormat();
    HWAVEOUT device = nullptr;
    if (waveOutOpen(&device, WAVE_MAPPER, &format, reinterpret_cast<DWORD_PTR>(&PlayoutCallback), 0,
                    CALLBACK_FUNCTION) != MMSYSERR_NOERROR) {
        link.waveOutHandle.store(nullptr);
        LogMessage("Error to start audio out device!   %s(%d)", __FILE__, __LINE__);
        return 1;
    }
    link.waveOutHandle.store(device);
    const DWORD length = PreparedLength(packTime);
    for (PlayoutBuffer& buffer : link.playoutBuffers) {
        buffer.header = WAVEHDR{};
        buffer.header.lpData = buffer.data;
        buffer.header.dwBufferLength = length;
        if (waveOutPrepareHeader(device, &buffer.header, kHeaderSize) != MMSYSERR_NOERROR) {
            LogMessage("Error to prepare header for audio out device!   %s(%d)", __FILE__,
                       __LINE__);
            waveOutReset(device);
            waveOutClose(device);
            link.waveOutHandle.store(nullptr);
            return 1;
        }
    }
    link.playoutReady.store(1);
    return 0;
}

int ClosePlayout() {
    LinkState& link = Link();
    link.playoutReady.store(0);
    // A poll that saw playoutReady 1 finishes its write before the device is reset.
    while (g_pollQueueing.load() != 0) std::this_thread::yield();
    HWAVEOUT device = link.waveOutHandle.load();
    if (!device) return 0;
    waveOutReset(device);
    for (PlayoutBuffer& buffer : link.playoutBuffers)
        waveOutUnprepareHeader(device, &buffer.header, kHeaderSize);
    waveOutClose(device);
    link.waveOutHandle.store(nullptr);
    return 0;
}

void PlayoutCallback(HWAVEOUT, UINT msg, DWORD_PTR, DWORD_PTR param1, DWORD_PTR) {
    const CRealTimeScope realTime;
    switch (msg) {
        case WOM_OPEN:
            LogMessage("Audio out device opened!   %s(%d)", __FILE__, __LINE__);
            return;
        case WOM_CLOSE:
            LogMessage("Audio out device closed!   %s(%d)", __FILE__, __LINE__);
            return;
        case WOM_DONE:
            if (WAVEHDR* header = reinterpret_cast<WAVEHDR*>(param1))
                std::atomic_ref<DWORD_PTR>(header->dwUser).store(0, std::memory_order_release);
            return;
        default:
            LogMessage("Invalid audio out message!  %s(%d)", __FILE__, __LINE__);
            return;
    }
}

void ReceivePoll() {
    LinkState& link = Link();
    ReceiveState& rx = link.receive;
    // The receive clock follows the system's, not the count of ticks: ticks missed on a busy
    // machine come as one.
    const DWORD nowMs = timeGetTime();
    if (rx.clockStarted)
        rx.nowSample += std::uint64_t{static_cast<DWORD>(nowMs - rx.lastMs)} * kSamplesPerMs;
    rx.clockStarted = true;
    rx.lastMs = nowMs;

    // Held audio goes to the buffers that the device has given back since the last tick; held
    // audio of a closed device goes nowhere.
    g_pollQueueing.store(1);
    const bool ready = link.playoutReady.load() == 1;
    if (ready && !rx.playoutSeen) {
        for (bool& lost : rx.lostBuffer) lost = false;
        rx.playEndSample = rx.nowSample;
    }
    rx.playoutSeen = ready;
    if (ready) {
        FlushHeld(link);
        FollowDepth(link);
    } else {
        rx.heldCount = 0;
    }
    g_pollQueueing.store(0);

    // Room for the trailer of a protected packet only while keys are set: without them a
    // datagram is as long as it has always been allowed to be.
    alignas(16) std::uint8_t area[kReceiveAreaBytes + kSrtpMaxTrailerBytes];
    const int areaBytes =
        kReceiveAreaBytes +
        (link.srtpActive.load(std::memory_order_acquire) != 0 ? kSrtpMaxTrailerBytes : 0);
    if (link.rtcpRunning.load(std::memory_order_relaxed) == 1)
        ReadRtcpSocket(link, area, areaBytes);
    for (int i = 0; i < kMaxDatagramsPerTick; ++i) {
        SOCKADDR_IN from{};
        int fromLength = static_cast<int>(sizeof from);
        const SOCKET s = BeginSocketUse();
        if (!IsSocket(s)) {
            EndSocketUse();
            return;
        }
        const int n = recvfrom(s, reinterpret_cast<char*>(area), areaBytes, 0, &from, &fromLength);
        EndSocketUse();
        if (n < 0) {
            // The common case, an empty queue, ends the tick at once and says nothing.
            const int error = WSAGetLastError();
            if (error == WSAEMSGSIZE) {
                link.counters.droppedOversize.fetch_add(1, std::memory_order_relaxed);
                continue;
            }
            // An unreachable peer reported by the network is taken off the queue; read on.
            if (error == WSAECONNRESET || error == WSAECONNREFUSED) continue;
            return;
        }
        HandleDatagram(link, area, n, from);
    }
}

}  // namespace qv

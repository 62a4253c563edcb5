// Receive-and-playout path: each pass of the receive thread reads what waits on the socket,
// checks it and queues it in the playout buffer by its payload type, then feeds the device
// from the buffer while the device holds less than its low mark.
#include "link/playout.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <thread>

#include "codecs/codec_table.h"
#include "diag/log.h"
#include "link/capture.h"
#include "link/link_state.h"
#include "link/meter.h"
#include "link/playout_buffer.h"
#include "link/playout_trace.h"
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
// A pass reads what is waiting, up to this many datagrams, and then feeds the device before
// it reads on: a flood can delay the playout by one pass at most. Each datagram costs a copy
// into the buffer; decoding happens as the device needs the audio, so the work of a pass is
// bounded whatever the payloads hold.
constexpr int kMaxDatagramsPerPass = 256;
constexpr std::uint32_t kLineIntervalSamples = 1000 * kSamplesPerMs;
constexpr INT kRtcpLookMs = 250;
// A jump of the sequence number this large is a sender that started over, not loss.

// 1 while a pass is between its playoutReady test and the end of its waveOutWrite. The close
// clears playoutReady and then waits for this to drop, so no buffer is written to a device
// that is being reset or closed. Only the user-interface thread waits; the poll never does.
std::atomic<std::int32_t> g_pollQueueing{0};
// Counts the opens of the device, so that a pass knows one it has not fed yet.
std::atomic<std::uint32_t> g_playoutOpens{0};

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

// Audio the device still holds, in samples. A device that tells its position is taken at its
// word (written less played), so its own clock paces the feeding. The others are judged by the
// receive clock: what was written less what has played since in real time. Devices keep some
// of it beyond the buffers they hold (a sound card's own buffer), so only a floor comes from
// the buffers still in use: all but the one that may be playing.
std::uint32_t DeviceHeld(LinkState& link) {
    ReceiveState& rx = link.receive;
    if (!rx.positionUnknown) {
        MMTIME position{};
        position.wType = TIME_SAMPLES;
        const MMRESULT r =
            waveOutGetPosition(link.waveOutHandle.load(), &position, sizeof position);
        if (r == MMSYSERR_NOERROR) {
            const std::int32_t held =
                position.wType == TIME_SAMPLES
                    ? static_cast<std::int32_t>(rx.writtenSamples - position.u.sample)
                    : static_cast<std::int32_t>(rx.writtenBytes - position.u.cb) / 2;
            const std::uint32_t samples = held > 0 ? static_cast<std::uint32_t>(held) : 0;
            // Kept up, so that the estimate starts from here should the position fail.
            rx.playEndSample = rx.nowSample + samples;
            return samples;
        }
        if (r == MMSYSERR_NOTSUPPORTED) rx.positionUnknown = true;  // not asked again
    }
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

std::uint32_t Talkers(const LinkState& link) {
    std::uint32_t n = 0;
    for (std::uint32_t i = 0; i < kPlayoutStreams; ++i)
        if (link.playout.stream(i).state() == CPlayoutStream::State::Playing) ++n;
    return n;
}

// Whole milliseconds until `samples` have played, at least 1: a wait that ends before the
// receive clock moves on would find nothing to do.
INT MsFor(std::uint32_t samples) {
    const std::uint32_t ms = (samples + kSamplesPerMs - 1) / kSamplesPerMs;
    return static_cast<INT>(ms > 0 ? ms : 1);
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
    // The playout buffer puts a packet that came after a later one in its place, with each
    // talker's decoder state. Played on arrival, its audio would come after what came later
    // and its codes would move the decoder on from the wrong place: it is dropped.
    if (order == PacketOrder::Late && link.playout.config().mode == PlayoutMode::Arrival) return;

    // Codec types 4 and 5 play nothing; nor does anything before the device is ready.
    if (!receiver->HasAudio() || !codec->HasAudio()) return;
    if (link.playoutReady.load() != 1) return;
    IncomingPacket packet;
    packet.ssrc = p.ssrc;
    packet.seq = p.sequenceNumber;
    packet.timestamp = p.timestamp;
    packet.codec = codec;
    packet.payload = area + p.offset;
    packet.bytes = static_cast<std::uint32_t>(p.length);
    switch (link.playout.Insert(packet, rx.nowSample)) {
        case InsertResult::Discarded:
            counters.droppedNoBuffer.fetch_add(1, std::memory_order_relaxed);
            Reject(rx, kRejectNoBuffer, __LINE__);
            break;
        case InsertResult::Queued: {
            const std::uint32_t samples =
                static_cast<std::uint32_t>(p.length) / codec->frameBytes * codec->frameSamples;
            if (samples > rx.arrivedSamples) rx.arrivedSamples = samples;
            break;
        }
        default:
            break;
    }
}

// Feeds the device while it holds less than `high` and a talker has audio (or its
// concealment) for it; returns how long the pass may sleep. Runs inside the pass's queueing
// mark with playoutReady seen as 1.
INT FeedDevice(LinkState& link, std::uint32_t high) {
    ReceiveState& rx = link.receive;
    // A few pieces at most: one normally, more after the device ran dry.
    for (int pieces = 0; pieces < 4; ++pieces) {
        const std::uint32_t queued = DeviceHeld(link);
        if (!link.playout.Wants()) return WAIT_FOREVER;
        // Until the device falls to its low mark, when the next piece is due.
        if (queued >= high) return MsFor(queued - kDeviceLowSamples);
        int free = -1, inUse = 0;
        for (int i = 0; i < kPlayoutBufferCount; ++i) {
            if (rx.lostBuffer[i]) continue;
            if (link.playoutBuffers[i].InUse().load(std::memory_order_acquire) != 0)
                ++inUse;
            else if (free < 0)
                free = i;
        }
        // The device holds all five: it is behind, and gives one back soon.
        if (free < 0) return 2;
        // A second piece in one pass waits until the device has taken the first: a device
        // that finds buffers queued behind the one it plays takes its writer for a file
        // player and keeps whatever it holds, a stall's backlog too.
        if (pieces > 0 && inUse > 0)
            return queued > kDeviceLowSamples ? MsFor(queued - kDeviceLowSamples) : 2;
        PlayoutBuffer& buffer = link.playoutBuffers[free];
        auto* samples = reinterpret_cast<std::int16_t*>(buffer.data);
        const std::uint32_t n =
            link.playout.Pull(samples, kPlayoutBufferBytes / 2, rx.nowSample + queued, queued);
        if (n == 0) {
            // Over the low mark nothing is due; under it a missing packet is waited for
            // while the device still has a little to play, then concealed.
            if (queued > kDeviceLowSamples) return MsFor(queued - kDeviceLowSamples);
            return queued > kDeviceWaitSamples ? MsFor(queued - kDeviceWaitSamples) : 2;
        }
        // The remote meter shows what is heard, and drops to 0 once when it goes quiet.
        const std::uint32_t level = MeanAbsLevel(samples, n * 2);
        if (level > 0 || rx.meterShown) {
            rx.meterShown = level > 0;
            if (!UpdateMeter(kRemoteMeterId, level)) return WAIT_FOREVER;  // the control is gone
        }
        if (rx.playEndSample < rx.nowSample) rx.playEndSample = rx.nowSample;
        buffer.header.dwBufferLength = n * 2;
        // Set before the write: the device may finish the buffer (and free it) at once.
        buffer.InUse().store(1, std::memory_order_relaxed);
        if (waveOutWrite(link.waveOutHandle.load(), &buffer.header, kHeaderSize) !=
            MMSYSERR_NOERROR) {
            // The buffer stays marked: it is not used again until the next OpenPlayout.
            rx.lostBuffer[free] = true;
            LogMessage("Error when output audio to speaker!  %s(%d)", __FILE__, __LINE__);
            return 2;
        }
        rx.playEndSample += n;
        rx.writtenSamples += n;
        rx.writtenBytes += n * 2;
    }
    const std::uint32_t queued = DeviceHeld(link);
    return queued > kDeviceLowSamples ? MsFor(queued - kDeviceLowSamples) : 2;
}

void PublishCounters(LinkState& link) {
    const PlayoutStats& s = link.playout.stats();
    LinkCounters& c = link.counters;
    const auto ms = [](std::uint64_t samples) {
        const std::uint64_t v = samples / kSamplesPerMs;
        return static_cast<std::uint32_t>(v > 0xFFFFFFFFu ? 0xFFFFFFFFu : v);
    };
    const auto sat = [](std::uint64_t v) {
        return static_cast<std::uint32_t>(v > 0xFFFFFFFFu ? 0xFFFFFFFFu : v);
    };
    c.packetsPlayed.store(sat(s.packetsPlayed), std::memory_order_relaxed);
    c.playoutDelayMs.store(s.currentDelaySamples / static_cast<std::int32_t>(kSamplesPerMs),
                           std::memory_order_relaxed);
    c.playoutTargetMs.store(s.targetSamples / kSamplesPerMs, std::memory_order_relaxed);
    c.concealedMs.store(ms(s.concealedSamples), std::memory_order_relaxed);
    c.compressedMs.store(ms(s.compressedSamples), std::memory_order_relaxed);
    c.stretchedMs.store(ms(s.stretchedSamples), std::memory_order_relaxed);
    c.droppedLate.store(sat(s.droppedLate), std::memory_order_relaxed);
    c.droppedDuplicate.store(sat(s.droppedDuplicate), std::memory_order_relaxed);
    c.streamsRestarted.store(sat(s.restarts), std::memory_order_relaxed);
}

// The playout buffer as the link's settings say: the PlayoutDelay, and the link's own SSRC,
// which is never played (a group hears its own packets).
void ConfigurePlayout(LinkState& link, std::int32_t delay) {
    PlayoutConfig config = PlayoutConfigFor(delay);
    // Where every sender is heard (a group, or no peer named), a new talker must prove itself
    // and the link's own packets, which the group sends back, are not played. A unicast peer
    // is known by its address; one that is this endpoint itself (a call looped back for a
    // test) is played as before.
    const std::uint32_t remote = link.remoteAddress.load(std::memory_order_relaxed);
    config.probation = link.multicast.load(std::memory_order_relaxed) != 0 ||
                       IsMulticastAddress(remote) || remote == 0 ||
                       link.remotePort.load(std::memory_order_relaxed) == 0;
    config.haveOwnSsrc = config.probation;
    config.ownSsrc = link.ssrc.load(std::memory_order_relaxed);
    link.playout.Reset(config);
    link.playout.SetTrace(&AppendPlayoutTrace, nullptr);
    link.receive.playoutDelay = delay;
}

// The prepared length follows PackTime (its 16 bits, as the capture side counts them), held
// to 1 to 120 ms so that it is never 0 and never more than a buffer holds.
DWORD PreparedLength(SHORT packTime) {
    std::uint32_t ms = static_cast<std::uint16_t>(packTime);
    if (ms < 1) ms = 1;
    if (ms > kPlayoutBufferBytes / 2 / kSamplesPerMs) ms = kPlayoutBufferBytes / 2 / kSamplesPerMs;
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
    g_playoutOpens.fetch_add(1);
    link.playoutReady.store(1);
    return 0;
}

int ClosePlayout() {
    LinkState& link = Link();
    link.playoutReady.store(0);
    // A pass that saw playoutReady 1 finishes its write before the device is reset.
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

void ResetPlayout() {
    ConfigurePlayout(Link(), Link().playoutDelay.load());
}

namespace {
// Set by a pass that stopped reading at its limit: the next one must not wait.
bool g_moreWaiting = false;
// How long the last pass said the wait may sleep.
INT g_nextWait = WAIT_FOREVER;
}  // namespace

void ReceivePoll() {
    LinkState& link = Link();
    ReceiveState& rx = link.receive;
    // The receive clock follows the system's: passes come as datagrams and deadlines do.
    const DWORD nowMs = timeGetTime();
    if (rx.clockStarted)
        rx.nowSample += std::uint64_t{static_cast<DWORD>(nowMs - rx.lastMs)} * kSamplesPerMs;
    rx.clockStarted = true;
    rx.lastMs = nowMs;
    const std::int32_t delay = link.playoutDelay.load(std::memory_order_relaxed);
    if (delay != rx.playoutDelay) ConfigurePlayout(link, delay);

    g_moreWaiting = false;
    rx.arrivedSamples = 0;
    // Room for the trailer of a protected packet only while keys are set: without them a
    // datagram is as long as it has always been allowed to be.
    alignas(16) std::uint8_t area[kReceiveAreaBytes + kSrtpMaxTrailerBytes];
    const int areaBytes =
        kReceiveAreaBytes +
        (link.srtpActive.load(std::memory_order_acquire) != 0 ? kSrtpMaxTrailerBytes : 0);
    if (link.rtcpRunning.load(std::memory_order_relaxed) == 1)
        ReadRtcpSocket(link, area, areaBytes);
    for (int i = 0; i < kMaxDatagramsPerPass; ++i) {
        SOCKADDR_IN from{};
        int fromLength = static_cast<int>(sizeof from);
        const SOCKET s = BeginSocketUse();
        if (!IsSocket(s)) {
            EndSocketUse();
            break;
        }
        const int n = recvfrom(s, reinterpret_cast<char*>(area), areaBytes, 0, &from, &fromLength);
        EndSocketUse();
        if (n < 0) {
            // The common case, an empty queue, ends the reading at once and says nothing.
            const int error = WSAGetLastError();
            if (error == WSAEMSGSIZE) {
                link.counters.droppedOversize.fetch_add(1, std::memory_order_relaxed);
                continue;
            }
            // An unreachable peer reported by the network is taken off the queue; read on.
            if (error == WSAECONNRESET || error == WSAECONNREFUSED) continue;
            break;
        }
        // The one place every datagram passes before it is parsed.
        HandleDatagram(link, area, n, from);
        if (i + 1 == kMaxDatagramsPerPass) g_moreWaiting = true;
    }

    // Audio for the device; a closed device's buffer plays nothing and keeps nothing.
    g_pollQueueing.store(1);
    const bool ready = link.playoutReady.load() == 1;
    const std::uint32_t open = g_playoutOpens.load();
    if (ready && (!rx.playoutSeen || open != rx.playoutOpen)) {
        // A device opened since the last pass: nothing written, nothing lost yet.
        for (bool& lost : rx.lostBuffer) lost = false;
        rx.playEndSample = rx.nowSample;
        rx.writtenSamples = rx.writtenBytes = 0;
        rx.positionUnknown = false;
        rx.playoutOpen = open;
    }
    rx.playoutSeen = ready;
    // A pass that queued a packet of the one talker writes its audio at once, up to a packet
    // over the low mark, rather than wake again when the device falls to the mark: one
    // wake-up a packet. Several talkers come each on their own phase: a piece written ahead
    // of the mark would go without those whose next packet is not in yet.
    std::uint32_t arrived =
        rx.arrivedSamples < kMaxPullSamples ? rx.arrivedSamples : kMaxPullSamples;
    if (arrived > 0 && Talkers(link) > 1) arrived = 0;
    g_nextWait = ready ? FeedDevice(link, kDeviceLowSamples + arrived) : WAIT_FOREVER;
    g_pollQueueing.store(0);
    PublishCounters(link);
}

INT ReceiveWake(DWORD_PTR) {
    const CRealTimeScope realTime;
    ReceivePoll();
    if (g_moreWaiting) return 0;
    // RTCP on its own port (mode 1) is not what the wait watches: an idle link still looks
    // at it a few times a second, well within its reports' interval.
    if (Link().rtcpRunning.load(std::memory_order_relaxed) == 1 &&
        (g_nextWait == WAIT_FOREVER || g_nextWait > kRtcpLookMs))
        return kRtcpLookMs;
    return g_nextWait;
}

}  // namespace qv

// Capture-and-send path: wave-in device, gain control, coding, aggregation to PackTime, RTP.
#include "link/capture.h"

#include <atomic>
#include <cstring>
#include <thread>

#include "codecs/codec_table.h"
#include "diag/log.h"
#include "link/link_state.h"
#include "link/meter.h"
#include "link/rtcp_link.h"
#include "link/rtp.h"
#include "link/udp.h"
#include "platform/realtime.h"
#include "platform/sockets.h"
#include "platform/timer.h"

namespace qv {

namespace {

constexpr std::uint32_t kBufferMs = 60;
constexpr std::uint32_t kBufferSamples = kCaptureBufferBytes / 2;  // 480
constexpr std::uint32_t kLargestFrameBytes = kBufferSamples;       // G.711: one byte a sample
constexpr UINT kHeaderSize = sizeof(WAVEHDR);

std::atomic<std::int32_t> g_socketUsers{0};

// A start that failed after the device opened: hand back what was queued and close it.
void AbandonCapture(HWAVEIN device) {
    waveInReset(device);
    waveInClose(device);
    Link().waveInHandle.store(nullptr);
}

// Codes one work area with `codec` into `payload`. Returns false for a codec this build
// cannot code (the buffer is dropped); `*length` is the payload's size.
bool EncodeBuffer(const CodecInfo* codec, const std::int16_t* work, std::uint8_t* payload,
                  std::uint32_t* length, LinkState& link) {
    *length = 0;
    if (!codec || !codec->Available()) return false;
    if (!codec->HasAudio()) return true;
    const std::uint32_t frames = kBufferSamples / codec->frameSamples;
    codec->encode(work, frames, payload, &link.adpcmEncoder);
    *length = frames * codec->frameBytes;
    return true;
}

}  // namespace

std::uint32_t SendLineDue(LineLimit& limit) {
    const std::uint64_t nowMs = timeGetTime();
    ++limit.count;
    if (limit.logged && static_cast<DWORD>(nowMs - limit.lastSample) < 1000) return 0;
    const std::uint32_t count = limit.count;
    limit.logged = true;
    limit.lastSample = nowMs;
    limit.count = 0;
    return count;
}

// Sequentially consistent on both sides: a use that the stop's wait misses was counted after
// the stop marked the socket gone, so it reads -1 and never touches the old descriptor.
SOCKET BeginSocketUse() {
    g_socketUsers.fetch_add(1);
    return Link().udpSocket.load();
}

void EndSocketUse() {
    g_socketUsers.fetch_sub(1);
}

void WaitForSocketUsers() {
    while (g_socketUsers.load() != 0) std::this_thread::yield();
}

WAVEFORMATEX LinkAudioFormat() {
    return PcmFormat(8000, 1, 16);
}

int OpenCapture() {
    LinkState& link = Link();
    const WAVEFORMATEX format = LinkAudioFormat();
    HWAVEIN device = nullptr;
    if (waveInOpen(&device, WAVE_MAPPER, &format, reinterpret_cast<DWORD_PTR>(&CaptureCallback), 0,
                   CALLBACK_FUNCTION) != MMSYSERR_NOERROR) {
        link.waveInHandle.store(nullptr);
        LogMessage("Error to start audio in device!   %s(%d)", __FILE__, __LINE__);
        return 1;
    }
    link.waveInHandle.store(device);
    for (CaptureBuffer& buffer : link.captureBuffers) {
        buffer.header = WAVEHDR{};
        buffer.header.lpData = buffer.data;
        buffer.header.dwBufferLength = kCaptureBufferBytes;
        if (waveInPrepareHeader(device, &buffer.header, kHeaderSize) != MMSYSERR_NOERROR) {
            LogMessage("Error to prepare header for audio in device!\t%s(%d)", __FILE__, __LINE__);
            AbandonCapture(device);
            return 1;
        }
        if (waveInAddBuffer(device, &buffer.header, kHeaderSize) != MMSYSERR_NOERROR) {
            LogMessage("Error to add buffer for audio in device!\t%s(%d)", __FILE__, __LINE__);
            AbandonCapture(device);
            return 1;
        }
    }
    if (waveInStart(device) != MMSYSERR_NOERROR) {
        LogMessage("Error to start audio in device!\t%s(%d)", __FILE__, __LINE__);
        AbandonCapture(device);
        return 1;
    }
    // Until here a buffer the device hands back is not queued again (captureStopped is 1).
    link.captureStopped.store(0);
    return 0;
}

int CloseCapture() {
    LinkState& link = Link();
    // First: the buffers that stop and reset hand back go no further than the gain control.
    link.captureStopped.store(1);
    HWAVEIN device = link.waveInHandle.load();
    if (!device) return 0;
    waveInStop(device);
    waveInReset(device);
    for (CaptureBuffer& buffer : link.captureBuffers)
        waveInUnprepareHeader(device, &buffer.header, kHeaderSize);
    waveInClose(device);
    link.waveInHandle.store(nullptr);
    return 0;
}

void CaptureCallback(HWAVEIN device, UINT msg, DWORD_PTR, DWORD_PTR param1, DWORD_PTR) {
    const CRealTimeScope realTime;
    switch (msg) {
        case WIM_OPEN:
            LogMessage("Audio in device opened!   %s(%d)", __FILE__, __LINE__);
            return;
        case WIM_CLOSE:
            LogMessage("Audio in device closed!   %s(%d)", __FILE__, __LINE__);
            return;
        case WIM_DATA:
            break;
        default:
            LogMessage("Invalid audio out message!   %s(%d)", __FILE__, __LINE__);
            return;
    }
    WAVEHDR* header = reinterpret_cast<WAVEHDR*>(param1);
    if (!header) return;
    LinkState& link = Link();

    // The work area is this callback's own: the device may refill the buffer at once.
    alignas(16) std::int16_t work[kBufferSamples];
    DWORD recorded = header->dwBytesRecorded;
    if (recorded > header->dwBufferLength) recorded = header->dwBufferLength;
    if (recorded > static_cast<DWORD>(kCaptureBufferBytes)) recorded = kCaptureBufferBytes;
    const std::int32_t samples = static_cast<std::int32_t>(recorded / 2);
    const auto* input = reinterpret_cast<const std::int16_t*>(header->lpData);
    if (input && samples > 0) {
        if (CaptureAgc* agc = link.agc.get())
            agc->ProcessBlock(input, work, samples);
        else
            std::memcpy(work, input, static_cast<std::size_t>(samples) * 2);
    }
    // A short buffer is coded whole: its missing tail is silence, never stale samples.
    if (samples < static_cast<std::int32_t>(kBufferSamples))
        std::memset(work + (samples > 0 ? samples : 0), 0,
                    (kBufferSamples - static_cast<std::uint32_t>(samples > 0 ? samples : 0)) * 2);

    if (link.captureStopped.load() == 1) return;  // the buffer stays out of the device
    waveInAddBuffer(device ? device : link.waveInHandle.load(), header, kHeaderSize);
    RtcpCaptureTick(link);  // reports ride on the capture's wake-ups
    if (recorded == 0) return;

    if (link.transmitting.load() == 0) {
        link.timestamp.fetch_add(kBufferSamples, std::memory_order_relaxed);
        link.adpcmEncoder = AdpcmState{};
        return;
    }

    const std::uint32_t level = MeanAbsLevel(work, recorded);
    if (!UpdateMeter(kLocalMeterId, level)) return;  // the control is gone

    alignas(16) std::uint8_t payload[kLargestFrameBytes];
    std::uint32_t length = 0;
    const CodecInfo* codec = CodecByType(link.codecType.load());
    if (!EncodeBuffer(codec, work, payload, &length, link)) {
        LogMessage("Audio Codec currently not supported!   %s(%d)", __FILE__, __LINE__);
        return;
    }
    if (codec->HasAudio()) link.pendingMs += kBufferMs;

    // A packet carries at most kMaxPayloadBytes: when this payload would not fit behind what
    // is held (a PackTime beyond what the codec can carry, or a negative one), what is held
    // goes out first and this buffer starts the next packet.
    if (link.pendingBytes + length > static_cast<std::uint32_t>(kMaxPayloadBytes)) {
        SendPacket(nullptr, 0);
        link.pendingMs = kBufferMs;
    }
    const std::uint32_t packTime = link.packTime.load();
    if (link.pendingMs < packTime) {
        if (length) std::memcpy(link.pendingPayload + link.pendingBytes, payload, length);
        link.pendingBytes += length;
        return;
    }
    SendPacket(payload, length);
}

void SendPacket(const std::uint8_t* payload, std::uint32_t length) {
    LinkState& link = Link();
    if (!payload) length = 0;
    // The held bytes and the current ones make one run in capture order; never past the area.
    std::uint32_t held = link.pendingBytes;
    if (held > static_cast<std::uint32_t>(kMaxPayloadBytes)) held = kMaxPayloadBytes;
    const std::uint32_t room = kMaxPayloadBytes - held;
    if (length > room) length = room;
    if (length) std::memcpy(link.pendingPayload + held, payload, length);

    alignas(16) std::uint8_t packet[kSendAreaBytes + kSrtpMaxTrailerBytes];
    int size = BuildRtpPacket(link.pendingPayload, held + length, link, packet);
    link.pendingBytes = 0;
    link.pendingMs = 0;
    if (size <= 0) return;  // the codec type changed to one without a payload type
    // With keys set nothing leaves in the clear: a packet that cannot be protected is dropped.
    if (link.srtpActive.load(std::memory_order_acquire) != 0) {
        // The stop's BYE may hold the send session for a moment: this packet then stays.
        RtcpShared& shared = link.rtcpShared;
        if (shared.sendClaim.exchange(1, std::memory_order_acquire) != 0) return;
        const SrtpVerdict verdict = link.srtp.ProtectRtp(packet, &size);
        shared.sendClaim.store(0, std::memory_order_release);
        if (verdict != SrtpVerdict::Ok) {
            link.counters.srtpSendFailures.fetch_add(1, std::memory_order_relaxed);
            if (const std::uint32_t count = SendLineDue(link.protectLine))
                LogMessage(
                    "SRTP could not protect a packet, not sent (%u since the last line)!   %s(%d)",
                    count, __FILE__, __LINE__);
            return;
        }
    }

    const SOCKADDR_IN to = MakeSockAddr(link.remoteAddress.load(), PeerPort());
    const SOCKET s = BeginSocketUse();
    int sent =
        sendto(s, reinterpret_cast<const char*>(packet), size, 0, &to, static_cast<int>(sizeof to));
    // A connected socket reports the refusal of an earlier datagram (the peer was not listening
    // yet) on the next send, which then has not gone out: this packet is sent once more.
    if (sent == SOCKET_ERROR && WSAGetLastError() == WSAECONNREFUSED)
        sent = sendto(s, reinterpret_cast<const char*>(packet), size, 0, &to,
                      static_cast<int>(sizeof to));
    EndSocketUse();
    LinkCounters& counters = link.counters;
    if (sent == SOCKET_ERROR) {
        counters.sendFailures.fetch_add(1, std::memory_order_relaxed);
        LogMessage("send RTP data failed(%s)!   %s(%d)", WsaErrorName(WSAGetLastError()), __FILE__,
                   __LINE__);
    } else if (sent < size) {
        counters.sendFailures.fetch_add(1, std::memory_order_relaxed);
        LogMessage("send RTP data return len(%d) less than sendlen(%d)!   %s(%d)", sent, size,
                   __FILE__, __LINE__);
    } else {
        counters.packetsSent.fetch_add(1, std::memory_order_relaxed);
        link.rtcpShared.payloadOctets.fetch_add(held + length, std::memory_order_relaxed);
    }
}

}  // namespace qv

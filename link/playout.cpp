// Receive-and-playout path: one datagram per timer tick, checked, decoded with the receiver's
// codec, metered and queued in the first free playout buffer.
#include "link/playout.h"

#include <atomic>
#include <cstring>
#include <thread>

#include "codecs/adpcm.h"
#include "codecs/g711.h"
#include "codecs/g729.h"
#include "diag/log.h"
#include "link/capture.h"
#include "link/link_state.h"
#include "link/meter.h"
#include "link/rtp.h"
#include "link/udp.h"
#include "platform/sockets.h"

namespace qv {

namespace {

constexpr std::uint32_t kDecodeSamples = kPlayoutBufferBytes / 2;  // 960, 120 ms
constexpr UINT kHeaderSize = sizeof(WAVEHDR);

// 1 while a poll is between its playoutReady test and the end of its waveOutWrite. The close
// clears playoutReady and then waits for this to drop, so no buffer is written to a device
// that is being reset or closed. Only the user-interface thread waits; the poll never does.
std::atomic<std::int32_t> g_pollQueueing{0};

// Decodes `n` payload bytes into `out` (room for kDecodeSamples) by the receiver's codec.
// Returns the decoded byte count; `*cut` is set when the payload held more than fits.
std::uint32_t DecodePayload(std::uint16_t codec, const std::uint8_t* in, std::uint32_t n,
                            std::int16_t* out, bool* cut, LinkState& link) {
    *cut = false;
    switch (codec) {
        case 1:
        case 2: {
            if (n > kDecodeSamples) {
                n = kDecodeSamples;
                *cut = true;
            }
            return codec == 1 ? MuLawDecodeBlock(in, n, out) : ALawDecodeBlock(in, n, out);
        }
        case 3: {
            std::uint32_t count = 2 * n;
            if (count > kDecodeSamples) {
                count = kDecodeSamples;
                *cut = true;
            }
            AdpcmDecode(in, out, static_cast<std::int32_t>(count), &link.adpcmDecoder);
            return 2 * count;
        }
        case 6: {
            std::uint32_t frames = n / kG729FrameBytes;
            if (frames > kDecodeSamples / kG729FrameSamples) {
                frames = kDecodeSamples / kG729FrameSamples;
                *cut = true;
            }
            for (std::uint32_t k = 0; k < frames; ++k)
                G729DecodeFrame(in + kG729FrameBytes * k, out + kG729FrameSamples * k, 0);
            return frames * kG729FrameSamples * 2;
        }
        default:  // 4 and 5: no audio
            return 0;
    }
}

// The prepared length follows PackTime (its 16 bits, as the capture side counts them), held
// to 1 to 120 ms so that it is never 0 and never more than a buffer holds.
DWORD PreparedLength(SHORT packTime) {
    std::uint32_t ms = static_cast<std::uint16_t>(packTime);
    if (ms < 1) ms = 1;
    if (ms > kDecodeSamples / 8) ms = kDecodeSamples / 8;
    return static_cast<DWORD>(ms * 16);
}

}  // namespace

int OpenPlayout(SHORT packTime) {
    LinkState& link = Link();
    const WAVEFORMATEX format = LinkAudioFormat();
    HWAVEOUT device = nullptr;
    if (waveOutOpen(&device, WAVE_MAPPER, &format, reinterpret_cast<DWORD_PTR>(&PlayoutCallback),
                    0, CALLBACK_FUNCTION) != MMSYSERR_NOERROR) {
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
    LinkCounters& counters = link.counters;
    alignas(16) std::uint8_t area[kReceiveAreaBytes];
    SOCKADDR_IN from{};
    int fromLength = static_cast<int>(sizeof from);
    const SOCKET s = BeginSocketUse();
    if (!IsSocket(s)) {
        EndSocketUse();
        return;
    }
    const int n = recvfrom(s, reinterpret_cast<char*>(area), kReceiveAreaBytes, 0, &from,
                           &fromLength);
    EndSocketUse();
    if (n < 0) return;  // nothing waiting, or a read error: silent
    if (!AcceptDatagramSender(from)) return;
    if (n == 0) {
        counters.rejectedEmpty.fetch_add(1, std::memory_order_relaxed);
        LogMessage("recv Rtp data length equal 0!   %s(%d)", __FILE__, __LINE__);
        return;
    }
    RtpPayload payload{};
    if (!ParseRtpPacket(area, n, &payload)) return;

    const std::uint16_t codec = link.codecType.load();
    if (codec < 1 || codec > 6 || (codec == 6 && !G729Available())) {
        counters.rejectedCodec.fetch_add(1, std::memory_order_relaxed);
        LogMessage("Codec currently is not support!!!  %s(%d)", __FILE__, __LINE__);
        return;
    }
    alignas(16) std::int16_t decoded[kDecodeSamples];
    bool cut = false;
    const std::uint32_t bytes =
        DecodePayload(codec, area + payload.offset, static_cast<std::uint32_t>(payload.length),
                      decoded, &cut, link);
    // A payload longer than a buffer plays its first 120 ms; the rest is counted as dropped.
    if (cut) counters.droppedOversize.fetch_add(1, std::memory_order_relaxed);
    counters.packetsReceived.fetch_add(1, std::memory_order_relaxed);

    // A payload without audio shows as silence and queues nothing.
    const std::uint32_t level = bytes ? MeanAbsLevel(decoded, bytes) : 0;
    if (!UpdateMeter(kRemoteMeterId, level)) return;  // the control is gone
    if (bytes == 0) return;

    g_pollQueueing.store(1);
    if (link.playoutReady.load() != 1) {
        g_pollQueueing.store(0);
        return;
    }
    PlayoutBuffer* chosen = nullptr;
    for (PlayoutBuffer& buffer : link.playoutBuffers) {
        if (buffer.InUse().load(std::memory_order_acquire) == 0) {
            chosen = &buffer;
            break;
        }
    }
    if (!chosen) {
        g_pollQueueing.store(0);
        counters.droppedNoBuffer.fetch_add(1, std::memory_order_relaxed);
        LogMessage("Have no buf to write audio out!  %s(%d)", __FILE__, __LINE__);
        return;
    }
    std::memcpy(chosen->data, decoded, bytes);
    chosen->header.dwBufferLength = bytes;
    // Set before the write: the device may finish the buffer (and free it) at once.
    chosen->InUse().store(1, std::memory_order_relaxed);
    if (waveOutWrite(link.waveOutHandle.load(), &chosen->header, kHeaderSize) != MMSYSERR_NOERROR) {
        // The buffer stays marked: it is not used again until the next OpenPlayout.
        LogMessage("Error when output audio to speaker!  %s(%d)", __FILE__, __LINE__);
    } else {
        counters.packetsPlayed.fetch_add(1, std::memory_order_relaxed);
    }
    g_pollQueueing.store(0);
}

}  // namespace qv

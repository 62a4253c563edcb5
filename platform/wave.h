// Wave-device family: capture (wave-in) and playout (wave-out) with buffer queues and
// completion callbacks.
//
// The callback (WAVEINPROC/WAVEOUTPROC) runs on the device's own thread with the WIM_/WOM_
// messages, WIM_DATA and WOM_DONE once for each buffer in the order the buffers were queued.
// Inside it:
//   - it may: read and write the buffer it was handed and the buffers it owns; queue a buffer
//     again on its own device (waveInAddBuffer, waveOutWrite: these never wait, lock or
//     allocate); store to atomics; write a diagnostic line for a rare event.
//   - it may not: call waveInStop, waveInReset, waveInClose, waveOutReset or waveOutClose on
//     its own device (each waits for the callback to end, so each fails there with
//     MMSYSERR_ERROR); open a device or prepare or unprepare a header; allocate, take a lock,
//     sleep or wait for another thread.
// waveInStop/waveInReset/waveInClose and the waveOut counterparts, called from any other
// thread, return only after the device thread has left the callback, and Reset hands every
// queued buffer back through the callback before it returns. After Close no callback runs.
#pragma once
#include "platform/wintypes.h"

namespace qv {

struct WaveIn_;
struct WaveOut_;
using HWAVEIN = WaveIn_*;
using HWAVEOUT = WaveOut_*;

constexpr UINT WAVE_MAPPER = 0xFFFFFFFFu;
constexpr DWORD CALLBACK_NULL = 0x00000000;
constexpr DWORD CALLBACK_WINDOW = 0x00010000;
constexpr DWORD CALLBACK_FUNCTION = 0x00030000;
constexpr WORD WAVE_FORMAT_PCM = 1;

constexpr UINT WOM_OPEN = 0x3BB;   // 955
constexpr UINT WOM_CLOSE = 0x3BC;  // 956
constexpr UINT WOM_DONE = 0x3BD;   // 957
constexpr UINT WIM_OPEN = 0x3BE;   // 958
constexpr UINT WIM_CLOSE = 0x3BF;  // 959
constexpr UINT WIM_DATA = 0x3C0;   // 960

constexpr DWORD WHDR_DONE = 0x01;
constexpr DWORD WHDR_PREPARED = 0x02;
constexpr DWORD WHDR_INQUEUE = 0x10;

struct WAVEFORMATEX {
    WORD wFormatTag;
    WORD nChannels;
    DWORD nSamplesPerSec;
    DWORD nAvgBytesPerSec;
    WORD nBlockAlign;
    WORD wBitsPerSample;
    WORD cbSize;
};

// A consistent PCM format record: block alignment and byte rate follow from the rest.
constexpr WAVEFORMATEX PcmFormat(DWORD samplesPerSec, WORD channels, WORD bitsPerSample) {
    const WORD align = static_cast<WORD>(channels * bitsPerSample / 8);
    return WAVEFORMATEX{WAVE_FORMAT_PCM, channels, samplesPerSec, samplesPerSec * align, align,
                        bitsPerSample,   0};
}

struct WAVEHDR {
    char* lpData;
    DWORD dwBufferLength;
    DWORD dwBytesRecorded;
    DWORD_PTR dwUser;
    DWORD dwFlags;
    DWORD dwLoops;
    WAVEHDR* lpNext;
    DWORD_PTR reserved;
};

// waveOutGetPosition: how far the device has played, in the unit asked for (TIME_BYTES or
// TIME_SAMPLES; another unit is answered in bytes, with wType changed, as the original does).
constexpr UINT TIME_MS = 0x0001;
constexpr UINT TIME_SAMPLES = 0x0002;
constexpr UINT TIME_BYTES = 0x0004;
struct MMTIME {
    UINT wType;
    union {
        DWORD ms;
        DWORD sample;
        DWORD cb;
    } u;
};

using WAVEINPROC = void (*)(HWAVEIN h, UINT msg, DWORD_PTR instance, DWORD_PTR p1, DWORD_PTR p2);
using WAVEOUTPROC = void (*)(HWAVEOUT h, UINT msg, DWORD_PTR instance, DWORD_PTR p1, DWORD_PTR p2);

class IWaveDevices {
public:
    virtual ~IWaveDevices() = default;
    // `callback` is a WAVEINPROC when flags hold CALLBACK_FUNCTION; 0 with CALLBACK_NULL.
    virtual MMRESULT waveInOpen(HWAVEIN* handle, UINT device, const WAVEFORMATEX* format,
                                DWORD_PTR callback, DWORD_PTR instance, DWORD flags) = 0;
    virtual MMRESULT waveInPrepareHeader(HWAVEIN h, WAVEHDR* hdr, UINT size) = 0;
    virtual MMRESULT waveInUnprepareHeader(HWAVEIN h, WAVEHDR* hdr, UINT size) = 0;
    virtual MMRESULT waveInAddBuffer(HWAVEIN h, WAVEHDR* hdr, UINT size) = 0;
    virtual MMRESULT waveInStart(HWAVEIN h) = 0;
    virtual MMRESULT waveInStop(HWAVEIN h) = 0;
    virtual MMRESULT waveInReset(HWAVEIN h) = 0;
    virtual MMRESULT waveInClose(HWAVEIN h) = 0;

    virtual MMRESULT waveOutOpen(HWAVEOUT* handle, UINT device, const WAVEFORMATEX* format,
                                 DWORD_PTR callback, DWORD_PTR instance, DWORD flags) = 0;
    virtual MMRESULT waveOutPrepareHeader(HWAVEOUT h, WAVEHDR* hdr, UINT size) = 0;
    virtual MMRESULT waveOutUnprepareHeader(HWAVEOUT h, WAVEHDR* hdr, UINT size) = 0;
    virtual MMRESULT waveOutWrite(HWAVEOUT h, WAVEHDR* hdr, UINT size) = 0;
    virtual MMRESULT waveOutReset(HWAVEOUT h) = 0;
    virtual MMRESULT waveOutClose(HWAVEOUT h) = 0;
    // What the device has played of what was written since the open or the last reset, so
    // that written - played is the device's own delay. Lock-free and non-blocking: callbacks
    // and the timer may ask. Devices that cannot tell say MMSYSERR_NOTSUPPORTED.
    virtual MMRESULT waveOutGetPosition(HWAVEOUT h, MMTIME* time, UINT size) {
        (void)h;
        (void)time;
        (void)size;
        return MMSYSERR_NOTSUPPORTED;
    }
};

MMRESULT waveInOpen(HWAVEIN* handle, UINT device, const WAVEFORMATEX* format, DWORD_PTR callback,
                    DWORD_PTR instance, DWORD flags);
MMRESULT waveInPrepareHeader(HWAVEIN h, WAVEHDR* hdr, UINT size);
MMRESULT waveInUnprepareHeader(HWAVEIN h, WAVEHDR* hdr, UINT size);
MMRESULT waveInAddBuffer(HWAVEIN h, WAVEHDR* hdr, UINT size);
MMRESULT waveInStart(HWAVEIN h);
MMRESULT waveInStop(HWAVEIN h);
MMRESULT waveInReset(HWAVEIN h);
MMRESULT waveInClose(HWAVEIN h);
MMRESULT waveOutOpen(HWAVEOUT* handle, UINT device, const WAVEFORMATEX* format, DWORD_PTR callback,
                     DWORD_PTR instance, DWORD flags);
MMRESULT waveOutPrepareHeader(HWAVEOUT h, WAVEHDR* hdr, UINT size);
MMRESULT waveOutUnprepareHeader(HWAVEOUT h, WAVEHDR* hdr, UINT size);
MMRESULT waveOutWrite(HWAVEOUT h, WAVEHDR* hdr, UINT size);
MMRESULT waveOutReset(HWAVEOUT h);
MMRESULT waveOutClose(HWAVEOUT h);
MMRESULT waveOutGetPosition(HWAVEOUT h, MMTIME* time, UINT size);

}  // namespace qv

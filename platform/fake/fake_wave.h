// Scriptable wave devices for logic tests. Nothing happens on its own: the test delivers each
// captured buffer (DeliverCapture) and finishes each played one (CompletePlayout), and the
// callbacks run on the calling thread. Each call is written to the call log, headers named
// by their index among the headers that device has seen (its first prepare or queueing):
//   "waveInOpen(WAVE_MAPPER, 8000Hz 1ch 16bit, function)", "waveInPrepareHeader(#0, 960)",
//   "waveInAddBuffer(#0)", "waveInStart()", "waveOutWrite(#2, 960)", "waveOutReset()" ...
// A call on a handle that is not open logs "(invalid handle)" and returns
// MMSYSERR_INVALHANDLE. Failures().Fail("waveInAddBuffer", MMSYSERR_NOMEM, 3) makes the third
// waveInAddBuffer fail with that code and change nothing.
//
// It checks what the real devices check: a header must be prepared (WAVERR_UNPREPARED) and
// its size at least sizeof(WAVEHDR) (MMSYSERR_INVALPARAM); a queued header cannot be queued
// again, unprepared or left behind by a close (WAVERR_STILLPLAYING); the format must be
// consistent PCM (WAVERR_BADFORMAT); only WAVE_MAPPER and device 0 exist.
//
// Open sends WIM_OPEN/WOM_OPEN and close WIM_CLOSE/WOM_CLOSE through a CALLBACK_FUNCTION
// callback. waveInReset and waveOutReset hand back every header queued when they were
// called (capture ones with dwBytesRecorded 0) through WIM_DATA/WOM_DONE.
//
// State is kept per opened handle; the test helpers act on the most recently opened device
// of that direction that is still open. Any thread may call in; the lock is never held
// while a callback runs, so callbacks may call back into the device. As on the real
// devices, a device's callback may queue buffers but may not stop, reset or close that
// device: those calls are logged and fail with MMSYSERR_ERROR.
#pragma once
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/fake/call_log.h"
#include "platform/wave.h"

namespace qv::fake {

class CFakeWave : public IWaveDevices {
public:
    struct PlayedBuffer {
        int index;                // header index on its device
        std::vector<char> bytes;  // dwBufferLength bytes, as written
        std::vector<std::int16_t> Samples() const;
    };

    explicit CFakeWave(CCallLog& log = Calls()) : m_log(log) {}
    ~CFakeWave() override;

    MMRESULT waveInOpen(HWAVEIN* handle, UINT device, const WAVEFORMATEX* format,
                        DWORD_PTR callback, DWORD_PTR instance, DWORD flags) override;
    MMRESULT waveInPrepareHeader(HWAVEIN h, WAVEHDR* hdr, UINT size) override;
    MMRESULT waveInUnprepareHeader(HWAVEIN h, WAVEHDR* hdr, UINT size) override;
    MMRESULT waveInAddBuffer(HWAVEIN h, WAVEHDR* hdr, UINT size) override;
    MMRESULT waveInStart(HWAVEIN h) override;
    MMRESULT waveInStop(HWAVEIN h) override;
    MMRESULT waveInReset(HWAVEIN h) override;
    MMRESULT waveInClose(HWAVEIN h) override;
    MMRESULT waveOutOpen(HWAVEOUT* handle, UINT device, const WAVEFORMATEX* format,
                         DWORD_PTR callback, DWORD_PTR instance, DWORD flags) override;
    MMRESULT waveOutPrepareHeader(HWAVEOUT h, WAVEHDR* hdr, UINT size) override;
    MMRESULT waveOutUnprepareHeader(HWAVEOUT h, WAVEHDR* hdr, UINT size) override;
    MMRESULT waveOutWrite(HWAVEOUT h, WAVEHDR* hdr, UINT size) override;
    MMRESULT waveOutReset(HWAVEOUT h) override;
    MMRESULT waveOutClose(HWAVEOUT h) override;
    // MMSYSERR_NOTSUPPORTED, as on the devices that cannot tell, until the test sets a
    // position (SetPlayoutPosition); not written to the call log, since passes ask often.
    MMRESULT waveOutGetPosition(HWAVEOUT h, MMTIME* time, UINT size) override;

    // --- capture, driven by the test ---
    // The oldest queued capture header gets min(bytes, its length) bytes of `samples`,
    // dwBytesRecorded, WHDR_DONE (WHDR_INQUEUE cleared) and goes to the callback with
    // WIM_DATA. False when no capture device is open and started or none is queued.
    bool DeliverCapture(const std::int16_t* samples, DWORD bytes);
    // The same with every sample equal to `value`.
    bool DeliverCaptureConstant(std::int16_t value, DWORD bytes = 960);
    std::size_t QueuedCaptureCount() const;
    bool CaptureOpen() const;
    bool CaptureStarted() const;
    HWAVEIN CaptureHandle() const;  // null when none is open
    WAVEFORMATEX LastCaptureFormat() const;
    int CaptureOpenCount() const;  // successful waveInOpen calls so far
    // Headers the current capture device has seen, by index.
    std::vector<WAVEHDR*> CaptureHeaders() const;

    // --- playout, driven by the test ---
    // The oldest written header is played: its bytes join Played(), it gets WHDR_DONE and
    // goes to the callback with WOM_DONE. False when none is queued.
    bool CompletePlayout();
    std::size_t QueuedPlayoutCount() const;
    std::vector<PlayedBuffer> Played() const;
    void ClearPlayed();
    bool PlayoutOpen() const;
    HWAVEOUT PlayoutHandle() const;
    WAVEFORMATEX LastPlayoutFormat() const;
    int PlayoutOpenCount() const;
    // From now on the current playout device says it has played `samples` since it opened
    // (TIME_SAMPLES; in bytes when another unit is asked for). A device opened later cannot
    // tell until this is called again.
    void SetPlayoutPosition(DWORD samples);
    std::vector<WAVEHDR*> PlayoutHeaders() const;

    CFailures& Failures() { return m_failures; }
    // Devices opened and not closed by every fake of the process (a fake gone with devices
    // open leaves them counted): for the tests' after-test check.
    static int OpenInProcess();

private:
    struct Device {
        std::uintptr_t id = 0;
        bool capture = true;
        bool open = true;
        bool started = false;
        WAVEFORMATEX format{};
        DWORD_PTR callback = 0;
        DWORD_PTR instance = 0;
        DWORD flags = 0;
        std::vector<WAVEHDR*> seen;
        std::deque<WAVEHDR*> queue;
        bool hasPosition = false;
        DWORD position = 0;  // samples played
    };
    struct Notice {
        const CFakeWave* wave = nullptr;
        DWORD_PTR callback = 0;
        DWORD_PTR instance = 0;
        std::uintptr_t handle = 0;
        bool capture = true;
    };

    MMRESULT Open(bool capture, HWAVEIN* hin, HWAVEOUT* hout, UINT device,
                  const WAVEFORMATEX* format, DWORD_PTR callback, DWORD_PTR instance, DWORD flags);
    MMRESULT Prepare(bool capture, std::uintptr_t h, WAVEHDR* hdr, UINT size);
    MMRESULT Unprepare(bool capture, std::uintptr_t h, WAVEHDR* hdr, UINT size);
    MMRESULT Queue(bool capture, std::uintptr_t h, WAVEHDR* hdr, UINT size);
    MMRESULT Reset(bool capture, std::uintptr_t h);
    MMRESULT Close(bool capture, std::uintptr_t h);
    Device* Find(bool capture, std::uintptr_t h) const;  // open devices only; lock held
    Device* FindForHeader(const char* op, bool capture, std::uintptr_t h, const WAVEHDR* hdr,
                          MMRESULT* refused);
    Device* Current(bool capture) const;  // lock held
    static int IndexOf(Device& d, WAVEHDR* hdr);
    Notice NoticeOf(const Device& d) const;
    // True while this thread runs the callback of device `h` of this fake.
    bool InOwnCallback(std::uintptr_t h) const;
    static void Notify(const Notice& n, UINT msg, WAVEHDR* hdr);
    bool Injected(const char* op, MMRESULT* code);

    CCallLog& m_log;
    CFailures m_failures;
    mutable std::mutex m_mutex;
    std::vector<std::unique_ptr<Device>> m_devices;
    std::vector<PlayedBuffer> m_played;
    std::uintptr_t m_nextId = 0x100;
    int m_captureOpens = 0;
    int m_playoutOpens = 0;
};

}  // namespace qv::fake

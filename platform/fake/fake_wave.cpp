/*
 * Plays the part of capture and playout wave devices, with one set of private helpers serving both
 * directions through a `capture` flag. An open adds a Device to m_devices; headers wait in its
 * queue until a delivery, a completion or a reset takes them out and reports them to the callback.
 * Device state changes under m_mutex, and what a callback needs is copied into a Notice there, so
 * Notify() can run once the lock is released. A header's dwFlags follow its path from prepared to
 * in queue to done. Closed devices stay in the list, marked as not open, so their formats can
 * still be asked for.
 */
#include "platform/fake/fake_wave.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>

namespace qv::fake {
namespace {

// Bits 16 to 18 of the open flags hold the callback type; the other bits are ignored when the type
// is compared.
constexpr DWORD kCallbackTypeMask = 0x00070000;

std::string DeviceText(UINT device) {
    // WAVE_MAPPER is the largest UINT, so it is logged by name rather than as 4294967295.
    return device == WAVE_MAPPER ? "WAVE_MAPPER" : std::to_string(device);
}

std::string FormatText(const WAVEFORMATEX* f) {
    if (!f) return "no format";
    std::string s = std::to_string(f->nSamplesPerSec) + "Hz " + std::to_string(f->nChannels) +
                    "ch " + std::to_string(f->wBitsPerSample) + "bit";
    if (f->wFormatTag != WAVE_FORMAT_PCM) s += " tag " + std::to_string(f->wFormatTag);
    return s;
}

std::string CallbackText(DWORD flags) {
    switch (flags & kCallbackTypeMask) {
        case CALLBACK_NULL:
            return "null";
        case CALLBACK_FUNCTION:
            return "function";
        case CALLBACK_WINDOW:
            return "window";
        default:
            // The shift brings the type down to a small number: flags of 0x00050000 give "callback
            // type 5".
            return "callback type " + std::to_string((flags & kCallbackTypeMask) >> 16);
    }
}

// Accepts 8 or 16 bit PCM whose derived fields agree with the basic ones. For 44100 Hz, 2 channels
// and 16 bits, nBlockAlign must be 2 * 16 / 8 = 4 and nAvgBytesPerSec 44100 * 4 = 176400.
bool ConsistentPcm(const WAVEFORMATEX& f) {
    if (f.wFormatTag != WAVE_FORMAT_PCM) return false;
    if (f.nChannels == 0 || (f.wBitsPerSample != 8 && f.wBitsPerSample != 16)) return false;
    if (f.nSamplesPerSec == 0) return false;
    if (f.nBlockAlign != f.nChannels * f.wBitsPerSample / 8) return false;
    return f.nAvgBytesPerSec == f.nSamplesPerSec * f.nBlockAlign;
}

const char* Op(bool capture, const char* in, const char* out) {
    return capture ? in : out;
}

// Both overloads turn a handle back into the Device id it was made from in Open(), so the shared
// helpers need not know the handle type.
std::uintptr_t H(HWAVEIN h) {
    return reinterpret_cast<std::uintptr_t>(h);
}
std::uintptr_t H(HWAVEOUT h) {
    return reinterpret_cast<std::uintptr_t>(h);
}

// The device whose callback this thread is in (0: none). The real devices run a callback on
// the device's own thread, which cannot wait for itself to leave it.
thread_local const CFakeWave* t_callbackWave = nullptr;
// Atomic because it is shared by all instances, while m_mutex guards just one of them.
std::atomic<int> g_openInProcess{0};
// Meaningful only together with t_callbackWave: each fake numbers its devices from 0x100, so the
// same handle value can exist in two fakes.
thread_local std::uintptr_t t_callbackHandle = 0;

}  // namespace

int CFakeWave::OpenInProcess() {
    return g_openInProcess.load();
}

bool CFakeWave::InOwnCallback(std::uintptr_t h) const {
    return t_callbackWave == this && t_callbackHandle == h && h != 0;
}

std::vector<std::int16_t> CFakeWave::PlayedBuffer::Samples() const {
    // An odd last byte is dropped: 5 bytes give 2 samples. Copying with memcpy avoids reading the
    // char buffer through a differently typed pointer.
    std::vector<std::int16_t> out(bytes.size() / 2);
    if (!out.empty()) std::memcpy(out.data(), bytes.data(), out.size() * 2);
    return out;
}

CFakeWave::~CFakeWave() = default;

// Asks whether the test has scripted a failure for `op`. `code` is written only when the answer is
// true, so callers must return it only then. They log the call beforehand and ask before changing
// device state, which lets a scripted failure leave the device as it was.
bool CFakeWave::Injected(const char* op, MMRESULT* code) {
    int c = 0;
    if (!m_failures.ShouldFail(op, &c)) return false;
    *code = static_cast<MMRESULT>(c);
    return true;
}

// The direction must match as well as the id, so a playout handle given to a capture call counts
// as invalid. The pointer stays good when m_devices grows, because the vector holds unique_ptrs
// and entries are not removed, but the fields behind it still need the lock.
CFakeWave::Device* CFakeWave::Find(bool capture, std::uintptr_t h) const {
    for (const auto& d : m_devices)
        if (d->id == h && d->open && d->capture == capture) return d.get();
    return nullptr;
}

CFakeWave::Device* CFakeWave::Current(bool capture) const {
    // Walks from the newest device back: if 0x100 is open and the later 0x101 of the same
    // direction is closed, the result is 0x100.
    for (auto it = m_devices.rbegin(); it != m_devices.rend(); ++it)
        if ((*it)->open && (*it)->capture == capture) return it->get();
    return nullptr;
}

// Gives a header a stable number by its address, adding it on first sight; the third distinct
// header gets 2. Entries are never taken out, so unprepare and queue again keeps the number, and a
// different header placed at the same address inherits it.
int CFakeWave::IndexOf(Device& d, WAVEHDR* hdr) {
    auto it = std::find(d.seen.begin(), d.seen.end(), hdr);
    if (it != d.seen.end()) return static_cast<int>(it - d.seen.begin());
    d.seen.push_back(hdr);
    return static_cast<int>(d.seen.size()) - 1;
}

// Copies all that Notify() needs while the lock is held, since the Device must not be read after
// it is released.
CFakeWave::Notice CFakeWave::NoticeOf(const Device& d) const {
    Notice n;
    n.wave = this;
    // For CALLBACK_NULL the field stays 0, even if the caller passed a callback value, and
    // Notify() then does nothing.
    if ((d.flags & kCallbackTypeMask) == CALLBACK_FUNCTION) n.callback = d.callback;
    n.instance = d.instance;
    n.handle = d.id;
    n.capture = d.capture;
    return n;
}

// Must be called without m_mutex held: the callback may call back into the fake, and the mutex is
// not recursive.
void CFakeWave::Notify(const Notice& n, UINT msg, WAVEHDR* hdr) {
    if (!n.callback) return;
    const DWORD_PTR p1 = reinterpret_cast<DWORD_PTR>(hdr);
    // Saves the thread's previous callback mark and puts it back on leaving the scope, even by an
    // exception. This matters when one callback triggers another, for example by delivering to a
    // second device: the outer device must be recognised again afterwards.
    struct CInCallback {
        const CFakeWave* wave = t_callbackWave;
        std::uintptr_t handle = t_callbackHandle;
        ~CInCallback() {
            t_callbackWave = wave;
            t_callbackHandle = handle;
        }
    } restore;
    t_callbackWave = n.wave;
    t_callbackHandle = n.handle;
    // The two callback types differ in their handle parameter, so the stored value is cast back to
    // the type that fits the direction.
    if (n.capture)
        reinterpret_cast<WAVEINPROC>(n.callback)(reinterpret_cast<HWAVEIN>(n.handle), msg,
                                                 n.instance, p1, 0);
    else
        reinterpret_cast<WAVEOUTPROC>(n.callback)(reinterpret_cast<HWAVEOUT>(n.handle), msg,
                                                  n.instance, p1, 0);
}

MMRESULT CFakeWave::Open(bool capture, HWAVEIN* hin, HWAVEOUT* hout, UINT device,
                         const WAVEFORMATEX* format, DWORD_PTR callback, DWORD_PTR instance,
                         DWORD flags) {
    const char* op = Op(capture, "waveInOpen", "waveOutOpen");
    m_log.Add(std::string(op) + "(" + DeviceText(device) + ", " + FormatText(format) + ", " +
              CallbackText(flags) + ")");
    // Cleared before any check, so a refused open leaves the caller with a null handle, not a
    // stale one.
    if (hin) *hin = nullptr;
    if (hout) *hout = nullptr;
    MMRESULT code = 0;
    // Comes before the argument checks, so a scripted code wins over the one that bad arguments
    // would give.
    if (Injected(op, &code)) return code;
    if ((capture ? !hin : !hout) || !format) return MMSYSERR_INVALPARAM;
    if (device != WAVE_MAPPER && device != 0) return MMSYSERR_BADDEVICEID;
    if (!ConsistentPcm(*format)) return WAVERR_BADFORMAT;
    const DWORD type = flags & kCallbackTypeMask;
    // A window callback is named in the log but refused here, as are the other types that Notify()
    // could not serve.
    if (type != CALLBACK_NULL && type != CALLBACK_FUNCTION) return MMSYSERR_INVALPARAM;
    if (type == CALLBACK_FUNCTION && !callback) return MMSYSERR_INVALPARAM;
    Notice n;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto d = std::make_unique<Device>();
        // Ids only count up, so the handle of a closed device is not given to a later one and
        // calls on it keep failing.
        d->id = m_nextId++;
        d->capture = capture;
        d->format = *format;
        d->callback = callback;
        d->instance = instance;
        d->flags = flags;
        // Stored before WIM_OPEN/WOM_OPEN: the callback may already look at it.
        if (capture)
            *hin = reinterpret_cast<HWAVEIN>(d->id);
        else
            *hout = reinterpret_cast<HWAVEOUT>(d->id);
        // Has to come before the move below, which leaves `d` null.
        n = NoticeOf(*d);
        m_devices.push_back(std::move(d));
        // The conditional yields the counter itself, so the increment lands on the one for this
        // direction.
        ++(capture ? m_captureOpens : m_playoutOpens);
        g_openInProcess.fetch_add(1);
    }
    // The device is already in the list, so the callback can prepare and queue headers on the new
    // handle straight away.
    Notify(n, capture ? WIM_OPEN : WOM_OPEN, nullptr);
    return MMSYSERR_NOERROR;
}

// The device a header call names, or null with the call logged and its refusal; lock held.
CFakeWave::Device* CFakeWave::FindForHeader(const char* op, bool capture, std::uintptr_t h,
                                            const WAVEHDR* hdr, MMRESULT* refused) {
    // The handle is checked before the header, so a bad handle with a null header reports the
    // handle. Either refusal returns to the caller before scripted failures are asked for, unlike
    // in Open().
    Device* d = Find(capture, h);
    if (!d) {
        m_log.Add(std::string(op) + "(invalid handle)");
        *refused = MMSYSERR_INVALHANDLE;
        return nullptr;
    }
    if (!hdr) {
        m_log.Add(std::string(op) + "(null)");
        *refused = MMSYSERR_INVALPARAM;
        return nullptr;
    }
    return d;
}

MMRESULT CFakeWave::Prepare(bool capture, std::uintptr_t h, WAVEHDR* hdr, UINT size) {
    const char* op = Op(capture, "waveInPrepareHeader", "waveOutPrepareHeader");
    std::lock_guard<std::mutex> lock(m_mutex);
    MMRESULT refused = 0;
    Device* d = FindForHeader(op, capture, h, hdr, &refused);
    if (!d) return refused;
    // IndexOf() numbers the header here, so it keeps its index even if the call is then refused.
    m_log.Add(std::string(op) + "(#" + std::to_string(IndexOf(*d, hdr)) + ", " +
              std::to_string(hdr->dwBufferLength) + ")");
    MMRESULT code = 0;
    if (Injected(op, &code)) return code;
    // A null data pointer is accepted only with a length of 0.
    if (size < sizeof(WAVEHDR) || (!hdr->lpData && hdr->dwBufferLength)) return MMSYSERR_INVALPARAM;
    // Only sets the flag, so preparing an already prepared header succeeds again.
    hdr->dwFlags |= WHDR_PREPARED;
    return MMSYSERR_NOERROR;
}

MMRESULT CFakeWave::Unprepare(bool capture, std::uintptr_t h, WAVEHDR* hdr, UINT size) {
    const char* op = Op(capture, "waveInUnprepareHeader", "waveOutUnprepareHeader");
    std::lock_guard<std::mutex> lock(m_mutex);
    MMRESULT refused = 0;
    Device* d = FindForHeader(op, capture, h, hdr, &refused);
    if (!d) return refused;
    m_log.Add(std::string(op) + "(#" + std::to_string(IndexOf(*d, hdr)) + ")");
    MMRESULT code = 0;
    if (Injected(op, &code)) return code;
    if (size < sizeof(WAVEHDR)) return MMSYSERR_INVALPARAM;
    // The header has to come back first, through a delivery, a completion or a reset. One that was
    // never prepared passes and simply stays unprepared.
    if (hdr->dwFlags & WHDR_INQUEUE) return WAVERR_STILLPLAYING;
    hdr->dwFlags &= ~WHDR_PREPARED;
    return MMSYSERR_NOERROR;
}

// Serves both waveInAddBuffer and waveOutWrite. Only the pointer is stored, so the caller must
// keep the header and its data alive until the callback or the flags show it has come back.
MMRESULT CFakeWave::Queue(bool capture, std::uintptr_t h, WAVEHDR* hdr, UINT size) {
    const char* op = Op(capture, "waveInAddBuffer", "waveOutWrite");
    std::lock_guard<std::mutex> lock(m_mutex);
    MMRESULT refused = 0;
    Device* d = FindForHeader(op, capture, h, hdr, &refused);
    if (!d) return refused;
    const int index = IndexOf(*d, hdr);
    m_log.Add(std::string(op) + "(#" + std::to_string(index) +
              (capture ? std::string() : ", " + std::to_string(hdr->dwBufferLength)) + ")");
    MMRESULT code = 0;
    if (Injected(op, &code)) return code;
    if (size < sizeof(WAVEHDR)) return MMSYSERR_INVALPARAM;
    if (!(hdr->dwFlags & WHDR_PREPARED)) return WAVERR_UNPREPARED;
    if (hdr->dwFlags & WHDR_INQUEUE) return WAVERR_STILLPLAYING;
    // An empty header is refused for capture, but a playout one of length 0 is queued and later
    // completes with no bytes.
    if (capture && hdr->dwBufferLength == 0) return MMSYSERR_INVALPARAM;
    // Clearing WHDR_DONE removes the mark of the previous round: prepared and done becomes
    // prepared and in queue. Without it, code polling the flag would take the header as finished
    // at once.
    hdr->dwFlags = (hdr->dwFlags | WHDR_INQUEUE) & ~WHDR_DONE;
    if (capture) hdr->dwBytesRecorded = 0;
    d->queue.push_back(hdr);
    return MMSYSERR_NOERROR;
}

// Takes the whole queue under the lock, then reports the headers oldest first without it. Playout
// headers returned this way do not join m_played; only CompletePlayout() records there.
MMRESULT CFakeWave::Reset(bool capture, std::uintptr_t h) {
    const char* op = Op(capture, "waveInReset", "waveOutReset");
    std::deque<WAVEHDR*> returned;
    Notice n;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        Device* d = Find(capture, h);
        m_log.Add(std::string(op) + (d ? "()" : "(invalid handle)"));
        if (!d) return MMSYSERR_INVALHANDLE;
        if (InOwnCallback(h)) return MMSYSERR_ERROR;  // it would wait for itself
        MMRESULT code = 0;
        if (Injected(op, &code)) return code;
        // Capture needs a new waveInStart before DeliverCapture() works again.
        d->started = false;
        // Only what is queued now: a header queued again from the callback stays queued.
        returned.swap(d->queue);
        // All the flags are updated before the first callback. With #0 and #1 queued, the callback
        // for #0 already sees #1 as done and may queue either of them again.
        for (WAVEHDR* hdr : returned) {
            hdr->dwFlags = (hdr->dwFlags | WHDR_DONE) & ~WHDR_INQUEUE;
            if (capture) hdr->dwBytesRecorded = 0;
        }
        n = NoticeOf(*d);
    }
    for (WAVEHDR* hdr : returned) Notify(n, capture ? WIM_DATA : WOM_DONE, hdr);
    return MMSYSERR_NOERROR;
}

MMRESULT CFakeWave::Close(bool capture, std::uintptr_t h) {
    const char* op = Op(capture, "waveInClose", "waveOutClose");
    Notice n;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        Device* d = Find(capture, h);
        m_log.Add(std::string(op) + (d ? "()" : "(invalid handle)"));
        if (!d) return MMSYSERR_INVALHANDLE;
        if (InOwnCallback(h)) return MMSYSERR_ERROR;  // it would wait for itself
        MMRESULT code = 0;
        if (Injected(op, &code)) return code;
        // Nothing is handed back here, so a caller with queued headers must reset before closing.
        if (!d->queue.empty()) return WAVERR_STILLPLAYING;
        // Marked closed before the close message goes out, so calls on this handle from that
        // callback get MMSYSERR_INVALHANDLE. The entry itself stays for LastCaptureFormat() and
        // LastPlayoutFormat().
        d->open = false;
        d->started = false;
        g_openInProcess.fetch_sub(1);
        n = NoticeOf(*d);
    }
    Notify(n, capture ? WIM_CLOSE : WOM_CLOSE, nullptr);
    return MMSYSERR_NOERROR;
}

// The public wave calls mostly just choose the direction and pass on; the rules live in the shared
// helpers. Only start, stop and the position query do their own work.
MMRESULT CFakeWave::waveInOpen(HWAVEIN* handle, UINT device, const WAVEFORMATEX* format,
                               DWORD_PTR callback, DWORD_PTR instance, DWORD flags) {
    return Open(true, handle, nullptr, device, format, callback, instance, flags);
}

MMRESULT CFakeWave::waveInPrepareHeader(HWAVEIN h, WAVEHDR* hdr, UINT size) {
    return Prepare(true, H(h), hdr, size);
}
MMRESULT CFakeWave::waveInUnprepareHeader(HWAVEIN h, WAVEHDR* hdr, UINT size) {
    return Unprepare(true, H(h), hdr, size);
}
MMRESULT CFakeWave::waveInAddBuffer(HWAVEIN h, WAVEHDR* hdr, UINT size) {
    return Queue(true, H(h), hdr, size);
}

MMRESULT CFakeWave::waveInStart(HWAVEIN h) {
    std::lock_guard<std::mutex> lock(m_mutex);
    Device* d = Find(true, H(h));
    m_log.Add(d ? "waveInStart()" : "waveInStart(invalid handle)");
    if (!d) return MMSYSERR_INVALHANDLE;
    MMRESULT code = 0;
    if (Injected("waveInStart", &code)) return code;
    // No queued header is required; DeliverCapture() returns false until there is one. Starting is
    // allowed from the device's own callback, unlike stopping.
    d->started = true;
    return MMSYSERR_NOERROR;
}

MMRESULT CFakeWave::waveInStop(HWAVEIN h) {
    std::lock_guard<std::mutex> lock(m_mutex);
    Device* d = Find(true, H(h));
    m_log.Add(d ? "waveInStop()" : "waveInStop(invalid handle)");
    if (!d) return MMSYSERR_INVALHANDLE;
    if (InOwnCallback(H(h))) return MMSYSERR_ERROR;  // it would wait for itself
    MMRESULT code = 0;
    if (Injected("waveInStop", &code)) return code;
    // The queue is left alone and no callback runs, so the same headers can be filled after a
    // restart. Reset() is the call that returns them.
    d->started = false;
    return MMSYSERR_NOERROR;
}

MMRESULT CFakeWave::waveInReset(HWAVEIN h) {
    return Reset(true, H(h));
}
MMRESULT CFakeWave::waveInClose(HWAVEIN h) {
    return Close(true, H(h));
}

MMRESULT CFakeWave::waveOutOpen(HWAVEOUT* handle, UINT device, const WAVEFORMATEX* format,
                                DWORD_PTR callback, DWORD_PTR instance, DWORD flags) {
    return Open(false, nullptr, handle, device, format, callback, instance, flags);
}

MMRESULT CFakeWave::waveOutPrepareHeader(HWAVEOUT h, WAVEHDR* hdr, UINT size) {
    return Prepare(false, H(h), hdr, size);
}
MMRESULT CFakeWave::waveOutUnprepareHeader(HWAVEOUT h, WAVEHDR* hdr, UINT size) {
    return Unprepare(false, H(h), hdr, size);
}
MMRESULT CFakeWave::waveOutWrite(HWAVEOUT h, WAVEHDR* hdr, UINT size) {
    return Queue(false, H(h), hdr, size);
}
MMRESULT CFakeWave::waveOutReset(HWAVEOUT h) {
    return Reset(false, H(h));
}
MMRESULT CFakeWave::waveOutClose(HWAVEOUT h) {
    return Close(false, H(h));
}

bool CFakeWave::DeliverCapture(const std::int16_t* samples, DWORD bytes) {
    WAVEHDR* hdr = nullptr;
    Notice n;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        Device* d = Current(true);
        if (!d || !d->started || d->queue.empty()) return false;
        hdr = d->queue.front();
        // Taken out before the callback, so the callback can queue the same header again, and a
        // reset running meanwhile does not return it a second time.
        d->queue.pop_front();
        n = NoticeOf(*d);
    }
    // The header is out of the queue: nobody else touches it until the callback has it.
    const DWORD n_bytes = std::min(bytes, hdr->dwBufferLength);
    // Bytes beyond the header's length are dropped, not carried to the next one: 1000 bytes into a
    // 960 byte header record 960. Null `samples` copies nothing and records 0, yet the header
    // still completes.
    if (n_bytes && samples) std::memcpy(hdr->lpData, samples, n_bytes);
    hdr->dwBytesRecorded = samples ? n_bytes : 0;
    // Cleared only after the data is in place; until then Queue() refuses the header with
    // WAVERR_STILLPLAYING.
    hdr->dwFlags = (hdr->dwFlags | WHDR_DONE) & ~WHDR_INQUEUE;
    Notify(n, WIM_DATA, hdr);
    return true;
}

bool CFakeWave::DeliverCaptureConstant(std::int16_t value, DWORD bytes) {
    // Rounds up so the copy cannot read past the end: 961 bytes need 481 samples, which is 962
    // bytes.
    std::vector<std::int16_t> samples((bytes + 1) / 2, value);
    return DeliverCapture(samples.data(), bytes);
}

std::size_t CFakeWave::QueuedCaptureCount() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    Device* d = Current(true);
    return d ? d->queue.size() : 0;
}

bool CFakeWave::CaptureOpen() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return Current(true) != nullptr;
}

bool CFakeWave::CaptureStarted() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    Device* d = Current(true);
    // Also false after a stop or reset, though the device is still open.
    return d && d->started;
}

HWAVEIN CFakeWave::CaptureHandle() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    Device* d = Current(true);
    return d ? reinterpret_cast<HWAVEIN>(d->id) : nullptr;
}

WAVEFORMATEX CFakeWave::LastCaptureFormat() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Closed devices count too, so a test can check the format after the device has been closed.
    // With no capture device so far, the result is all zeros.
    for (auto it = m_devices.rbegin(); it != m_devices.rend(); ++it)
        if ((*it)->capture) return (*it)->format;
    return WAVEFORMATEX{};
}

int CFakeWave::CaptureOpenCount() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_captureOpens;
}

std::vector<WAVEHDR*> CFakeWave::CaptureHeaders() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    Device* d = Current(true);
    // Includes headers that are no longer queued or have been unprepared, since `seen` does not
    // shrink. The result is a copy, but its pointers still refer to the caller's headers.
    return d ? d->seen : std::vector<WAVEHDR*>{};
}

bool CFakeWave::CompletePlayout() {
    WAVEHDR* hdr = nullptr;
    Notice n;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        Device* d = Current(false);
        // Playout has no started state to check; a written header can be completed at once.
        if (!d || d->queue.empty()) return false;
        hdr = d->queue.front();
        d->queue.pop_front();
        PlayedBuffer p;
        p.index = IndexOf(*d, hdr);
        // The bytes are copied before the callback runs, because the callback commonly refills the
        // same buffer. The record is stored first too, so Played() called from there already
        // includes it.
        if (hdr->lpData) p.bytes.assign(hdr->lpData, hdr->lpData + hdr->dwBufferLength);
        m_played.push_back(std::move(p));
        hdr->dwFlags = (hdr->dwFlags | WHDR_DONE) & ~WHDR_INQUEUE;
        n = NoticeOf(*d);
    }
    Notify(n, WOM_DONE, hdr);
    return true;
}

// Neither logs nor asks for scripted failures; a test controls the result through
// SetPlayoutPosition().
MMRESULT CFakeWave::waveOutGetPosition(HWAVEOUT h, MMTIME* time, UINT size) {
    std::lock_guard<std::mutex> lock(m_mutex);
    const Device* d = Find(false, reinterpret_cast<std::uintptr_t>(h));
    if (!d) return MMSYSERR_INVALHANDLE;
    if (!time || size < sizeof(MMTIME)) return MMSYSERR_INVALPARAM;
    if (!d->hasPosition) return MMSYSERR_NOTSUPPORTED;
    if (time->wType == TIME_SAMPLES) {
        time->u.sample = d->position;
    } else {
        // Any unit but samples is answered in bytes, and wType is changed to say so; callers must
        // read it back before using the union. A position of 480 in 16 bit mono gives 480 * 2 =
        // 960.
        time->wType = TIME_BYTES;
        time->u.cb = d->position * d->format.nBlockAlign;
    }
    return MMSYSERR_NOERROR;
}

void CFakeWave::SetPlayoutPosition(DWORD samples) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Without an open playout device the value is dropped, not kept for the next open.
    if (Device* d = Current(false)) {
        d->hasPosition = true;
        d->position = samples;
    }
}

std::size_t CFakeWave::QueuedPlayoutCount() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    Device* d = Current(false);
    return d ? d->queue.size() : 0;
}

std::vector<CFakeWave::PlayedBuffer> CFakeWave::Played() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_played;
}

void CFakeWave::ClearPlayed() {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Header indexes belong to the device, so buffers played after this continue with the same
    // numbering.
    m_played.clear();
}

bool CFakeWave::PlayoutOpen() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return Current(false) != nullptr;
}

HWAVEOUT CFakeWave::PlayoutHandle() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    Device* d = Current(false);
    return d ? reinterpret_cast<HWAVEOUT>(d->id) : nullptr;
}

WAVEFORMATEX CFakeWave::LastPlayoutFormat() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    for (auto it = m_devices.rbegin(); it != m_devices.rend(); ++it)
        if (!(*it)->capture) return (*it)->format;
    return WAVEFORMATEX{};
}

int CFakeWave::PlayoutOpenCount() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Counts successful opens; closing does not lower it.
    return m_playoutOpens;
}

std::vector<WAVEHDR*> CFakeWave::PlayoutHeaders() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    Device* d = Current(false);
    return d ? d->seen : std::vector<WAVEHDR*>{};
}

}  // namespace qv::fake

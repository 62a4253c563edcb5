// The wave devices on Linux: one composite that sends waveIn* to the capture backend and
// waveOut* to the playout backend that the host chose, and the device machinery they share.
//
// Each open device has a buffer queue (linked through WAVEHDR::lpNext, so queueing never
// allocates) and one device thread that moves the oldest queued buffer through the backend
// and hands it to the callback (WIM_DATA/WOM_DONE) when it is complete. Stop, reset and
// close are commands that the device thread carries out between buffers and acknowledges,
// so they return only after the thread has left the callback; reset hands every queued
// buffer back through the callback, on the device thread, before it returns.
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <thread>

#include "platform/linux/wave_backend.h"

namespace qv {
namespace wavedev {

bool ConsistentPcm(const WAVEFORMATEX& f) {
    if (f.wFormatTag != WAVE_FORMAT_PCM) return false;
    if (f.nChannels < 1 || f.nChannels > 8) return false;
    if (f.wBitsPerSample != 8 && f.wBitsPerSample != 16) return false;
    if (f.nSamplesPerSec < 1000 || f.nSamplesPerSec > 192000) return false;
    if (f.nBlockAlign != f.nChannels * f.wBitsPerSample / 8) return false;
    return f.nAvgBytesPerSec == f.nSamplesPerSec * f.nBlockAlign;
}

bool IsMono8k16(const WAVEFORMATEX& f) {
    return f.wFormatTag == WAVE_FORMAT_PCM && f.nChannels == 1 && f.nSamplesPerSec == 8000 &&
           f.wBitsPerSample == 16;
}

std::string FormatText(const WAVEFORMATEX& f) {
    std::string s = std::to_string(f.nSamplesPerSec) + " Hz, " + std::to_string(f.nChannels) +
                    (f.nChannels == 1 ? " channel, " : " channels, ") +
                    std::to_string(f.wBitsPerSample) + "-bit";
    s += f.wFormatTag == WAVE_FORMAT_PCM ? " PCM"
                                         : " (format tag " + std::to_string(f.wFormatTag) + ")";
    return s;
}

}  // namespace wavedev

namespace {

using wavedev::CStreamIo;
constexpr DWORD kCallbackTypeMask = 0x00070000;

// A word that one thread sleeps on until another changes it: a private futex, so that
// ringing it never takes a lock and costs a system call only while the sleeper sleeps.
class CDoorbell {
public:
    void Ring() {
        m_count.fetch_add(1, std::memory_order_seq_cst);
        if (m_sleeping.load(std::memory_order_seq_cst))
            syscall(SYS_futex, &m_count, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
    }
    std::uint32_t Seen() const { return m_count.load(std::memory_order_seq_cst); }
    // Sleeps unless the bell has rung since `seen` was read.
    void Wait(std::uint32_t seen) {
        m_sleeping.store(true, std::memory_order_seq_cst);
        if (m_count.load(std::memory_order_seq_cst) == seen)
            syscall(SYS_futex, &m_count, FUTEX_WAIT_PRIVATE, seen, nullptr, nullptr, 0);
        m_sleeping.store(false, std::memory_order_relaxed);
    }

private:
    static_assert(sizeof(std::atomic<std::uint32_t>) == 4, "a futex is 32 bits");
    std::atomic<std::uint32_t> m_count{0};
    std::atomic<bool> m_sleeping{false};
};

// One open device: a buffer queue and its thread.
//
// Queue (waveInAddBuffer/waveOutWrite, called from callbacks and the timer thread) takes no
// lock: it pushes the header onto a lock-free inbox stack (linked through lpNext, so it never
// allocates) and rings the device thread's doorbell. The device thread alone moves the inbox,
// in queueing order, onto its own list. Start, stop, reset and close come from the user
// interface: they are commands under a mutex that the device thread carries out between
// buffers and acknowledges.
class CStream {
public:
    CStream(bool capture, std::unique_ptr<CStreamIo> io, std::uintptr_t handle, DWORD_PTR callback,
            DWORD_PTR instance, DWORD flags)
        : m_capture(capture),
          m_io(std::move(io)),
          m_handle(handle),
          m_callback((flags & kCallbackTypeMask) == CALLBACK_FUNCTION ? callback : 0),
          m_instance(instance) {
        m_io->AttachInterrupt(&m_interrupt);
        m_running.store(!capture);  // playout plays whatever is written; capture waits for start
    }

    ~CStream() { Shutdown(); }

    MMRESULT Open(const WAVEFORMATEX& format) {
        m_frameBytes = format.nBlockAlign;
        const MMRESULT r = m_io->Open(format);
        if (r != MMSYSERR_NOERROR) return r;
        try {
            m_thread = std::thread([this] { Run(); });
        } catch (...) {
            m_io->Close();
            return MMSYSERR_NOMEM;
        }
        Notify(m_capture ? WIM_OPEN : WOM_OPEN, nullptr);
        return MMSYSERR_NOERROR;
    }

    MMRESULT Queue(WAVEHDR* hdr) {
        if (!hdr->lpData && hdr->dwBufferLength) return MMSYSERR_INVALPARAM;
        if (m_capture && hdr->dwBufferLength == 0) return MMSYSERR_INVALPARAM;
        if (!(hdr->dwFlags & WHDR_PREPARED)) return WAVERR_UNPREPARED;
        if (hdr->dwFlags & WHDR_INQUEUE) return WAVERR_STILLPLAYING;
        hdr->dwFlags = (hdr->dwFlags | WHDR_INQUEUE) & ~WHDR_DONE;
        if (m_capture) hdr->dwBytesRecorded = 0;
        m_queued.fetch_add(1, std::memory_order_relaxed);
        if (!m_capture && TakeNow(hdr)) return MMSYSERR_NOERROR;
        WAVEHDR* top = m_inbox.load(std::memory_order_relaxed);
        do {
            hdr->lpNext = top;
        } while (!m_inbox.compare_exchange_weak(top, hdr, std::memory_order_release,
                                                std::memory_order_relaxed));
        m_bell.Ring();
        return MMSYSERR_NOERROR;
    }

    MMRESULT Start() {
        m_running.store(true, std::memory_order_release);
        m_bell.Ring();
        return MMSYSERR_NOERROR;
    }

    MMRESULT Stop() { return Command(Cmd::Stop); }
    MMRESULT Reset() { return Command(Cmd::Reset); }

    bool Busy() const { return m_queued.load(std::memory_order_acquire) != 0; }

    MMRESULT Position(MMTIME* time) const {
        const std::int64_t played = m_io->PlayedBytes();
        if (played < 0) return MMSYSERR_NOTSUPPORTED;
        if (time->wType == TIME_SAMPLES && m_frameBytes) {
            time->u.sample = static_cast<DWORD>(played / m_frameBytes);
        } else {
            time->wType = TIME_BYTES;
            time->u.cb = static_cast<DWORD>(played);
        }
        return MMSYSERR_NOERROR;
    }

    MMRESULT Close() {
        if (OnDeviceThread()) return MMSYSERR_ERROR;  // cannot wait for itself
        if (Busy()) return WAVERR_STILLPLAYING;
        Shutdown();
        Notify(m_capture ? WIM_CLOSE : WOM_CLOSE, nullptr);
        return MMSYSERR_NOERROR;
    }

    bool OnDeviceThread() const { return std::this_thread::get_id() == m_thread.get_id(); }

private:
    enum class Cmd { None, Stop, Reset, Quit };

    void Shutdown() {
        if (!m_thread.joinable()) return;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_quit = true;
            m_interrupt.store(true, std::memory_order_release);
        }
        m_bell.Ring();
        m_io->Wake();
        m_thread.join();
        m_io->Close();
    }

    MMRESULT Command(Cmd c) {
        if (OnDeviceThread()) return MMSYSERR_ERROR;  // from the callback: it would wait for itself
        std::unique_lock<std::mutex> lock(m_mutex);
        m_done.wait(lock, [&] { return m_command == Cmd::None; });
        const std::uint64_t seq = m_acks;
        m_command = c;
        m_interrupt.store(true, std::memory_order_release);
        lock.unlock();
        m_bell.Ring();
        m_io->Wake();
        lock.lock();
        m_done.wait(lock, [&] { return m_acks != seq; });
        return MMSYSERR_NOERROR;
    }

    void Notify(UINT msg, WAVEHDR* hdr) {
        if (!m_callback) return;
        const DWORD_PTR p1 = reinterpret_cast<DWORD_PTR>(hdr);
        if (m_capture)
            reinterpret_cast<WAVEINPROC>(m_callback)(reinterpret_cast<HWAVEIN>(m_handle), msg,
                                                     m_instance, p1, 0);
        else
            reinterpret_cast<WAVEOUTPROC>(m_callback)(reinterpret_cast<HWAVEOUT>(m_handle), msg,
                                                      m_instance, p1, 0);
    }

    // Marks a header finished and hands it to the callback.
    void Complete(WAVEHDR* hdr, DWORD bytes) {
        hdr->lpNext = nullptr;
        if (m_capture) hdr->dwBytesRecorded = bytes;
        hdr->dwFlags = (hdr->dwFlags | WHDR_DONE) & ~WHDR_INQUEUE;
        m_queued.fetch_sub(1, std::memory_order_release);
        Notify(m_capture ? WIM_DATA : WOM_DONE, hdr);
    }

    // A playout buffer that the backend takes at once (a file or the null device, not far
    // ahead of its clock) is moved on the writer's thread, WOM_DONE included, when nothing is
    // queued before it and no command waits: that saves the device thread a wake-up a buffer.
    // The stream's owner flag keeps it apart from the device thread; a buffer queued from
    // within such a WOM_DONE goes the usual way.
    bool TakeNow(WAVEHDR* hdr) {
        static thread_local bool inside = false;
        if (inside || OnDeviceThread()) return false;
        if (m_queued.load(std::memory_order_acquire) != 1 ||
            m_interrupt.load(std::memory_order_acquire))
            return false;
        int free = kFree;
        if (!m_owner.compare_exchange_strong(free, kWriter, std::memory_order_acquire))
            return false;
        // Under the flag: nothing came before it meanwhile, and the backend takes it now.
        const bool now = m_inbox.load(std::memory_order_acquire) == nullptr && !m_head &&
                         !m_interrupt.load(std::memory_order_acquire) &&
                         m_io->TakesNow(hdr->dwBufferLength);
        if (now) {
            inside = true;
            if (m_begin) m_io->Begin();
            m_begin = false;
            m_io->SetQueuedBehind(false);
            Complete(hdr, m_io->Transfer(hdr->lpData, hdr->dwBufferLength));
            inside = false;
        }
        m_owner.store(kFree, std::memory_order_release);
        return now;
    }

    // The device thread takes the stream for a step; a writer moving a buffer holds it for no
    // longer than that buffer takes to write.
    void OwnForDeviceThread() {
        for (;;) {
            int free = kFree;
            if (m_owner.compare_exchange_weak(free, kDevice, std::memory_order_acquire)) return;
            std::this_thread::yield();
        }
    }

    // Moves what was queued since the last look onto the device thread's list, oldest first.
    void Adopt() {
        WAVEHDR* stack = m_inbox.exchange(nullptr, std::memory_order_acquire);
        if (!stack) return;
        WAVEHDR* first = nullptr;  // the stack reversed
        WAVEHDR* last = stack;
        while (stack) {
            WAVEHDR* next = stack->lpNext;
            stack->lpNext = first;
            first = stack;
            stack = next;
        }
        if (m_tail)
            m_tail->lpNext = first;
        else
            m_head = first;
        m_tail = last;
    }

    WAVEHDR* PopHead() {
        WAVEHDR* hdr = m_head;
        m_head = hdr->lpNext;
        if (!m_head) m_tail = nullptr;
        hdr->lpNext = nullptr;
        return hdr;
    }

    // Carries out a stop, reset or quit; false when the thread is to end.
    bool Obey(WAVEHDR*& partial, DWORD& partialBytes) {
        std::unique_lock<std::mutex> lock(m_mutex);
        if (m_quit) {
            m_command = Cmd::None;  // nobody waits on a closed device
            ++m_acks;
            m_done.notify_all();
            return false;
        }
        const Cmd c = m_command;
        if (c == Cmd::None) {  // woken for nothing
            m_interrupt.store(false, std::memory_order_release);
            return true;
        }
        lock.unlock();
        m_io->Halt();
        Adopt();  // everything queued now; buffers queued from here on stay
        WAVEHDR* give = nullptr;
        if (c == Cmd::Reset) {
            give = m_head;
            m_head = m_tail = nullptr;
        } else if (partial && partialBytes > 0) {
            give = PopHead();  // stop hands back the buffer it was filling, with what it holds
        }
        if (m_capture) m_running.store(false, std::memory_order_release);
        m_begin = true;
        while (give) {
            WAVEHDR* next = give->lpNext;
            Complete(give, give == partial ? partialBytes : 0);
            give = next;
        }
        partial = nullptr;
        partialBytes = 0;
        lock.lock();
        m_command = Cmd::None;
        if (!m_quit) m_interrupt.store(false, std::memory_order_release);
        ++m_acks;
        m_done.notify_all();
        return true;
    }

    void Run() {
        WAVEHDR* partial = nullptr;  // the head, cut short by a command
        DWORD partialBytes = 0;
        for (;;) {
            const std::uint32_t seen = m_bell.Seen();
            OwnForDeviceThread();
            const bool more = Step(partial, partialBytes);
            const bool idle = more && !m_interrupt.load(std::memory_order_acquire) &&
                              (!m_head || !m_running.load(std::memory_order_acquire)) &&
                              !m_inbox.load(std::memory_order_acquire);
            m_owner.store(kFree, std::memory_order_release);
            if (!more) return;
            if (idle) m_bell.Wait(seen);
        }
    }

    // One step of the device thread, the stream owned: a command, or the head buffer moved.
    // False when the thread is to end.
    bool Step(WAVEHDR*& partial, DWORD& partialBytes) {
        if (m_interrupt.load(std::memory_order_acquire)) return Obey(partial, partialBytes);
        Adopt();
        if (!m_head || !m_running.load(std::memory_order_acquire)) return true;
        WAVEHDR* hdr = m_head;
        if (m_begin) m_io->Begin();
        m_begin = false;
        m_io->SetQueuedBehind(hdr->lpNext || m_inbox.load(std::memory_order_relaxed));
        const DWORD moved = m_io->Transfer(hdr->lpData, hdr->dwBufferLength);
        if (m_interrupt.load(std::memory_order_acquire) && moved < hdr->dwBufferLength) {
            partial = hdr;
            partialBytes = moved;
            return true;
        }
        Complete(PopHead(), moved);
        return true;
    }

    const bool m_capture;
    std::unique_ptr<CStreamIo> m_io;
    const std::uintptr_t m_handle;
    const DWORD_PTR m_callback;
    const DWORD_PTR m_instance;
    DWORD m_frameBytes = 0;

    std::atomic<WAVEHDR*> m_inbox{nullptr};  // queued, not yet seen by the device thread
    std::atomic<std::uint32_t> m_queued{0};  // queued and not yet completed
    std::atomic<bool> m_running{false};
    CDoorbell m_bell;           // to the device thread
    WAVEHDR* m_head = nullptr;  // the device thread's list
    WAVEHDR* m_tail = nullptr;

    std::mutex m_mutex;              // commands
    std::condition_variable m_done;  // command acknowledgements
    bool m_quit = false;
    Cmd m_command = Cmd::None;
    std::uint64_t m_acks = 0;
    std::atomic<bool> m_interrupt{false};  // a command or quit is waiting
    // Who moves buffers now: the device thread, or a writer whose buffer is taken at once.
    static constexpr int kFree = 0, kDevice = 1, kWriter = 2;
    std::atomic<int> m_owner{kFree};
    bool m_begin = true;  // the next buffer starts the stream (owner's)
    std::thread m_thread;
};

class CWaveDevices : public IWaveDevices {
public:
    using IoMaker = wavedev::StreamMaker;

    CWaveDevices(IoMaker capture, IoMaker playout)
        : m_makeCapture(std::move(capture)), m_makePlayout(std::move(playout)) {}

    ~CWaveDevices() override {
        // A host that exits without closing: stop the threads before the backends go.
        for (auto& s : m_slots) s.stream.reset();
    }

    MMRESULT waveInOpen(HWAVEIN* handle, UINT device, const WAVEFORMATEX* format,
                        DWORD_PTR callback, DWORD_PTR instance, DWORD flags) override {
        const MMRESULT r =
            Open(true, device, format, callback, instance, flags, [&](std::uintptr_t v) {
                if (handle) *handle = reinterpret_cast<HWAVEIN>(v);
            });
        if (r != MMSYSERR_NOERROR && handle) *handle = nullptr;
        return r;
    }
    MMRESULT waveInPrepareHeader(HWAVEIN h, WAVEHDR* hdr, UINT size) override {
        return Prepare(Use(true, Key(h)), hdr, size, true);
    }
    MMRESULT waveInUnprepareHeader(HWAVEIN h, WAVEHDR* hdr, UINT size) override {
        return Prepare(Use(true, Key(h)), hdr, size, false);
    }
    MMRESULT waveInAddBuffer(HWAVEIN h, WAVEHDR* hdr, UINT size) override {
        return Queue(Use(true, Key(h)), hdr, size);
    }
    MMRESULT waveInStart(HWAVEIN h) override {
        const CUse s = Use(true, Key(h));
        return s ? s->Start() : MMSYSERR_INVALHANDLE;
    }
    MMRESULT waveInStop(HWAVEIN h) override {
        const CUse s = Use(true, Key(h));
        return s ? s->Stop() : MMSYSERR_INVALHANDLE;
    }
    MMRESULT waveInReset(HWAVEIN h) override {
        const CUse s = Use(true, Key(h));
        return s ? s->Reset() : MMSYSERR_INVALHANDLE;
    }
    MMRESULT waveInClose(HWAVEIN h) override { return Close(true, Key(h)); }

    MMRESULT waveOutOpen(HWAVEOUT* handle, UINT device, const WAVEFORMATEX* format,
                         DWORD_PTR callback, DWORD_PTR instance, DWORD flags) override {
        const MMRESULT r =
            Open(false, device, format, callback, instance, flags, [&](std::uintptr_t v) {
                if (handle) *handle = reinterpret_cast<HWAVEOUT>(v);
            });
        if (r != MMSYSERR_NOERROR && handle) *handle = nullptr;
        return r;
    }
    MMRESULT waveOutPrepareHeader(HWAVEOUT h, WAVEHDR* hdr, UINT size) override {
        return Prepare(Use(false, Key(h)), hdr, size, true);
    }
    MMRESULT waveOutUnprepareHeader(HWAVEOUT h, WAVEHDR* hdr, UINT size) override {
        return Prepare(Use(false, Key(h)), hdr, size, false);
    }
    MMRESULT waveOutWrite(HWAVEOUT h, WAVEHDR* hdr, UINT size) override {
        return Queue(Use(false, Key(h)), hdr, size);
    }
    MMRESULT waveOutReset(HWAVEOUT h) override {
        const CUse s = Use(false, Key(h));
        return s ? s->Reset() : MMSYSERR_INVALHANDLE;
    }
    MMRESULT waveOutClose(HWAVEOUT h) override { return Close(false, Key(h)); }
    MMRESULT waveOutGetPosition(HWAVEOUT h, MMTIME* time, UINT size) override {
        const CUse s = Use(false, Key(h));
        if (!s) return MMSYSERR_INVALHANDLE;
        if (!time || size < sizeof(MMTIME)) return MMSYSERR_INVALPARAM;
        return s->Position(time);
    }

private:
    // One handle. `key` and `probe` belong to the table's mutex; `live`, `capture` and `raw`
    // are what the lock-free lookup reads: `live` is the handle while its stream may be used,
    // 0 otherwise, and `users` counts the calls using the stream now.
    struct Slot {
        std::uintptr_t key = 0;  // 0: free
        bool probe = false;      // opened without a callback: a handle only
        std::shared_ptr<CStream> stream;
        std::atomic<std::uintptr_t> live{0};
        std::atomic<bool> capture{false};
        std::atomic<CStream*> raw{nullptr};
        std::atomic<int> users{0};
    };

    // A stream held in use for the length of one call; the stream is not destroyed meanwhile.
    class CUse {
    public:
        CUse() = default;
        CUse(Slot* slot, CStream* stream) : m_slot(slot), m_stream(stream) {}
        CUse(const CUse&) = delete;
        CUse& operator=(const CUse&) = delete;
        CUse(CUse&& o) noexcept : m_slot(o.m_slot), m_stream(o.m_stream) { o.m_slot = nullptr; }
        ~CUse() {
            if (m_slot) m_slot->users.fetch_sub(1, std::memory_order_release);
        }
        explicit operator bool() const { return m_stream != nullptr; }
        CStream* operator->() const { return m_stream; }

    private:
        Slot* m_slot = nullptr;
        CStream* m_stream = nullptr;
    };

    static std::uintptr_t Key(HWAVEIN h) { return reinterpret_cast<std::uintptr_t>(h); }
    static std::uintptr_t Key(HWAVEOUT h) { return reinterpret_cast<std::uintptr_t>(h); }

    // The handle's stream without a lock: the callbacks' and the timer's calls come here.
    CUse Use(bool capture, std::uintptr_t key) {
        if (!key) return {};
        for (Slot& slot : m_slots) {
            if (slot.live.load(std::memory_order_acquire) != key ||
                slot.capture.load(std::memory_order_relaxed) != capture)
                continue;
            slot.users.fetch_add(1, std::memory_order_seq_cst);
            // A close that withdrew the handle meanwhile waits for `users`; leave it be.
            if (slot.live.load(std::memory_order_seq_cst) != key) {
                slot.users.fetch_sub(1, std::memory_order_release);
                return {};
            }
            return CUse(&slot, slot.raw.load(std::memory_order_acquire));
        }
        return {};
    }

    // Publishes a slot's stream to the lookup.
    static void Publish(Slot& slot) {
        slot.raw.store(slot.stream.get(), std::memory_order_release);
        slot.live.store(slot.key, std::memory_order_seq_cst);
    }

    // Takes a slot's stream out of the lookup and waits for the calls still using it.
    static void Withdraw(Slot& slot) {
        slot.live.store(0, std::memory_order_seq_cst);
        while (slot.users.load(std::memory_order_seq_cst) != 0) std::this_thread::yield();
    }

    MMRESULT Open(bool capture, UINT device, const WAVEFORMATEX* format, DWORD_PTR callback,
                  DWORD_PTR instance, DWORD flags,
                  const std::function<void(std::uintptr_t)>& publish) {
        if (!format) return MMSYSERR_INVALPARAM;
        if (device != WAVE_MAPPER && device != 0) return MMSYSERR_BADDEVICEID;
        const DWORD type = flags & kCallbackTypeMask;
        if (type != CALLBACK_NULL && type != CALLBACK_FUNCTION) return MMSYSERR_INVALPARAM;
        if (type == CALLBACK_FUNCTION && !callback) return MMSYSERR_INVALPARAM;
        if (!wavedev::ConsistentPcm(*format)) return WAVERR_BADFORMAT;
        std::unique_ptr<CStreamIo> io;
        try {
            io = capture ? m_makeCapture() : m_makePlayout();
        } catch (...) {
        }
        if (!io) return MMSYSERR_NODRIVER;
        // An open without a callback can carry no audio here: it only names the device, so
        // it checks the device is there and takes a handle, with no stream behind it.
        if (type == CALLBACK_NULL) {
            const MMRESULT probed = io->Probe(*format);
            if (probed != MMSYSERR_NOERROR) return probed;
            std::lock_guard<std::mutex> lock(m_mutex);
            std::size_t free = 0;
            while (free < m_slots.size() && m_slots[free].key) ++free;
            if (free == m_slots.size()) return MMSYSERR_ALLOCATED;
            const std::uintptr_t key = m_nextKey++;
            m_slots[free].key = key;
            m_slots[free].capture.store(capture, std::memory_order_relaxed);
            m_slots[free].probe = true;
            publish(key);
            return MMSYSERR_NOERROR;
        }
        std::uintptr_t key;
        std::size_t index;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            for (index = 0; index < m_slots.size() && m_slots[index].key; ++index) {
            }
            if (index == m_slots.size()) return MMSYSERR_ALLOCATED;
            key = m_nextKey++;
            m_slots[index].key = key;  // reserved; not live yet, so the lookup misses it
            m_slots[index].capture.store(capture, std::memory_order_relaxed);
        }
        std::shared_ptr<CStream> stream;
        try {
            stream =
                std::make_shared<CStream>(capture, std::move(io), key, callback, instance, flags);
        } catch (...) {
            Release(index);
            return MMSYSERR_NOMEM;
        }
        // The handle is the caller's before WIM_OPEN/WOM_OPEN and the first completion.
        publish(key);
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_slots[index].stream = stream;
            Publish(m_slots[index]);
        }
        const MMRESULT r = stream->Open(*format);
        if (r != MMSYSERR_NOERROR) {
            Release(index);
            return r;
        }
        return MMSYSERR_NOERROR;
    }

    void Release(std::size_t index) {
        std::shared_ptr<CStream> gone;
        std::lock_guard<std::mutex> lock(m_mutex);
        Withdraw(m_slots[index]);
        gone.swap(m_slots[index].stream);
        m_slots[index].raw.store(nullptr, std::memory_order_relaxed);
        m_slots[index].key = 0;
        m_slots[index].probe = false;
    }

    static MMRESULT Prepare(const CUse& s, WAVEHDR* hdr, UINT size, bool prepare) {
        if (!s) return MMSYSERR_INVALHANDLE;
        if (!hdr || size < sizeof(WAVEHDR)) return MMSYSERR_INVALPARAM;
        if (prepare) {
            if (!hdr->lpData && hdr->dwBufferLength) return MMSYSERR_INVALPARAM;
            hdr->dwFlags |= WHDR_PREPARED;
        } else {
            if (hdr->dwFlags & WHDR_INQUEUE) return WAVERR_STILLPLAYING;
            hdr->dwFlags &= ~WHDR_PREPARED;
        }
        return MMSYSERR_NOERROR;
    }

    static MMRESULT Queue(const CUse& s, WAVEHDR* hdr, UINT size) {
        if (!s) return MMSYSERR_INVALHANDLE;
        if (!hdr || size < sizeof(WAVEHDR)) return MMSYSERR_INVALPARAM;
        return s->Queue(hdr);
    }

    MMRESULT Close(bool capture, std::uintptr_t key) {
        std::size_t index = 0;
        CStream* s = nullptr;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            for (; index < m_slots.size(); ++index)
                if (m_slots[index].key == key && key &&
                    m_slots[index].capture.load(std::memory_order_relaxed) == capture &&
                    (m_slots[index].live.load(std::memory_order_relaxed) || m_slots[index].probe))
                    break;
            if (index == m_slots.size()) return MMSYSERR_INVALHANDLE;
            Slot& slot = m_slots[index];
            if (slot.probe) {
                slot.key = 0;
                slot.probe = false;
                return MMSYSERR_NOERROR;
            }
            s = slot.stream.get();
            if (s->OnDeviceThread()) return MMSYSERR_ERROR;  // cannot wait for itself
            if (s->Busy()) return WAVERR_STILLPLAYING;
            // No call may come in while it closes; one that came first finishes first.
            Withdraw(slot);
        }
        const MMRESULT r = s->Close();
        if (r == MMSYSERR_NOERROR) {
            Release(index);
        } else {
            std::lock_guard<std::mutex> lock(m_mutex);
            Publish(m_slots[index]);
        }
        return r;
    }

    IoMaker m_makeCapture;
    IoMaker m_makePlayout;
    std::mutex m_mutex;
    std::array<Slot, 8> m_slots{};
    std::uintptr_t m_nextKey = 0x10;
};

}  // namespace

std::unique_ptr<IWaveDevices> wavedev::MakeStreamWaveDevices(StreamMaker capture,
                                                             StreamMaker playout) {
    return std::make_unique<CWaveDevices>(std::move(capture), std::move(playout));
}

}  // namespace qv

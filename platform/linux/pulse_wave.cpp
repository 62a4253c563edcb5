// PulseAudio wave devices: one pa_stream per open device on a pa_threaded_mainloop of its
// own, through the asynchronous API, the server converting to and from the format asked. The
// stream asks for 5 ms fragments (capture) or a 10 ms target length (playback) with
// PA_STREAM_ADJUST_LATENCY, which divide the link's buffers. Its read and write
// callbacks only copy to or from the ring of CServerIo (platform/linux/server_io.h), which
// does the rest: buffers, pacing, recovery. The stream's own volume (sink input or source
// output) is the call's; changes made with pactl or pavucontrol come back through the
// context's subscription. The connection never spawns a server.
#include "platform/linux/wave_backend.h"

#if QUORVEL_WITH_PULSE

#include <pulse/pulseaudio.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <thread>

#include "platform/linux/server_io.h"

namespace qv::wavedev {
namespace {

// Small sizes: what the server holds of each stream is part of the call's delay. A request
// must stay well under the receive side's low mark (10 ms held when it writes): 10 ms
// requests met an emptied ring and were answered with silence. 10 ms pieces cost less CPU
// (a wake-up each) but put the delay at the floor + 80 ms limit.
constexpr unsigned kFragmentMs = 5;       // capture
constexpr unsigned kTargetLengthMs = 10;  // playback: the server's buffer of the stream
constexpr unsigned kRequestMs = 5;        // playback: asked for in pieces of at least this
constexpr unsigned kPrebufferMs = 5;      // the ring's target over the server's own buffer
constexpr unsigned kLowMs = 2;
constexpr unsigned kCompleteMs = 20;  // the device thread's time to take the next buffer
// When the server's own buffer of the stream ran dry (our loop thread answered its request
// late), it is asked to hold this much more, then twice as much each time, up to kMostExtraMs
// more than kTargetLengthMs.
constexpr unsigned kExtraStepMs = 10;
constexpr unsigned kMostExtraMs = 60;
// A fresh PulseAudio can keep a new stream waiting up to 2 s before its first data.
constexpr unsigned kStallMs = 3000;
constexpr auto kAnswer = std::chrono::seconds(2);
constexpr auto kPoll = std::chrono::milliseconds(5);

// One connection to the server on a main loop thread of its own.
class CPaLoop {
public:
    CPaLoop() = default;
    ~CPaLoop() { Close(); }
    CPaLoop(const CPaLoop&) = delete;
    CPaLoop& operator=(const CPaLoop&) = delete;

    void Lock() { pa_threaded_mainloop_lock(m_loop); }
    void Unlock() { pa_threaded_mainloop_unlock(m_loop); }
    pa_context* Context() const { return m_context; }
    pa_threaded_mainloop* Loop() const { return m_loop; }
    bool Lost() const { return m_lost.load(std::memory_order_acquire); }
    void OnLost(std::function<void()> f) { m_onLost = std::move(f); }

    bool Connect(std::chrono::nanoseconds answer, std::string* why) {
        m_loop = pa_threaded_mainloop_new();
        if (!m_loop) return Fail(why, "cannot make a main loop");
        m_context = pa_context_new(pa_threaded_mainloop_get_api(m_loop), "Quorvel");
        if (!m_context) return Fail(why, "cannot make a context");
        pa_context_set_state_callback(m_context, &CPaLoop::OnState, this);
        if (pa_context_connect(m_context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
            return Fail(why, pa_strerror(pa_context_errno(m_context)));
        if (pa_threaded_mainloop_start(m_loop) < 0) return Fail(why, "cannot start its thread");
        m_started = true;
        Lock();
        const bool ok = WaitFor(answer, [&] { return m_ready; });
        const std::string error = m_failed ? pa_strerror(pa_context_errno(m_context)) : "";
        Unlock();
        if (!ok) return Fail(why, error.empty() ? "no PulseAudio server answers" : error.c_str());
        return true;
    }

    // Lock held: waits (letting the loop run) until `ready`, the server is lost or time is up.
    // The threaded main loop's own wait has no time limit, and a frozen server never answers.
    template <typename Ready>
    bool WaitFor(std::chrono::nanoseconds answer, Ready ready) {
        const auto until = std::chrono::steady_clock::now() + answer;
        while (!ready() && !m_failed && !Lost() && std::chrono::steady_clock::now() < until) {
            Unlock();
            std::this_thread::sleep_for(kPoll);
            Lock();
        }
        return ready() && !m_failed && !Lost();
    }

    void Stop() {
        if (m_loop && m_started) pa_threaded_mainloop_stop(m_loop);
        m_started = false;
    }

    void Close() {
        Stop();
        if (m_context) {
            pa_context_set_state_callback(m_context, nullptr, nullptr);
            pa_context_set_subscribe_callback(m_context, nullptr, nullptr);
            pa_context_disconnect(m_context);
            pa_context_unref(m_context);
        }
        m_context = nullptr;
        if (m_loop) pa_threaded_mainloop_free(m_loop);
        m_loop = nullptr;
    }

private:
    bool Fail(std::string* why, const char* what) {
        if (why) *why = what;
        Close();
        return false;
    }

    static void OnState(pa_context* c, void* data) {
        auto* self = static_cast<CPaLoop*>(data);
        switch (pa_context_get_state(c)) {
            case PA_CONTEXT_READY:
                self->m_ready = true;
                break;
            case PA_CONTEXT_FAILED:
            case PA_CONTEXT_TERMINATED:
                self->m_failed = true;
                if (self->m_ready) {
                    self->m_lost.store(true, std::memory_order_release);
                    if (self->m_onLost) self->m_onLost();
                }
                break;
            default:
                break;
        }
    }

    pa_threaded_mainloop* m_loop = nullptr;
    pa_context* m_context = nullptr;
    bool m_started = false;
    bool m_ready = false;   // the loop thread's
    bool m_failed = false;  // the loop thread's
    std::atomic<bool> m_lost{false};
    std::function<void()> m_onLost;
};

// Lock held: runs an operation to its end (or the time limit).
bool Finish(CPaLoop& pa, pa_operation* op, std::chrono::nanoseconds limit = kAnswer) {
    if (!op) return false;
    const bool ok =
        pa.WaitFor(limit, [&] { return pa_operation_get_state(op) != PA_OPERATION_RUNNING; });
    pa_operation_unref(op);
    return ok;
}

struct PaDevice {
    std::string name, description, monitorOf;
    bool sink = false;
};

std::vector<PaDevice> ListPaDevices(std::string* error) {
    std::vector<PaDevice> out;
    CPaLoop pa;
    if (!pa.Connect(kAnswer, error)) return out;
    pa.Lock();
    const bool sinks =
        Finish(pa, pa_context_get_sink_info_list(
                       pa.Context(),
                       [](pa_context*, const pa_sink_info* i, int eol, void* data) {
                           if (eol || !i) return;
                           static_cast<std::vector<PaDevice>*>(data)->push_back(
                               {i->name, i->description ? i->description : i->name, "", true});
                       },
                       &out));
    const bool sources =
        Finish(pa, pa_context_get_source_info_list(
                       pa.Context(),
                       [](pa_context*, const pa_source_info* i, int eol, void* data) {
                           if (eol || !i) return;
                           static_cast<std::vector<PaDevice>*>(data)->push_back(
                               {i->name, i->description ? i->description : i->name,
                                i->monitor_of_sink != PA_INVALID_INDEX ? "sink" : "", false});
                       },
                       &out));
    pa.Unlock();
    if ((!sinks || !sources) && error) *error = "the PulseAudio server does not answer";
    return out;
}

class CPulseIo final : public serverdev::CServerIo {
public:
    CPulseIo(bool capture, std::string device)
        : CServerIo(capture, "PulseAudio", {kPrebufferMs, kLowMs, kStallMs, kCompleteMs}),
          m_device(std::move(device)) {}
    ~CPulseIo() override {
        Close();
        if (m_underflows)
            std::fprintf(stderr,
                         "quorvel: PulseAudio playback stream: the server ran short %u times, "
                         "last %.1f s after the start; it held %u ms at the end\n",
                         m_underflows,
                         std::chrono::duration<double>(m_lastUnderflow - m_opened).count(),
                         kTargetLengthMs + m_extraMs);
    }

    // The user-interface thread (under the volume's lock): the mixer's new volume.
    void ApplyLevel(double level) override {
        if (!m_pa) return;
        m_pa->Lock();
        SetStreamVolume(level);
        m_pa->Unlock();
    }

private:
    bool Answers(std::string* why) override {
        CPaLoop pa;
        return pa.Connect(kAnswer, why);
    }

    // Loop lock held.
    void SetStreamVolume(double level) {
        if (!m_stream || m_index == PA_INVALID_INDEX) return;
        pa_cvolume v;
        pa_cvolume_set(&v, m_spec.channels, VolumeOf(level));
        m_setVolume = v.values[0];
        pa_operation* op = Capturing() ? pa_context_set_source_output_volume(
                                             m_pa->Context(), m_index, &v, nullptr, nullptr)
                                       : pa_context_set_sink_input_volume(m_pa->Context(), m_index,
                                                                          &v, nullptr, nullptr);
        if (op) pa_operation_unref(op);
    }

    static pa_volume_t VolumeOf(double level) {
        return static_cast<pa_volume_t>(level * PA_VOLUME_NORM + 0.5);
    }

    bool Connect(std::chrono::nanoseconds answer, std::string* why) override {
        if (m_opened == serverdev::Clock::time_point{}) m_opened = serverdev::Clock::now();
        auto pa = std::make_unique<CPaLoop>();
        if (!pa->Connect(answer, why)) return false;
        m_pa = std::move(pa);
        m_pa->OnLost([this] { Lose(); });
        const WAVEFORMATEX& f = Format();
        m_spec.format = f.wBitsPerSample == 16 ? PA_SAMPLE_S16LE : PA_SAMPLE_U8;
        m_spec.rate = f.nSamplesPerSec;
        m_spec.channels = static_cast<std::uint8_t>(f.nChannels);
        m_index = PA_INVALID_INDEX;
        m_state = PA_STREAM_UNCONNECTED;
        m_flowing = false;

        m_pa->Lock();
        pa_proplist* props = pa_proplist_new();
        pa_proplist_sets(props, PA_PROP_MEDIA_ROLE, "phone");
        pa_proplist_sets(props, PA_PROP_APPLICATION_NAME, "Quorvel");
        m_stream = pa_stream_new_with_proplist(
            m_pa->Context(), Capturing() ? "Quorvel microphone" : "Quorvel speaker", &m_spec,
            nullptr, props);
        pa_proplist_free(props);
        bool ok = m_stream != nullptr;
        if (ok) {
            pa_stream_set_state_callback(m_stream, &CPulseIo::OnStreamState, this);
            pa_buffer_attr attr;
            attr.maxlength = static_cast<std::uint32_t>(-1);
            // A reconnection keeps what the load has asked for so far.
            attr.tlength = static_cast<std::uint32_t>(
                pa_usec_to_bytes((kTargetLengthMs + m_extraMs) * 1000, &m_spec));
            attr.prebuf = 0;  // never paused for lack of data: silence is written instead
            attr.minreq = static_cast<std::uint32_t>(pa_usec_to_bytes(kRequestMs * 1000, &m_spec));
            attr.fragsize =
                static_cast<std::uint32_t>(pa_usec_to_bytes(kFragmentMs * 1000, &m_spec));
            const auto flags = static_cast<pa_stream_flags_t>(
                PA_STREAM_ADJUST_LATENCY | PA_STREAM_AUTO_TIMING_UPDATE |
                PA_STREAM_INTERPOLATE_TIMING | PA_STREAM_START_UNMUTED);
            const char* dev = m_device.empty() ? nullptr : m_device.c_str();
            m_attr = attr;
            if (Capturing()) {
                pa_stream_set_read_callback(m_stream, &CPulseIo::OnRead, this);
                ok = pa_stream_connect_record(m_stream, dev, &attr, flags) == 0;
            } else {
                pa_stream_set_write_callback(m_stream, &CPulseIo::OnWrite, this);
                pa_stream_set_underflow_callback(m_stream, &CPulseIo::OnUnderflow, this);
                // The call's volume from the first sample on.
                pa_cvolume v;
                pa_cvolume_set(&v, m_spec.channels, VolumeOf(Volume().Level()));
                m_setVolume = v.values[0];
                ok = pa_stream_connect_playback(m_stream, dev, &attr, flags, &v, nullptr) == 0;
            }
        }
        if (ok)
            ok = m_pa->WaitFor(answer, [&] {
                return m_state == PA_STREAM_READY || m_state == PA_STREAM_FAILED ||
                       m_state == PA_STREAM_TERMINATED;
            }) && m_state == PA_STREAM_READY;
        if (ok) {
            m_index = pa_stream_get_index(m_stream);
            if (Capturing()) SetStreamVolume(Volume().Level());
            pa_context_set_subscribe_callback(m_pa->Context(), &CPulseIo::OnEvent, this);
            pa_operation* op = pa_context_subscribe(
                m_pa->Context(),
                Capturing() ? PA_SUBSCRIPTION_MASK_SOURCE_OUTPUT : PA_SUBSCRIPTION_MASK_SINK_INPUT,
                nullptr, nullptr);
            if (op) pa_operation_unref(op);
            // A server that has just started can hold a ready stream for a second or more
            // before its first data; audio of that time never comes. The call starts once it
            // flows, so that its first buffer is the first of its audio. One that does not
            // flow in time is left to the stall limit, as is a reconnection mid-call.
            if (!Reconnecting()) m_pa->WaitFor(answer, [&] { return m_flowing; });
        }
        const std::string error = ok ? "" : pa_strerror(pa_context_errno(m_pa->Context()));
        m_pa->Unlock();
        if (!ok) {
            if (why) *why = error;
            Teardown();
            return false;
        }
        return true;
    }

    // The server's buffer of the stream (its target length) is the end of the sound.
    void PlayOut(std::chrono::nanoseconds limit) override {
        if (!m_pa || !m_stream) return;
        m_pa->Lock();
        m_ending = true;  // what runs dry now is the end
        Finish(*m_pa, pa_stream_drain(m_stream, nullptr, nullptr), limit);
        m_pa->Unlock();
    }

    void Teardown() override {
        if (!m_pa) return;
        m_pa->Stop();
        if (m_stream) {
            pa_stream_set_underflow_callback(m_stream, nullptr, nullptr);
            pa_stream_set_state_callback(m_stream, nullptr, nullptr);
            pa_stream_set_read_callback(m_stream, nullptr, nullptr);
            pa_stream_set_write_callback(m_stream, nullptr, nullptr);
            pa_stream_disconnect(m_stream);
            pa_stream_unref(m_stream);
        }
        m_stream = nullptr;
        m_pa.reset();
    }

    static void OnStreamState(pa_stream* s, void* data) {
        auto* self = static_cast<CPulseIo*>(data);
        const pa_stream_state_t was = self->m_state;
        self->m_state = pa_stream_get_state(s);
        if (was == PA_STREAM_READY &&
            (self->m_state == PA_STREAM_FAILED || self->m_state == PA_STREAM_TERMINATED))
            self->Lose();
    }

    // The server's thread: captured audio. A hole (no data) is silence of its length.
    static void OnRead(pa_stream* s, std::size_t, void* data) {
        auto* self = static_cast<CPulseIo*>(data);
        const void* p = nullptr;
        std::size_t n = 0;
        if (!self->m_flowing) serverdev::MakeThisThreadRealTime();  // the loop thread
        self->m_flowing = true;
        while (pa_stream_readable_size(s) > 0 && pa_stream_peek(s, &p, &n) == 0 && n > 0) {
            if (p)
                self->Captured(p, n);
            else
                self->CapturedSilence(n);
            pa_stream_drop(s);
        }
        self->Cycle();
    }

    // The server's thread: what it asks for, from the ring (silence where the ring is short).
    static void OnWrite(pa_stream* s, std::size_t bytes, void* data) {
        auto* self = static_cast<CPulseIo*>(data);
        const std::uint32_t frame = self->FrameBytes();
        if (!self->m_flowing) serverdev::MakeThisThreadRealTime();  // the loop thread
        self->m_flowing = true;
        while (bytes >= frame) {
            void* buf = nullptr;
            std::size_t n = bytes;
            if (pa_stream_begin_write(s, &buf, &n) < 0 || !buf || n < frame) break;
            n -= n % frame;
            self->Playback(buf, n);
            if (pa_stream_write(s, buf, n, nullptr, 0, PA_SEEK_RELATIVE) < 0) break;
            bytes -= std::min(bytes, n);
        }
        self->Cycle();
    }

    // The loop thread: the server's buffer of our stream ran dry, so our answers to its
    // requests come late (the loop thread is not real-time): it is asked to hold more, as
    // desktop clients raise their latency after an underrun. Said once, counted at the close.
    static void OnUnderflow(pa_stream* s, void* data) {
        auto* self = static_cast<CPulseIo*>(data);
        if (self->m_ending) return;
        ++self->m_underflows;
        self->m_lastUnderflow = serverdev::Clock::now();
        if (self->m_extraMs >= kMostExtraMs) return;
        // Doubled each time: one stall of the loop thread brings several underflows.
        self->m_extraMs = std::min(kMostExtraMs, std::max(kExtraStepMs, 2 * self->m_extraMs));
        pa_buffer_attr attr = self->m_attr;
        attr.tlength = static_cast<std::uint32_t>(
            pa_usec_to_bytes((kTargetLengthMs + self->m_extraMs) * 1000, &self->m_spec));
        if (pa_operation* op = pa_stream_set_buffer_attr(s, &attr, nullptr, nullptr))
            pa_operation_unref(op);
        if (!self->m_saidExtra)
            std::fprintf(stderr,
                         "quorvel: PulseAudio playback stream: the server ran short; asking it "
                         "to hold %u ms from now on\n",
                         kTargetLengthMs + self->m_extraMs);
        self->m_saidExtra = true;
    }

    // The loop thread: a change to a stream; ours is read back for its volume.
    static void OnEvent(pa_context* c, pa_subscription_event_type_t t, std::uint32_t index,
                        void* data) {
        auto* self = static_cast<CPulseIo*>(data);
        if (index != self->m_index ||
            (t & PA_SUBSCRIPTION_EVENT_TYPE_MASK) != PA_SUBSCRIPTION_EVENT_CHANGE)
            return;
        pa_operation* op =
            self->Capturing()
                ? pa_context_get_source_output_info(
                      c, index,
                      [](pa_context*, const pa_source_output_info* i, int eol, void* d) {
                          if (!eol && i) static_cast<CPulseIo*>(d)->Heard(i->volume);
                      },
                      self)
                : pa_context_get_sink_input_info(
                      c, index,
                      [](pa_context*, const pa_sink_input_info* i, int eol, void* d) {
                          if (!eol && i) static_cast<CPulseIo*>(d)->Heard(i->volume);
                      },
                      self);
        if (op) pa_operation_unref(op);
    }

    void Heard(const pa_cvolume& v) {
        const pa_volume_t avg = pa_cvolume_avg(&v);
        if (avg == m_setVolume) return;  // our own write coming back
        m_setVolume = avg;
        Volume().Reported(static_cast<double>(avg) / PA_VOLUME_NORM);
    }

    const std::string m_device;
    std::unique_ptr<CPaLoop> m_pa;
    pa_stream* m_stream = nullptr;
    pa_sample_spec m_spec{};
    // The loop thread's (read by the device thread under the loop lock while connecting).
    pa_stream_state_t m_state = PA_STREAM_UNCONNECTED;
    std::uint32_t m_index = PA_INVALID_INDEX;
    bool m_flowing = false;  // the server has moved audio of the stream
    pa_volume_t m_setVolume = PA_VOLUME_NORM;
    pa_buffer_attr m_attr{};
    // The loop thread's, kept across reconnections: the server's buffer asked beyond
    // kTargetLengthMs after it ran dry, and how often it did.
    unsigned m_extraMs = 0;
    unsigned m_underflows = 0;
    bool m_saidExtra = false;
    bool m_ending = false;
    serverdev::Clock::time_point m_opened{}, m_lastUnderflow{};
};

bool PulseAnswers() {
    CPaLoop pa;
    return pa.Connect(kAnswer, nullptr);
}

std::string CheckPulseDevice(bool capture, const std::string& name) {
    std::string error;
    const std::vector<PaDevice> devices = ListPaDevices(&error);
    if (!error.empty()) return error;
    if (name.empty()) return "";
    for (const PaDevice& d : devices)
        if (d.name == name && d.sink != capture) return "";
    return std::string("PulseAudio has no ") + (capture ? "source" : "sink") + " named '" + name +
           "'";
}

std::unique_ptr<CStreamIo> MakePulseIo(bool capture, const std::string& name) {
    return std::make_unique<CPulseIo>(capture, name);
}

std::vector<ServerDeviceInfo> ListPulseDevices(std::string* error) {
    std::vector<ServerDeviceInfo> out;
    for (const PaDevice& d : ListPaDevices(error))
        out.push_back({d.name, d.description, !d.sink, d.sink, !d.monitorOf.empty()});
    return out;
}

}  // namespace

extern "C" const ServerBackend* QvPulseBackend() {
    static const ServerBackend backend{"PulseAudio", &PulseAnswers, &CheckPulseDevice, &MakePulseIo,
                                       &ListPulseDevices};
    return &backend;
}

}  // namespace qv::wavedev

#else

namespace qv::wavedev {
extern "C" const ServerBackend* QvPulseBackend() {
    return nullptr;
}
}  // namespace qv::wavedev

#endif

// PipeWire wave devices: one pw_stream per open device on a pw_thread_loop of its own, the
// server converting to and from the format asked (8 kHz mono for the link). The stream asks
// for a 5 ms quantum (node.latency), which divides the link's buffers; its process
// callback runs on PipeWire's real-time thread and only copies to or from the ring of
// CServerIo (platform/linux/server_io.h), which does the rest: buffers, pacing, recovery.
// The stream's channel volumes are the call's own volume (cube-root scale, as wpctl shows
// it); changes made with wpctl or pavucontrol come back through control_info.
#include "platform/linux/wave_backend.h"

#if QUORVEL_WITH_PIPEWIRE

#include <pipewire/pipewire.h>
#include <spa/param/audio/format-utils.h>
#include <spa/param/props.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

#include "platform/linux/server_io.h"
#include "platform/select.h"

namespace qv::wavedev {
namespace {

// A small quantum: each one a stream waits for is delay twice over (capture, playback).
constexpr unsigned kQuantumMs = 5;
// The playback target, what the ring holds before a write: the server takes a quantum at a
// time, and the receive side's own low mark covers its lateness.
constexpr unsigned kPrebufferMs = kQuantumMs;
constexpr unsigned kLowMs = 2;
constexpr unsigned kCompleteMs = 20;  // the device thread's time to take the next buffer      //
                                      // under this before a write, it is topped up to the target
constexpr unsigned kStallMs = 500;    // the graph cycles every quantum: this long is a stop
constexpr auto kAnswer = std::chrono::seconds(2);  // the server's answer to a connect

void InitOnce() {
    static std::once_flag once;
    std::call_once(once, [] { pw_init(nullptr, nullptr); });
}

// One connection to the server on a loop thread of its own.
class CPwLoop {
public:
    CPwLoop() = default;
    ~CPwLoop() { Close(); }
    CPwLoop(const CPwLoop&) = delete;
    CPwLoop& operator=(const CPwLoop&) = delete;

    // Lock held from here to Unlock (PipeWire's calls on the loop's objects need it).
    void Lock() { pw_thread_loop_lock(m_loop); }
    void Unlock() { pw_thread_loop_unlock(m_loop); }
    pw_core* Core() const { return m_core; }
    pw_thread_loop* Loop() const { return m_loop; }
    bool Lost() const { return m_lost.load(std::memory_order_acquire); }
    // Called on the loop thread when the server goes away.
    void OnLost(std::function<void()> f) { m_onLost = std::move(f); }

    // Connects and makes one round trip; false with `why` filled when no server answers.
    bool Connect(std::chrono::nanoseconds answer, std::string* why) {
        InitOnce();
        m_loop = pw_thread_loop_new("quorvel-pw", nullptr);
        if (!m_loop) return Fail(why, "cannot make a loop");
        // The real-time client configuration, as audio clients use: its module makes the
        // thread that runs the streams' process callbacks real-time (directly or through
        // RTKit), so a busy machine does not starve them.
        m_context =
            pw_context_new(pw_thread_loop_get_loop(m_loop),
                           pw_properties_new(PW_KEY_CONFIG_NAME, "client-rt.conf", nullptr), 0);
        if (!m_context) return Fail(why, "cannot make a context");
        if (pw_thread_loop_start(m_loop) < 0) return Fail(why, "cannot start its thread");
        m_started = true;
        Lock();
        m_core = pw_context_connect(m_context, nullptr, 0);
        if (!m_core) {
            Unlock();
            return Fail(why, "no PipeWire server answers");
        }
        pw_core_add_listener(m_core, &m_coreListener, &kCoreEvents, this);
        const bool ok = Sync(answer);
        Unlock();
        if (!ok) return Fail(why, "the PipeWire server does not answer");
        return true;
    }

    // Lock held: a round trip to the server.
    bool Sync(std::chrono::nanoseconds answer) {
        m_done = false;
        m_syncSeq = pw_core_sync(m_core, PW_ID_CORE, 0);
        return WaitFor(answer, [&] { return m_done; });
    }

    // Lock held: waits (releasing the lock) until `ready`, the server is lost or time is up.
    template <typename Ready>
    bool WaitFor(std::chrono::nanoseconds answer, Ready ready) {
        timespec until{};
        pw_thread_loop_get_time(m_loop, &until, answer.count());
        while (!ready() && !Lost())
            if (pw_thread_loop_timed_wait_full(m_loop, &until) != 0) break;
        return ready() && !Lost();
    }

    // Stops the loop thread; the caller then destroys what it made on the loop.
    void Stop() {
        if (m_loop && m_started) pw_thread_loop_stop(m_loop);
        m_started = false;
    }

    void Close() {
        Stop();
        if (m_core) {
            spa_hook_remove(&m_coreListener);
            pw_core_disconnect(m_core);
        }
        m_core = nullptr;
        if (m_context) pw_context_destroy(m_context);
        m_context = nullptr;
        if (m_loop) pw_thread_loop_destroy(m_loop);
        m_loop = nullptr;
    }

private:
    bool Fail(std::string* why, const char* what) {
        if (why) *why = what;
        Close();
        return false;
    }

    static void OnDone(void* data, uint32_t id, int seq) {
        auto* self = static_cast<CPwLoop*>(data);
        if (id == PW_ID_CORE && seq == self->m_syncSeq) {
            self->m_done = true;
            pw_thread_loop_signal(self->m_loop, false);
        }
    }
    static void OnError(void* data, uint32_t id, int, int res, const char*) {
        auto* self = static_cast<CPwLoop*>(data);
        if (id != PW_ID_CORE || res != -EPIPE) return;
        self->m_lost.store(true, std::memory_order_release);
        if (self->m_onLost) self->m_onLost();
        pw_thread_loop_signal(self->m_loop, false);
    }
    static const pw_core_events kCoreEvents;

    pw_thread_loop* m_loop = nullptr;
    pw_context* m_context = nullptr;
    pw_core* m_core = nullptr;
    spa_hook m_coreListener{};
    bool m_started = false;  // the loop thread runs
    int m_syncSeq = 0;
    bool m_done = false;
    std::atomic<bool> m_lost{false};
    std::function<void()> m_onLost;
};

const pw_core_events CPwLoop::kCoreEvents = [] {
    pw_core_events e{};
    e.version = PW_VERSION_CORE_EVENTS;
    e.done = &CPwLoop::OnDone;
    e.error = &CPwLoop::OnError;
    return e;
}();

// The audio nodes of the server, with their media class.
struct PwNode {
    std::string name, description, mediaClass, serial;
    std::uint32_t id = 0;
};

std::vector<PwNode> ListNodes(std::string* error) {
    std::vector<PwNode> nodes;
    CPwLoop pw;
    if (!pw.Connect(kAnswer, error)) return nodes;
    pw.Lock();
    pw_registry* registry = pw_core_get_registry(pw.Core(), PW_VERSION_REGISTRY, 0);
    spa_hook listener{};
    static const pw_registry_events kEvents = [] {
        pw_registry_events e{};
        e.version = PW_VERSION_REGISTRY_EVENTS;
        e.global = [](void* data, uint32_t id, uint32_t, const char* type, uint32_t,
                      const spa_dict* props) {
            if (!props || std::strcmp(type, PW_TYPE_INTERFACE_Node) != 0) return;
            const char* cls = spa_dict_lookup(props, PW_KEY_MEDIA_CLASS);
            const char* name = spa_dict_lookup(props, PW_KEY_NODE_NAME);
            if (!cls || !name || std::strncmp(cls, "Audio/", 6) != 0) return;
            PwNode n;
            n.id = id;
            n.name = name;
            n.mediaClass = cls;
            const char* desc = spa_dict_lookup(props, PW_KEY_NODE_DESCRIPTION);
            if (!desc) desc = spa_dict_lookup(props, PW_KEY_NODE_NICK);
            n.description = desc ? desc : name;
            const char* serial = spa_dict_lookup(props, PW_KEY_OBJECT_SERIAL);
            n.serial = serial ? serial : "";
            static_cast<std::vector<PwNode>*>(data)->push_back(n);
        };
        return e;
    }();
    if (registry) {
        pw_registry_add_listener(registry, &listener, &kEvents, &nodes);
        if (!pw.Sync(kAnswer) && error) *error = "the PipeWire server does not answer";
        spa_hook_remove(&listener);
        pw_proxy_destroy(reinterpret_cast<pw_proxy*>(registry));
    }
    pw.Unlock();
    return nodes;
}

bool IsSink(const PwNode& n) {
    return n.mediaClass == "Audio/Sink" || n.mediaClass == "Audio/Duplex";
}
bool IsSource(const PwNode& n) {
    return n.mediaClass.rfind("Audio/Source", 0) == 0 || n.mediaClass == "Audio/Duplex";
}
const char* kMonitor = ".monitor";

// What a device name asks of the server: the node to link to (empty: the default one) and
// whether a capture takes a sink's output ("NAME.monitor", or a sink named as a microphone).
struct PwTarget {
    std::string node;
    bool captureSink = false;
};

class CPipeWireIo final : public serverdev::CServerIo {
public:
    CPipeWireIo(bool capture, PwTarget target)
        : CServerIo(capture, "PipeWire", {kPrebufferMs, kLowMs, kStallMs, kCompleteMs}),
          m_target(std::move(target)) {}
    ~CPipeWireIo() override { Close(); }

    // The user-interface thread (under the volume's lock): the mixer's new volume.
    void ApplyLevel(double level) override {
        if (!m_pw) return;
        m_pw->Lock();
        SetStreamVolume(level);
        m_pw->Unlock();
    }

private:
    static const pw_stream_events kStreamEvents;

    bool Answers(std::string* why) override {
        CPwLoop pw;
        return pw.Connect(kAnswer, why);
    }

    // Loop lock held.
    void SetStreamVolume(double level) {
        if (!m_stream || !m_streamed) return;
        // The server's volume is linear; its users see (and set) the cube root of it.
        float v[8];
        const unsigned n = std::min<unsigned>(Format().nChannels, 8);
        for (unsigned i = 0; i < n; ++i) v[i] = static_cast<float>(level * level * level);
        pw_stream_set_control(m_stream, SPA_PROP_channelVolumes, n, v, 0);
        m_volumeSet = true;
    }

    bool Connect(std::chrono::nanoseconds answer, std::string* why) override {
        auto pw = std::make_unique<CPwLoop>();
        if (!pw->Connect(answer, why)) return false;
        m_pw = std::move(pw);
        m_pw->OnLost([this] { Lose(); });
        m_volumeSet = false;
        m_streamed = false;
        m_state = PW_STREAM_STATE_UNCONNECTED;
        m_error.clear();
        const WAVEFORMATEX& f = Format();
        const unsigned rate = f.nSamplesPerSec;
        pw_properties* props = pw_properties_new(
            PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY, Capturing() ? "Capture" : "Playback",
            PW_KEY_MEDIA_ROLE, "Communication", PW_KEY_APP_NAME, "Quorvel", PW_KEY_NODE_NAME,
            Capturing() ? "quorvel.capture" : "quorvel.playback", PW_KEY_NODE_DESCRIPTION,
            Capturing() ? "Quorvel microphone" : "Quorvel speaker", nullptr);
        pw_properties_setf(props, PW_KEY_NODE_LATENCY, "%u/%u", rate * kQuantumMs / 1000, rate);
        if (!m_target.node.empty())
            pw_properties_set(props, PW_KEY_TARGET_OBJECT, m_target.node.c_str());
        if (Capturing() && m_target.captureSink)
            pw_properties_set(props, PW_KEY_STREAM_CAPTURE_SINK, "true");

        std::uint8_t buffer[1024];
        spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
        spa_audio_info_raw info{};
        info.format = f.wBitsPerSample == 16 ? SPA_AUDIO_FORMAT_S16 : SPA_AUDIO_FORMAT_U8;
        info.rate = rate;
        info.channels = f.nChannels;
        if (info.channels == 1) {
            info.position[0] = SPA_AUDIO_CHANNEL_MONO;
        } else if (info.channels == 2) {
            info.position[0] = SPA_AUDIO_CHANNEL_FL;
            info.position[1] = SPA_AUDIO_CHANNEL_FR;
        } else {
            info.flags = SPA_AUDIO_FLAG_UNPOSITIONED;
        }
        const spa_pod* params[1] = {spa_format_audio_raw_build(&b, SPA_PARAM_EnumFormat, &info)};

        m_pw->Lock();
        m_stream = pw_stream_new(m_pw->Core(), "Quorvel", props);  // takes props
        bool ok = m_stream != nullptr;
        if (ok) {
            pw_stream_add_listener(m_stream, &m_streamListener, &kStreamEvents, this);
            const auto flags = static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT |
                                                            PW_STREAM_FLAG_MAP_BUFFERS |
                                                            PW_STREAM_FLAG_RT_PROCESS);
            ok = pw_stream_connect(m_stream, Capturing() ? PW_DIRECTION_INPUT : PW_DIRECTION_OUTPUT,
                                   PW_ID_ANY, flags, params, 1) == 0;
        }
        // Linked and running before the call starts, so its first buffer is its first audio.
        if (ok)
            ok = m_pw->WaitFor(answer, [&] {
                return m_state == PW_STREAM_STATE_STREAMING || m_state == PW_STREAM_STATE_ERROR;
            }) || m_state == PW_STREAM_STATE_PAUSED;
        ok = ok && m_state != PW_STREAM_STATE_ERROR && !m_pw->Lost();
        m_pw->Unlock();
        if (!ok) {
            if (why) *why = m_error.empty() ? "the server refused the stream" : m_error;
            Teardown();
            return false;
        }
        return true;
    }

    // The ring has played out into the graph, but the stream's queued buffers and the path to
    // the device still hold the end of the sound: destroying the stream at once cut its last
    // 10-12 ms on a loaded machine. Waits for what PipeWire says is still ahead of the device.
    void PlayOut(std::chrono::nanoseconds limit) override {
        if (!m_pw || !m_stream) return;
        const auto until = serverdev::Clock::now() + limit;
        AwaitCycles(1, limit);
        pw_time t{};
        m_pw->Lock();
        const int r = pw_stream_get_time_n(m_stream, &t, sizeof t);
        m_pw->Unlock();
        if (r < 0 || t.rate.num == 0 || t.rate.denom == 0) return;
        const std::int64_t frames = std::max<std::int64_t>(t.delay, 0) +
                                    static_cast<std::int64_t>(t.buffered) +
                                    static_cast<std::int64_t>(t.queued_buffers) *
                                        m_requested.load(std::memory_order_relaxed);
        const auto ahead =
            std::chrono::nanoseconds(frames * 1000000000LL * t.rate.num / t.rate.denom) +
            std::chrono::milliseconds(kQuantumMs);
        std::this_thread::sleep_until(std::min(until, serverdev::Clock::now() + ahead));
    }

    void Teardown() override {
        if (!m_pw) return;
        m_pw->Stop();
        if (m_stream) {
            spa_hook_remove(&m_streamListener);
            pw_stream_destroy(m_stream);
        }
        m_stream = nullptr;
        m_pw.reset();
    }

    static void OnState(void* data, pw_stream_state, pw_stream_state state, const char* error) {
        auto* self = static_cast<CPipeWireIo*>(data);
        self->m_state = state;
        if (error) self->m_error = error;
        // The call's volume replaces the server's start value once the stream runs: the
        // reports before that carry the server's own set-up, not changes.
        if (state == PW_STREAM_STATE_STREAMING && !self->m_streamed) {
            self->m_streamed = true;
            self->SetStreamVolume(self->Volume().Level());
        }
        if (state == PW_STREAM_STATE_ERROR ||
            (state == PW_STREAM_STATE_UNCONNECTED && self->m_streamed))
            self->Lose();
        pw_thread_loop_signal(self->m_pw->Loop(), false);
    }

    static void OnControl(void* data, uint32_t id, const pw_stream_control* control) {
        auto* self = static_cast<CPipeWireIo*>(data);
        if (id != SPA_PROP_channelVolumes || !control || control->n_values == 0) return;
        // Our own writes come back too, and change nothing.
        if (self->m_volumeSet)
            self->Volume().Reported(std::cbrt(std::max(0.0f, control->values[0])));
    }

    // The real-time thread: one buffer between the stream and the ring.
    static void OnProcess(void* data) {
        auto* self = static_cast<CPipeWireIo*>(data);
        const std::uint32_t frame = self->FrameBytes();
        // A capture takes every buffer the server has queued: after a late cycle there can
        // be more than one, and leaving them would lose audio once the queue is full.
        // Playback gives one buffer per cycle.
        while (pw_buffer* b = pw_stream_dequeue_buffer(self->m_stream)) {
            spa_data& d = b->buffer->datas[0];
            if (d.data && d.chunk) {
                char* base = static_cast<char*>(d.data);
                if (self->Capturing()) {
                    const std::uint32_t off = std::min(d.chunk->offset, d.maxsize);
                    self->Captured(base + off, std::min(d.chunk->size, d.maxsize - off));
                } else {
                    std::uint32_t n = d.maxsize;
                    if (b->requested)
                        n = static_cast<std::uint32_t>(
                            std::min<std::uint64_t>(b->requested * frame, n));
                    self->m_requested.store(n / frame, std::memory_order_relaxed);
                    n -= n % frame;
                    self->Playback(base, n);
                    d.chunk->offset = 0;
                    d.chunk->stride = static_cast<std::int32_t>(frame);
                    d.chunk->size = n;
                }
            }
            pw_stream_queue_buffer(self->m_stream, b);
            if (!self->Capturing()) break;
        }
        self->Cycle();
    }

    const PwTarget m_target;
    std::unique_ptr<CPwLoop> m_pw;
    pw_stream* m_stream = nullptr;
    spa_hook m_streamListener{};
    // The loop thread's (read by the device thread under the loop lock while connecting).
    pw_stream_state m_state = PW_STREAM_STATE_UNCONNECTED;
    std::string m_error;
    bool m_volumeSet = false;
    bool m_streamed = false;
    std::atomic<std::int64_t> m_requested{0};  // frames in the last playback buffer
};

const pw_stream_events CPipeWireIo::kStreamEvents = [] {
    pw_stream_events e{};
    e.version = PW_VERSION_STREAM_EVENTS;
    e.state_changed = &CPipeWireIo::OnState;
    e.control_info = &CPipeWireIo::OnControl;
    e.process = &CPipeWireIo::OnProcess;
    return e;
}();

bool ResolveTarget(bool capture, const std::string& name, const std::vector<PwNode>& nodes,
                   PwTarget* out, std::string* why) {
    *out = PwTarget{};
    if (name.empty()) return true;
    std::string node = name;
    bool monitor = false;
    const std::size_t m = std::strlen(kMonitor);
    if (capture && node.size() > m && node.compare(node.size() - m, m, kMonitor) == 0) {
        node.resize(node.size() - m);
        monitor = true;
    }
    for (const PwNode& n : nodes) {
        if (n.name != node && n.serial != node) continue;
        if (capture ? (IsSource(n) && !monitor) || IsSink(n) : IsSink(n)) {
            out->node = n.name;
            out->captureSink = capture && IsSink(n) && (monitor || !IsSource(n));
            return true;
        }
    }
    if (why)
        *why = std::string("PipeWire has no ") + (capture ? "source" : "sink") + " named '" + name +
               "'";
    return false;
}

bool PipeWireAnswers() {
    CPwLoop pw;
    return pw.Connect(kAnswer, nullptr);
}

std::string CheckPipeWireDevice(bool capture, const std::string& name) {
    std::string error;
    const std::vector<PwNode> nodes = ListNodes(&error);
    if (!error.empty()) return error;
    PwTarget t;
    return ResolveTarget(capture, name, nodes, &t, &error) ? "" : error;
}

std::unique_ptr<CStreamIo> MakePipeWireIo(bool capture, const std::string& name) {
    PwTarget t;
    if (!name.empty()) {
        const std::vector<PwNode> nodes = ListNodes(nullptr);
        if (!ResolveTarget(capture, name, nodes, &t, nullptr)) t.node = name;
    }
    return std::make_unique<CPipeWireIo>(capture, t);
}

std::vector<ServerDeviceInfo> ListPipeWireDevices(std::string* error) {
    std::vector<ServerDeviceInfo> out;
    for (const PwNode& n : ListNodes(error)) {
        if (n.name.rfind("quorvel.", 0) == 0) continue;  // our own streams are not devices
        if (IsSource(n)) out.push_back({n.name, n.description, true, false, false});
        if (IsSink(n)) {
            out.push_back({n.name, n.description, false, true, false});
            out.push_back({n.name + kMonitor, "Monitor of " + n.description, true, false, true});
        }
    }
    return out;
}

}  // namespace

extern "C" const ServerBackend* QvPipeWireBackend() {
    static const ServerBackend backend{"PipeWire", &PipeWireAnswers, &CheckPipeWireDevice,
                                       &MakePipeWireIo, &ListPipeWireDevices};
    return &backend;
}

}  // namespace qv::wavedev

#else

namespace qv::wavedev {
extern "C" const ServerBackend* QvPipeWireBackend() {
    return nullptr;
}
}  // namespace qv::wavedev

#endif

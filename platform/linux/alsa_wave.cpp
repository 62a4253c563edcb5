// ALSA wave devices: the `default` PCM (behind which a desktop's sound server sits) or a
// named one. The device thread moves each buffer with non-blocking reads or writes, waiting
// in poll() on the PCM's descriptors and an eventfd, so stop, reset and close interrupt it
// at once instead of waiting out a stalled server. Overruns, underruns and suspends are
// recovered here and the stream goes on; a PCM that fails for good turns into a paced
// silent device (said once), so a call outlives a pulled headset.
//
// Capture runs in 60 ms periods, the link's buffer. The device thread waits until a whole
// buffer can be read and reads it in one go, with a wake-up threshold set once: a sound
// server's plugin may take every change of the threshold as a new latency of its stream, and
// a threshold that follows what is left of a buffer then makes buffers come in bursts. When
// the buffers start mid-period (each then waits for part of the next), the part is dropped
// once while the stream settles, so the capture delay stays at its floor; said at close with
// where it happened.
// Playback keeps what ALSA's ring holds at a small target: a 40 ms prebuffer of silence starts
// the stream (and restarts it after an underrun), a stream about to run dry is topped up to
// the target with silence, and a live stream holding more than 40 ms over the target for two
// seconds (after a stall of the sound server) has the surplus cut from the head of the next
// buffer (CPlaybackDepth says why the ring too, and why a window). The link keeps its own
// playout delay (and smooths it); this rule only catches what the device itself piles up.
// So the delay returns to its floor instead of staying higher for the rest of the call; cuts,
// top-ups and underruns are counted and said at close. A writer that keeps buffers queued
// ahead (a file player) is not cut but waited for, at the same depth.
// The playback position (waveOutGetPosition) is what was written less what ALSA says it still
// delays (its ring and, behind a plugin, the server's buffer and the sink's latency) beyond two
// periods of its own, measured after each buffer and carried forward on the monotonic clock
// until the next one. So the writer sees the whole depth it would otherwise have to guess and
// feeds only what is due, while the device keeps the periods a server's plugin moves at a time
// (without them, a writer that feeds down to its own low mark made the plugins run dry: through
// PipeWire's, 24 underruns and 33 top-ups in 20 s; with one 10 ms period, a loaded machine still
// underran or was topped up in 7 calls of 25, with two in 2). The prebuffer, top-ups and cuts below
// still guard the depth; a writer fed by the position stays clear of them.
//
// The calls that wait for the server's answer (start, drop, prepare, drain, close) run on a
// helper thread, waited for with a time limit: a frozen server gives them no answer, and
// stop, reset and close must still come back. If the limit passes, the helper keeps the PCM,
// closes it whenever the server answers and ends; it touches nothing else. The stream goes on
// as the silent device, or, closing, is simply done. Helpers are joined: at once when they
// answer in time, else when the device goes away (each given a last short wait).
#include "platform/linux/wave_backend.h"

#if QUORVEL_WITH_ALSA

#include <alsa/asoundlib.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace qv::wavedev {
namespace {

// The link moves audio in 60 ms buffers. Capture asks for 60 ms periods, four of them to ride
// out scheduling hiccups (the delay is a period: data is read as soon as one is there).
// Playback asks for short periods, since a sound server that ran dry waits for a period
// before it plays again and a server sizes what it holds by them; and for a buffer with room
// for a long stall of the server.
constexpr unsigned kCapturePeriodUs = 60000, kCaptureBufferUs = 240000;
constexpr unsigned kPlaybackPeriodUs = 10000, kPlaybackBufferUs = 500000;
constexpr unsigned kPrebufferMs = 40;  // the playback target: what ALSA holds before a write
constexpr unsigned kSurplusMs = 40;    // held over the target before the surplus is cut
constexpr unsigned kLowMs = 10;        // held under this, the stream is topped up to the target
constexpr unsigned kWindowMs = 2000;   // a surplus is what was held at least over this long
constexpr int kStallPollMs = 1000;
// How long a call that waits for the server gets before the PCM is given up.
constexpr auto kAnswer = std::chrono::milliseconds(500);
// How long a closing playback stream plays out what ALSA still holds (the target, a buffer).
constexpr auto kDrain = std::chrono::milliseconds(120 + 500);
// The last wait for helpers still out when the device goes away.
constexpr auto kHelperLastWait = std::chrono::milliseconds(250);

MMRESULT OpenError(int err) {
    switch (-err) {
        case EBUSY:
        case EAGAIN:
            return MMSYSERR_ALLOCATED;
        case ENOENT:
        case EINVAL:
            return MMSYSERR_BADDEVICEID;
        default:
            return MMSYSERR_NODRIVER;
    }
}

using PcmCall = int (*)(snd_pcm_t*);

// What a helper and the side waiting for it share.
struct CPcmCall {
    std::mutex mutex;
    std::condition_variable answered;
    bool done = false;      // the call returned
    bool givenUp = false;   // nobody waits for the result: the helper closes the PCM
    bool finished = false;  // the helper has nothing left to do and can be joined
    int result = 0;
};

// The helper threads of one device. A helper that answers in time is joined at once; one
// given up is kept here until it ends, and the device waits a little for it before it goes.
class CHelpers {
public:
    ~CHelpers() { JoinAll(kHelperLastWait); }

    // Runs `call` on `pcm`, waiting at most `limit`. False when the limit passed: the PCM
    // then belongs to the helper, which closes it (unless `call` closes it itself) once the
    // server answers. Without a thread to be had, the call runs here and waits as long as it
    // takes.
    bool CallWithin(snd_pcm_t* pcm, PcmCall call, bool closes, Clock::duration limit, int* result) {
        JoinAll(Clock::duration::zero());
        CHelper helper;
        try {
            m_out.reserve(m_out.size() + 1);  // keeping a given-up helper cannot fail then
            helper.call = std::make_shared<CPcmCall>();
            helper.thread = std::thread([shared = helper.call, pcm, call, closes] {
                const int r = call(pcm);
                std::unique_lock<std::mutex> lock(shared->mutex);
                if (shared->givenUp && !closes) {
                    lock.unlock();
                    snd_pcm_close(pcm);
                    lock.lock();
                }
                shared->done = true;
                shared->result = r;
                shared->finished = true;
                shared->answered.notify_all();
            });
        } catch (...) {
            *result = call(pcm);
            return true;
        }
        std::unique_lock<std::mutex> lock(helper.call->mutex);
        if (!helper.call->answered.wait_for(lock, limit, [&] { return helper.call->done; })) {
            helper.call->givenUp = true;
            lock.unlock();
            m_out.push_back(std::move(helper));
            return false;
        }
        *result = helper.call->result;
        lock.unlock();
        helper.thread.join();
        return true;
    }

    // Joins the helpers that end within `wait` (0: those already done); says how many were left.
    void JoinAll(Clock::duration wait) {
        const auto until = Clock::now() + wait;
        std::size_t left = 0;
        for (auto it = m_out.begin(); it != m_out.end();) {
            bool finished;
            {
                std::unique_lock<std::mutex> lock(it->call->mutex);
                finished =
                    it->call->answered.wait_until(lock, until, [&] { return it->call->finished; });
            }
            if (finished) {
                it->thread.join();
                it = m_out.erase(it);
            } else {
                ++it;
                ++left;
            }
        }
        if (left && wait > Clock::duration::zero()) {
            // Still waiting for a frozen server: it keeps its own reference to what it shares.
            std::fprintf(
                stderr,
                "ALSA: %zu call%s to the sound server still unanswered; left to end by %s\n", left,
                left == 1 ? "" : "s", left == 1 ? "itself" : "themselves");
            for (auto& h : m_out) h.thread.detach();
            m_out.clear();
        }
    }

private:
    struct CHelper {
        std::thread thread;
        std::shared_ptr<CPcmCall> call;
    };
    std::vector<CHelper> m_out;  // given up, not yet ended
};

int StartCapture(snd_pcm_t* pcm) {
    if (snd_pcm_state(pcm) != SND_PCM_STATE_PREPARED) snd_pcm_prepare(pcm);
    return snd_pcm_start(pcm);
}

int DropAndPrepare(snd_pcm_t* pcm) {
    snd_pcm_drop(pcm);
    return snd_pcm_prepare(pcm);
}

// Plays out what ALSA still holds, within kDrain, then closes.
int DrainAndClose(snd_pcm_t* pcm) {
    if (snd_pcm_state(pcm) == SND_PCM_STATE_PREPARED) snd_pcm_start(pcm);
    const auto limit = Clock::now() + kDrain;
    while (Clock::now() < limit && snd_pcm_state(pcm) == SND_PCM_STATE_RUNNING) {
        snd_pcm_sframes_t delay = 0;
        if (snd_pcm_delay(pcm, &delay) < 0 || delay <= 0) break;
        usleep(10000);
    }
    snd_pcm_drop(pcm);
    return snd_pcm_close(pcm);
}

class CAlsaIo : public CStreamIo {
public:
    CAlsaIo(bool capture, std::string name) : m_capture(capture), m_name(std::move(name)) {}
    ~CAlsaIo() override { Close(); }

    MMRESULT Open(const WAVEFORMATEX& format) override {
        m_event = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        if (m_event < 0) return MMSYSERR_NOMEM;
        // Non-blocking open: a busy device fails now instead of hanging the caller.
        int err = snd_pcm_open(&m_pcm, m_name.c_str(),
                               m_capture ? SND_PCM_STREAM_CAPTURE : SND_PCM_STREAM_PLAYBACK,
                               SND_PCM_NONBLOCK);
        if (err < 0) {
            Say("cannot open:", err);
            m_pcm = nullptr;
            Close();
            return OpenError(err);
        }
        err = SetParams(format);
        if (err < 0) {
            Say(("cannot play or record " + FormatText(format) + ":").c_str(), err);
            Close();
            return err == -EINVAL ? WAVERR_BADFORMAT : OpenError(err);
        }
        const int n = snd_pcm_poll_descriptors_count(m_pcm);
        if (n <= 0) {
            Say("has no poll descriptors:", n);
            Close();
            return MMSYSERR_NODRIVER;
        }
        m_fds.assign(static_cast<std::size_t>(n) + 1, pollfd{});
        m_pcmFds = static_cast<unsigned>(snd_pcm_poll_descriptors(m_pcm, m_fds.data(), n));
        m_fds[m_pcmFds].fd = m_event;
        m_fds[m_pcmFds].events = POLLIN;
        m_frameBytes = format.nBlockAlign;
        m_bytesPerSecond = format.nAvgBytesPerSec;
        m_silence = format.wBitsPerSample == 8 ? 0x80 : 0;
        m_broken = false;
        m_xruns = 0;
        const auto frames = [&](unsigned ms) {
            return static_cast<snd_pcm_sframes_t>(format.nSamplesPerSec) * ms / 1000;
        };
        m_target = frames(kPrebufferMs);
        m_depth = CPlaybackDepth(m_target, frames(kSurplusMs), frames(kLowMs), frames(kWindowMs));
        m_cuts = m_topUps = 0;
        m_held.fill(0);
        m_cutFrames = m_topUpFrames = 0;
        m_rate = format.nSamplesPerSec;
        m_position.Restart();
        m_follower.Restart();
        m_framesIn = 0;
        m_leftover = 0;
        m_leftoverRuns = 0;
        m_buffersRead = 0;
        m_framesRead = 0;
        m_realignedAt = m_realignedFrames = 0;
        m_realigned = false;
        try {
            // Playback: the prebuffer's silence; capture: room to drop a part of a period.
            const auto frames =
                m_capture ? static_cast<std::size_t>(m_period) : static_cast<std::size_t>(m_target);
            m_silenceBuffer.assign(frames * m_frameBytes, static_cast<char>(m_silence));
        } catch (...) {
            Close();
            return MMSYSERR_NOMEM;
        }
        return MMSYSERR_NOERROR;
    }

    void Begin() override {
        if (m_broken) return;
        if (m_capture) {
            int err = 0;
            if (!m_helpers.CallWithin(m_pcm, StartCapture, false, kAnswer, &err)) return GiveUp();
            if (err < 0 && !Recover(err)) Broke(err);
        }
    }

    DWORD Transfer(char* data, DWORD bytes) override {
        return m_capture ? Capture(data, bytes) : Play(data, bytes);
    }

    void Halt() override {
        // What the device held is gone; the position starts again from 0, as after an open.
        if (!m_capture) {
            m_position.Restart();
            m_follower.Restart();
            m_framesIn = 0;
        }
        if (m_broken || !m_pcm) return;
        int err = 0;
        if (!m_helpers.CallWithin(m_pcm, DropAndPrepare, false, kAnswer, &err)) GiveUp();
    }

    std::int64_t PlayedBytes() const override {
        if (m_capture) return -1;
        return m_position.Played(m_bytesPerSecond, m_frameBytes);
    }

    void Wake() override {
        const std::uint64_t one = 1;
        if (m_event >= 0) (void)!write(m_event, &one, sizeof one);
    }

    void Close() override {
        if (m_pcm) {
            const bool drain = !m_capture && !m_broken;
            int err = 0;
            if (!m_helpers.CallWithin(m_pcm, drain ? DrainAndClose : snd_pcm_close, true,
                                      drain ? kDrain + kAnswer : Clock::duration(kAnswer), &err))
                std::fprintf(stderr,
                             "ALSA %s '%s': the sound server does not answer; closed without it\n",
                             Role(), m_name.c_str());
            m_pcm = nullptr;
            if (m_xruns)
                std::fprintf(stderr, "ALSA %s '%s': %u %s recovered\n", Role(), m_name.c_str(),
                             m_xruns, m_capture ? "overruns" : "underruns");
            // Where, so that a comparison of what was captured can start after it.
            if (m_realigned)
                std::fprintf(stderr,
                             "ALSA capture '%s': realigned with the server's periods once, "
                             "%llu frames dropped after frame %llu\n",
                             m_name.c_str(), static_cast<unsigned long long>(m_realignedFrames),
                             static_cast<unsigned long long>(m_realignedAt));
            if (!m_capture) {
                const std::string held = HeldText();
                if (!held.empty())
                    std::fprintf(stderr, "ALSA playback '%s': %s\n", m_name.c_str(), held.c_str());
            }
            if (m_cuts || m_topUps)
                std::fprintf(
                    stderr,
                    "ALSA playback '%s': held at %u ms: %u surplus cut%s (%llu ms dropped), "
                    "%u top-up%s (%llu ms of silence)\n",
                    m_name.c_str(), kPrebufferMs, m_cuts, m_cuts == 1 ? "" : "s", Ms(m_cutFrames),
                    m_topUps, m_topUps == 1 ? "" : "s", Ms(m_topUpFrames));
        }
        if (m_event >= 0) close(m_event);
        m_event = -1;
    }

private:
    const char* Role() const { return m_capture ? "capture" : "playback"; }

    int SetParams(const WAVEFORMATEX& format) {
        snd_pcm_hw_params_t* hw;
        snd_pcm_hw_params_alloca(&hw);
        int err = snd_pcm_hw_params_any(m_pcm, hw);
        if (err < 0) return err;
        if ((err = snd_pcm_hw_params_set_rate_resample(m_pcm, hw, 1)) < 0 ||
            (err = snd_pcm_hw_params_set_access(m_pcm, hw, SND_PCM_ACCESS_RW_INTERLEAVED)) < 0 ||
            (err = snd_pcm_hw_params_set_format(
                 m_pcm, hw,
                 format.wBitsPerSample == 8 ? SND_PCM_FORMAT_U8 : SND_PCM_FORMAT_S16_LE)) < 0 ||
            (err = snd_pcm_hw_params_set_channels(m_pcm, hw, format.nChannels)) < 0 ||
            (err = snd_pcm_hw_params_set_rate(m_pcm, hw, format.nSamplesPerSec, 0)) < 0)
            return err;
        unsigned buffer = m_capture ? kCaptureBufferUs : kPlaybackBufferUs;
        unsigned period = m_capture ? kCapturePeriodUs : kPlaybackPeriodUs;
        // Near values are fine; a device that offers none keeps its own.
        snd_pcm_hw_params_set_buffer_time_near(m_pcm, hw, &buffer, nullptr);
        snd_pcm_hw_params_set_period_time_near(m_pcm, hw, &period, nullptr);
        if ((err = snd_pcm_hw_params(m_pcm, hw)) < 0) return err;
        snd_pcm_uframes_t periodFrames = 0, bufferFrames = 0;
        snd_pcm_get_params(m_pcm, &bufferFrames, &periodFrames);
        m_bufferFrames = bufferFrames;
        snd_pcm_sw_params_t* sw;
        snd_pcm_sw_params_alloca(&sw);
        if ((err = snd_pcm_sw_params_current(m_pcm, sw)) < 0) return err;
        // Playback starts when told (after the prebuffer), and again right after an underrun.
        if (!m_capture) snd_pcm_sw_params_set_start_threshold(m_pcm, sw, 1);
        snd_pcm_sw_params_set_avail_min(m_pcm, sw, periodFrames);
        m_period = static_cast<snd_pcm_sframes_t>(periodFrames);
        m_availMin = periodFrames;
        return snd_pcm_sw_params(m_pcm, sw);
    }
    // Waits until the rest of the buffer is there, then reads it in one go.
    DWORD Capture(char* data, DWORD bytes) {
        const snd_pcm_uframes_t total = bytes / m_frameBytes;
        snd_pcm_uframes_t done = 0;
        while (done < total && !Interrupted()) {
            if (m_broken) return Paced(data, bytes);
            // A link buffer larger than ALSA's would never be there whole: read it in parts.
            const snd_pcm_uframes_t want = std::min(total - done, m_bufferFrames);
            // The link's buffers are all one size, so this sets the threshold once.
            SetAvailMin(want);
            const snd_pcm_sframes_t avail = snd_pcm_avail_update(m_pcm);
            if (avail < 0) {
                if (!Recover(static_cast<int>(avail))) Broke(static_cast<int>(avail));
                continue;
            }
            if (static_cast<snd_pcm_uframes_t>(avail) < want) {
                Wait();
                continue;
            }
            const snd_pcm_sframes_t n = snd_pcm_readi(m_pcm, data + done * m_frameBytes, want);
            if (n > 0) {
                done += static_cast<snd_pcm_uframes_t>(n);
            } else if (n == 0 || n == -EAGAIN) {
                Wait();
            } else if (!Recover(static_cast<int>(n))) {
                Broke(static_cast<int>(n));
            }
        }
        if (!m_broken && done == total) {
            m_framesRead += total;
            Realign();
        }
        return static_cast<DWORD>(done * m_frameBytes);
    }

    DWORD Play(char* data, DWORD bytes) {
        const snd_pcm_uframes_t total = bytes / m_frameBytes;
        // Frames cut from the head count as played.
        snd_pcm_uframes_t done = !m_broken ? KeepDepth(total) : 0;
        while (done < total && !Interrupted()) {
            if (m_broken) {
                const DWORD n = Paced(data, bytes);
                m_follower.Restart();
                m_position.Wrote(n, Clock::now());
                return n;
            }
            const snd_pcm_sframes_t n =
                snd_pcm_writei(m_pcm, data + done * m_frameBytes, total - done);
            if (n > 0) {
                done += static_cast<snd_pcm_uframes_t>(n);
            } else if (n == 0 || n == -EAGAIN) {
                Wait();
            } else if (!Recover(static_cast<int>(n))) {
                Broke(static_cast<int>(n));
            }
        }
        // A playback stream starts by itself only once ALSA's buffer is full; a lone packet
        // must be heard too.
        bool running = false;
        if (!m_broken) {
            const snd_pcm_state_t state = snd_pcm_state(m_pcm);
            running = state == SND_PCM_STATE_RUNNING;
            if (state == SND_PCM_STATE_PREPARED) snd_pcm_start(m_pcm);
        }
        const snd_pcm_sframes_t ahead = m_broken ? m_period : running ? Delay() : Ring();
        m_framesIn += static_cast<snd_pcm_sframes_t>(done);
        const Clock::time_point end = m_follower.Next(Clock::now(), FramesTime(m_framesIn),
                                                      FramesTime(ahead - 2 * m_period), running);
        m_framesIn = 0;
        m_position.Wrote(static_cast<std::int64_t>(done * m_frameBytes), end);
        return static_cast<DWORD>(done * m_frameBytes);
    }

    // What the device delays now: ALSA's ring and what lies beyond it.
    snd_pcm_sframes_t Delay() {
        snd_pcm_sframes_t delay = 0;
        if (snd_pcm_delay(m_pcm, &delay) < 0 || delay < 0) return Ring();
        return delay;
    }
    // What ALSA's ring holds. A stream just started is timed by this alone: a server that has
    // not timed it yet would keep a question about its delay waiting.
    snd_pcm_sframes_t Ring() {
        const snd_pcm_sframes_t avail = snd_pcm_avail_update(m_pcm);
        if (avail < 0) return 0;
        return std::max<snd_pcm_sframes_t>(static_cast<snd_pcm_sframes_t>(m_bufferFrames) - avail,
                                           0);
    }
    Clock::duration FramesTime(snd_pcm_sframes_t frames) const {
        return std::chrono::nanoseconds(static_cast<std::int64_t>(frames) * 1000000000 / m_rate);
    }

    unsigned long long Ms(std::uint64_t frames) const { return frames * 1000 / m_rate; }

    // Before a playback buffer: brings what ALSA holds back to the target (CPlaybackDepth).
    // Returns the frames of the buffer to leave out.
    snd_pcm_uframes_t KeepDepth(snd_pcm_uframes_t total) {
        for (;;) {
            snd_pcm_state_t state = snd_pcm_state(m_pcm);
            if (state == SND_PCM_STATE_XRUN) {
                if (!Recover(-EPIPE)) {
                    Broke(-EPIPE);
                    return 0;
                }
                state = snd_pcm_state(m_pcm);
            }
            // What it holds is asked only of a running stream: a server that has not timed a
            // stream yet would keep the question waiting.
            snd_pcm_sframes_t held = 0, ring = 0;
            bool playing = state == SND_PCM_STATE_RUNNING;
            if (playing) {
                snd_pcm_sframes_t avail = 0;
                const int err = snd_pcm_avail_delay(m_pcm, &avail, &held);
                if (err < 0) {
                    if (!Recover(err)) {
                        Broke(err);
                        return 0;
                    }
                    playing = false;
                } else {
                    ring = static_cast<snd_pcm_sframes_t>(m_bufferFrames) - avail;
                }
            }
            if (playing) Note(held);
            const auto d =
                m_depth.Next(playing, held, ring, QueuedBehind(), static_cast<std::int64_t>(total));
            switch (d.step) {
                case CPlaybackDepth::Step::Write:
                    return 0;
                case CPlaybackDepth::Step::Prebuffer:
                    WriteSilence(d.frames);
                    return 0;
                case CPlaybackDepth::Step::TopUp:
                    ++m_topUps;
                    m_topUpFrames += static_cast<std::uint64_t>(WriteSilence(d.frames));
                    return 0;
                case CPlaybackDepth::Step::Cut:
                    ++m_cuts;
                    m_cutFrames += static_cast<std::uint64_t>(d.frames);
                    return static_cast<snd_pcm_uframes_t>(d.frames);
                case CPlaybackDepth::Step::Wait:
                    if (!Sleep(static_cast<int>(d.frames * 1000 / m_rate) + 1)) return 0;
                    break;
            }
        }
    }

    // Sleeps `ms` unless woken; false when interrupted.
    bool Sleep(int ms) {
        pollfd p{m_event, POLLIN, 0};
        if (poll(&p, 1, ms) > 0) {
            std::uint64_t v;
            (void)!read(m_event, &v, sizeof v);
        }
        return !Interrupted();
    }

    // What a running stream held before each buffer, in 5 ms steps (the last step: more).
    static constexpr std::size_t kHeldSteps = 64;
    void Note(snd_pcm_sframes_t held) {
        const auto ms = held > 0 ? static_cast<std::uint64_t>(held) * 1000 / m_rate : 0;
        ++m_held[std::min<std::size_t>(ms / 5, kHeldSteps - 1)];
    }
    // The held depth's median, 99th percentile and largest step, in ms ("" when none).
    std::string HeldText() const {
        std::uint64_t n = 0;
        for (auto c : m_held) n += c;
        if (!n) return "";
        auto at = [&](std::uint64_t rank) {
            std::uint64_t seen = 0;
            for (std::size_t i = 0; i < kHeldSteps; ++i)
                if ((seen += m_held[i]) > rank) return i * 5;
            return (kHeldSteps - 1) * 5;
        };
        std::size_t top = kHeldSteps - 1;
        while (!m_held[top]) --top;
        return "held before a buffer: median " + std::to_string(at(n / 2)) + " ms, 99% under " +
               std::to_string(at(n * 99 / 100) + 5) + " ms, most " + std::to_string(top * 5 + 5) +
               (top == kHeldSteps - 1 ? "+ ms" : " ms");
    }

    // Writes up to `frames` of silence without waiting; returns the frames written.
    snd_pcm_sframes_t WriteSilence(snd_pcm_sframes_t frames) {
        snd_pcm_sframes_t written = 0;
        frames = std::min<snd_pcm_sframes_t>(frames, m_target);
        while (written < frames) {
            const snd_pcm_sframes_t n = snd_pcm_writei(
                m_pcm, m_silenceBuffer.data(), static_cast<snd_pcm_uframes_t>(frames - written));
            if (n > 0) {
                written += n;
            } else if (n == -EPIPE || n == -ESTRPIPE) {
                if (!Recover(static_cast<int>(n))) break;
            } else {
                break;  // full, or failing: the data write that follows deals with it
            }
        }
        m_framesIn += written;
        return written;
    }

    // Capture: a sound server hands over whole periods. When the buffers do not start where
    // the periods do, each one waits for the next period with part of it left over, and the
    // delay is that part higher for the whole call. A leftover that stays the same for a few
    // buffers while the stream settles is dropped, once: later on a steady leftover is a late
    // device thread on a busy machine, and dropping it would cut the audio mid-call.
    void Realign() {
        if (m_realigned || ++m_buffersRead > kSettleBuffers) return;
        const snd_pcm_sframes_t left = snd_pcm_avail_update(m_pcm);
        if (left <= 0 || left >= m_period || left != m_leftover) {
            m_leftover = left;
            m_leftoverRuns = 0;
            return;
        }
        if (++m_leftoverRuns < 3) return;
        if (snd_pcm_readi(m_pcm, m_silenceBuffer.data(), static_cast<snd_pcm_uframes_t>(left)) ==
            left) {
            m_realigned = true;
            m_realignedAt = m_framesRead;
            m_realignedFrames = static_cast<std::uint64_t>(left);
        }
        m_leftover = 0;
        m_leftoverRuns = 0;
    }

    // Capture: the poll wakes once `frames` can be read.
    void SetAvailMin(snd_pcm_uframes_t frames) {
        if (frames == m_availMin) return;
        snd_pcm_sw_params_t* sw;
        snd_pcm_sw_params_alloca(&sw);
        if (snd_pcm_sw_params_current(m_pcm, sw) == 0 &&
            snd_pcm_sw_params_set_avail_min(m_pcm, sw, frames) == 0 &&
            snd_pcm_sw_params(m_pcm, sw) == 0)
            m_availMin = frames;
    }

    void Say(const char* what, int err) const {
        std::fprintf(stderr, "ALSA %s '%s': %s %s\n", Role(), m_name.c_str(), what,
                     snd_strerror(err));
    }

    // Waits for the PCM or a wake-up (a stalled server is polled through every second).
    void Wait() {
        // Asked again before each poll: a plugin (PipeWire's among them) arms its descriptor
        // there from what can move now; one left from before stays ready until the plugin's
        // next cycle, and poll would return at once, again and again.
        snd_pcm_poll_descriptors(m_pcm, m_fds.data(), m_pcmFds);
        const int r = poll(m_fds.data(), m_fds.size(), kStallPollMs);
        if (r <= 0) return;
        if (m_fds[m_pcmFds].revents & POLLIN) {
            std::uint64_t v;
            (void)!read(m_event, &v, sizeof v);
        }
        // Plugins clear their wake-up state here too.
        unsigned short revents = 0;
        snd_pcm_poll_descriptors_revents(m_pcm, m_fds.data(), m_pcmFds, &revents);
    }

    bool Recover(int err) {
        if (err == -EPIPE || err == -ESTRPIPE) ++m_xruns;
        if (snd_pcm_recover(m_pcm, err, 1) < 0) return false;
        // A recovered capture stream is prepared, not running.
        if (m_capture && snd_pcm_state(m_pcm) == SND_PCM_STATE_PREPARED) {
            const int e = snd_pcm_start(m_pcm);
            if (e < 0 && e != -EBADFD) return false;
        }
        return true;
    }

    void Broke(int err) {
        m_broken = true;
        Say("failed for good:", err);
        std::fprintf(stderr, "ALSA %s '%s': going on %s\n", Role(), m_name.c_str(),
                     m_capture ? "with silence" : "without sound");
    }

    // The server did not answer in time: the PCM is the helper's now.
    void GiveUp() {
        m_pcm = nullptr;
        Broke(-ETIMEDOUT);
    }

    // A broken device keeps time: capture delivers silence, playback discards.
    DWORD Paced(char* data, DWORD bytes) {
        const int ms =
            static_cast<int>(static_cast<std::uint64_t>(bytes) * 1000 / m_bytesPerSecond);
        const auto end = Clock::now() + std::chrono::milliseconds(ms);
        while (!Interrupted()) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
            if (left <= 0) break;
            pollfd p{m_event, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(left)) > 0) {
                std::uint64_t v;
                (void)!read(m_event, &v, sizeof v);
            }
        }
        if (Interrupted()) return 0;
        if (m_capture) std::memset(data, m_silence, bytes);
        return bytes;
    }

    const bool m_capture;
    const std::string m_name;
    snd_pcm_t* m_pcm = nullptr;
    int m_event = -1;
    std::vector<pollfd> m_fds;
    unsigned m_pcmFds = 0;
    DWORD m_frameBytes = 2;
    DWORD m_bytesPerSecond = 16000;
    int m_silence = 0;
    bool m_broken = false;
    unsigned m_xruns = 0;
    snd_pcm_uframes_t m_availMin = 0;
    // Playback depth, in frames, and what keeping it took.
    snd_pcm_sframes_t m_target = 0;
    snd_pcm_sframes_t m_period = 0;  // frames; playback: two are the device's own part
    snd_pcm_uframes_t m_bufferFrames = 0;
    // Capture realignment: the leftover seen, for how many buffers, and the one drop.
    static constexpr unsigned kSettleBuffers = 10;
    snd_pcm_sframes_t m_leftover = 0;
    unsigned m_leftoverRuns = 0, m_buffersRead = 0;
    std::uint64_t m_framesRead = 0, m_realignedAt = 0, m_realignedFrames = 0;
    bool m_realigned = false;
    CPlaybackDepth m_depth{0, 0, 0, 0};
    std::vector<char> m_silenceBuffer;
    unsigned m_cuts = 0, m_topUps = 0;
    std::uint64_t m_cutFrames = 0, m_topUpFrames = 0;
    std::array<std::uint64_t, kHeldSteps> m_held{};
    DWORD m_rate = 8000;
    CDelayFollower m_follower;         // when it falls to its period, as the position says
    snd_pcm_sframes_t m_framesIn = 0;  // silence written since the position was kept
    CPacedPosition m_position;         // playback: written less the delay, for waveOutGetPosition
    CHelpers m_helpers;
};

}  // namespace

bool AlsaAvailable() {
    return true;
}

std::unique_ptr<CStreamIo> MakeAlsaIo(bool capture, const std::string& pcmName) {
    return std::make_unique<CAlsaIo>(capture, pcmName);
}

}  // namespace qv::wavedev

#else  // built without ALSA

namespace qv::wavedev {
bool AlsaAvailable() {
    return false;
}
std::unique_ptr<CStreamIo> MakeAlsaIo(bool, const std::string&) {
    return nullptr;
}
}  // namespace qv::wavedev

#endif

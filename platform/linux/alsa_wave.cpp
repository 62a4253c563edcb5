// ALSA wave devices: the `default` PCM (behind which a desktop's sound server sits) or a
// named one. The device thread moves each buffer with non-blocking reads or writes, waiting
// in poll() on the PCM's descriptors and an eventfd, so stop, reset and close interrupt it
// at once instead of waiting out a stalled server. Overruns, underruns and suspends are
// recovered here and the stream goes on; a PCM that fails for good turns into a paced
// silent device (said once), so a call outlives a pulled headset.
//
// The calls that wait for the server's answer (start, drop, prepare, drain, close) run on a
// short-lived helper thread, waited for with a time limit: a frozen server gives them no
// answer, and stop, reset and close must still come back. If the limit passes, the helper
// keeps the PCM, closes it whenever the server answers and ends; it touches nothing else.
// The stream goes on as the silent device, or, closing, is simply done.
#include "platform/linux/wave_backend.h"

#if QUORVEL_WITH_ALSA

#include <alsa/asoundlib.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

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

// What the sound server is asked to buffer: enough to ride out scheduling hiccups, well
// under the five 60 ms buffers the link keeps queued.
constexpr unsigned kLatencyUs = 120000;
constexpr int kStallPollMs = 1000;
// How long a call that waits for the server gets before the PCM is given up.
constexpr auto kAnswer = std::chrono::milliseconds(500);
// How long a closing playback stream plays out what ALSA still holds.
constexpr auto kDrain = std::chrono::microseconds(kLatencyUs) + std::chrono::milliseconds(500);

MMRESULT OpenError(int err) {
    switch (-err) {
        case EBUSY:
        case EAGAIN: return MMSYSERR_ALLOCATED;
        case ENOENT:
        case EINVAL: return MMSYSERR_BADDEVICEID;
        default: return MMSYSERR_NODRIVER;
    }
}

using PcmCall = int (*)(snd_pcm_t*);

// What the helper and the side waiting for it share; the helper's copy keeps it alive.
struct CPcmCall {
    std::mutex mutex;
    std::condition_variable answered;
    bool done = false;
    bool givenUp = false;
    int result = 0;
};

// Runs `call` on `pcm`, waiting at most `limit`. False when the limit passed: the PCM then
// belongs to the helper, which closes it (unless `call` closes it itself) once the server
// answers. Without a thread to be had, the call runs here and waits as long as it takes.
bool CallWithin(snd_pcm_t* pcm, PcmCall call, bool closes, Clock::duration limit, int* result) {
    std::shared_ptr<CPcmCall> shared;
    try {
        shared = std::make_shared<CPcmCall>();
        std::thread([shared, pcm, call, closes] {
            const int r = call(pcm);
            std::unique_lock<std::mutex> lock(shared->mutex);
            if (shared->givenUp) {
                lock.unlock();
                if (!closes) snd_pcm_close(pcm);
                return;
            }
            shared->done = true;
            shared->result = r;
            shared->answered.notify_all();
        }).detach();
    } catch (...) {
        *result = call(pcm);
        return true;
    }
    std::unique_lock<std::mutex> lock(shared->mutex);
    if (!shared->answered.wait_for(lock, limit, [&] { return shared->done; })) {
        shared->givenUp = true;
        return false;
    }
    *result = shared->result;
    return true;
}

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
        err = snd_pcm_set_params(m_pcm,
                                 format.wBitsPerSample == 8 ? SND_PCM_FORMAT_U8 : SND_PCM_FORMAT_S16_LE,
                                 SND_PCM_ACCESS_RW_INTERLEAVED, format.nChannels,
                                 format.nSamplesPerSec, 1 /* let ALSA resample */, kLatencyUs);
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
        return MMSYSERR_NOERROR;
    }

    void Begin() override {
        if (m_broken) return;
        if (m_capture) {
            int err = 0;
            if (!CallWithin(m_pcm, StartCapture, false, kAnswer, &err)) return GiveUp();
            if (err < 0 && !Recover(err)) Broke(err);
        }
    }

    DWORD Transfer(char* data, DWORD bytes) override {
        const snd_pcm_uframes_t total = bytes / m_frameBytes;
        snd_pcm_uframes_t done = 0;
        while (done < total && !Interrupted()) {
            if (m_broken) return Paced(data, bytes);
            char* at = data + done * m_frameBytes;
            const snd_pcm_sframes_t n = m_capture ? snd_pcm_readi(m_pcm, at, total - done)
                                                  : snd_pcm_writei(m_pcm, at, total - done);
            if (n > 0) {
                done += static_cast<snd_pcm_uframes_t>(n);
            } else if (n == 0 || n == -EAGAIN) {
                Wait(-1);
            } else if (!Recover(static_cast<int>(n))) {
                Broke(static_cast<int>(n));
            }
        }
        // A playback stream starts by itself only once ALSA's buffer is full; a lone packet
        // must be heard too.
        if (!m_capture && !m_broken && snd_pcm_state(m_pcm) == SND_PCM_STATE_PREPARED)
            snd_pcm_start(m_pcm);
        return static_cast<DWORD>(done * m_frameBytes);
    }

    void Halt() override {
        if (m_broken || !m_pcm) return;
        int err = 0;
        if (!CallWithin(m_pcm, DropAndPrepare, false, kAnswer, &err)) GiveUp();
    }

    void Wake() override {
        const std::uint64_t one = 1;
        if (m_event >= 0) (void)!write(m_event, &one, sizeof one);
    }

    void Close() override {
        if (m_pcm) {
            const bool drain = !m_capture && !m_broken;
            int err = 0;
            if (!CallWithin(m_pcm, drain ? DrainAndClose : snd_pcm_close, true,
                            drain ? kDrain + kAnswer : Clock::duration(kAnswer), &err))
                std::fprintf(stderr, "ALSA %s '%s': the sound server does not answer; closed without it\n",
                             Role(), m_name.c_str());
            m_pcm = nullptr;
            if (m_xruns)
                std::fprintf(stderr, "ALSA %s '%s': %u %s recovered\n", Role(), m_name.c_str(),
                             m_xruns, m_capture ? "overruns" : "underruns");
        }
        if (m_event >= 0) close(m_event);
        m_event = -1;
    }

private:
    const char* Role() const { return m_capture ? "capture" : "playback"; }

    void Say(const char* what, int err) const {
        std::fprintf(stderr, "ALSA %s '%s': %s %s\n", Role(), m_name.c_str(), what,
                     snd_strerror(err));
    }

    // Waits for the PCM or a wake-up; -1 waits until one comes (stalls are polled through).
    void Wait(int timeoutMs) {
        const int r = poll(m_fds.data(), m_fds.size(), timeoutMs < 0 ? kStallPollMs : timeoutMs);
        if (r <= 0) return;
        if (m_fds[m_pcmFds].revents & POLLIN) {
            std::uint64_t v;
            (void)!read(m_event, &v, sizeof v);
        }
        // Plugins (the sound server's among them) clear their wake-up state here; skipping it
        // would leave the descriptor ready and the loop spinning.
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
        const int ms = static_cast<int>(static_cast<std::uint64_t>(bytes) * 1000 / m_bytesPerSecond);
        const auto end = Clock::now() + std::chrono::milliseconds(ms);
        while (!Interrupted()) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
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
};

}  // namespace

bool AlsaAvailable() { return true; }

std::unique_ptr<CStreamIo> MakeAlsaIo(bool capture, const std::string& pcmName) {
    return std::make_unique<CAlsaIo>(capture, pcmName);
}

}  // namespace qv::wavedev

#else  // built without ALSA

namespace qv::wavedev {
bool AlsaAvailable() { return false; }
std::unique_ptr<CStreamIo> MakeAlsaIo(bool, const std::string&) { return nullptr; }
}  // namespace qv::wavedev

#endif

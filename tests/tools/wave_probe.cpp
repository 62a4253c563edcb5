// wave_probe: drives one real wave device the way the link does (five queued buffers,
// callbacks re-queueing them), for the sound-server integration tests and for trying a
// device by hand.
//
//   wave_probe record DEVICE SECONDS OUT.raw   capture 8 kHz 16-bit mono into a raw file
//   wave_probe play DEVICE IN.raw              play a raw 8 kHz 16-bit mono file
//   wave_probe halt record|play DEVICE         stream until SIGUSR1, then stop and reset;
//                                              at a second SIGUSR1 close; times each call
//
// DEVICE is default, alsa:NAME, wav:PATH or null. Prints the number of buffers and the
// spacing of their completions (mean and worst) on standard output; play also prints, where
// the device tells its position, "device_delay_ms=N": what it held half way through. halt
// prints "running" once buffers complete, "halted" after the reset, then at the end
// "stop_ms=... reset_ms=... close_ms=... late_callbacks=N"
// (late: callbacks after close returned; playout has no stop, so stop_ms is 0).
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "platform/select.h"
#include "platform/wave.h"

using namespace qv;

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kBuffers = 5;
constexpr DWORD kBytes = 960;

struct Probe {
    IWaveDevices* dev = nullptr;
    std::array<WAVEHDR, kBuffers> hdr{};
    std::array<std::array<char, kBytes>, kBuffers> data{};
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<char> recorded;           // capture: everything, in order
    std::vector<Clock::time_point> when;  // completion times
    std::size_t wanted = 0;               // capture: bytes to keep
    std::atomic<bool> stopping{false};
    std::atomic<bool> closed{false};
    std::atomic<int> late{0};
    int done = 0;  // playout: completed buffers
};

WAVEFORMATEX Format() {
    return PcmFormat(8000, 1, 16);
}

void InProc(HWAVEIN h, UINT msg, DWORD_PTR instance, DWORD_PTR p1, DWORD_PTR) {
    if (msg != WIM_DATA) return;
    auto* p = reinterpret_cast<Probe*>(instance);
    if (p->closed) ++p->late;
    auto* hdr = reinterpret_cast<WAVEHDR*>(p1);
    {
        std::lock_guard<std::mutex> lock(p->mutex);
        if (p->recorded.size() < p->wanted) {
            const std::size_t n =
                std::min<std::size_t>(hdr->dwBytesRecorded, p->wanted - p->recorded.size());
            p->recorded.insert(p->recorded.end(), hdr->lpData, hdr->lpData + n);
        }
        if (hdr->dwBytesRecorded) p->when.push_back(Clock::now());
    }
    p->cv.notify_all();
    if (!p->stopping) p->dev->waveInAddBuffer(h, hdr, sizeof(WAVEHDR));
}

void OutProc(HWAVEOUT h, UINT msg, DWORD_PTR instance, DWORD_PTR p1, DWORD_PTR) {
    if (msg != WOM_DONE) return;
    auto* p = reinterpret_cast<Probe*>(instance);
    if (p->closed) ++p->late;
    {
        std::lock_guard<std::mutex> lock(p->mutex);
        ++p->done;
        p->when.push_back(Clock::now());
    }
    p->cv.notify_all();
    // halt keeps the device playing (silence) until it is told to stop.
    if (p->wanted && !p->stopping)
        p->dev->waveOutWrite(h, reinterpret_cast<WAVEHDR*>(p1), sizeof(WAVEHDR));
}

void Report(const Probe& p) {
    std::vector<double> gaps;
    for (std::size_t i = 1; i < p.when.size(); ++i)
        gaps.push_back(
            std::chrono::duration<double, std::milli>(p.when[i] - p.when[i - 1]).count());
    double sum = 0;
    for (double g : gaps) sum += g;
    std::sort(gaps.begin(), gaps.end());
    // The spread shows a device that delivers in bursts although its mean is right.
    auto at = [&](double q) {
        return gaps.empty() ? 0.0 : gaps[static_cast<std::size_t>(q * (gaps.size() - 1))];
    };
    std::printf(
        "buffers=%zu mean_interval_ms=%.2f worst_interval_ms=%.2f p10_ms=%.2f median_ms=%.2f "
        "p90_ms=%.2f\n",
        p.when.size(), sum / static_cast<double>(gaps.empty() ? 1 : gaps.size()),
        gaps.empty() ? 0.0 : gaps.back(), at(0.1), at(0.5), at(0.9));
}

int Record(IWaveDevices& dev, double seconds, const char* out) {
    Probe p;
    p.dev = &dev;
    p.wanted = static_cast<std::size_t>(seconds * 16000) & ~std::size_t{1};
    p.recorded.reserve(p.wanted);
    const WAVEFORMATEX f = Format();
    HWAVEIN h = nullptr;
    MMRESULT r = dev.waveInOpen(&h, WAVE_MAPPER, &f, reinterpret_cast<DWORD_PTR>(&InProc),
                                reinterpret_cast<DWORD_PTR>(&p), CALLBACK_FUNCTION);
    if (r != MMSYSERR_NOERROR) {
        std::fprintf(stderr, "waveInOpen failed: %u\n", r);
        return 1;
    }
    for (int i = 0; i < kBuffers; ++i) {
        p.hdr[i].lpData = p.data[i].data();
        p.hdr[i].dwBufferLength = kBytes;
        dev.waveInPrepareHeader(h, &p.hdr[i], sizeof(WAVEHDR));
        dev.waveInAddBuffer(h, &p.hdr[i], sizeof(WAVEHDR));
    }
    dev.waveInStart(h);
    bool ok;
    {
        std::unique_lock<std::mutex> lock(p.mutex);
        ok = p.cv.wait_for(lock, std::chrono::duration<double>(seconds + 10),
                           [&] { return p.recorded.size() >= p.wanted; });
    }
    p.stopping = true;
    dev.waveInStop(h);
    dev.waveInReset(h);
    for (auto& hdr : p.hdr) dev.waveInUnprepareHeader(h, &hdr, sizeof(WAVEHDR));
    r = dev.waveInClose(h);
    if (r != MMSYSERR_NOERROR) std::fprintf(stderr, "waveInClose failed: %u\n", r);
    std::ofstream(out, std::ios::binary)
        .write(p.recorded.data(), static_cast<std::streamsize>(p.recorded.size()));
    Report(p);
    if (!ok) std::fprintf(stderr, "timed out: %zu of %zu bytes\n", p.recorded.size(), p.wanted);
    return ok && r == MMSYSERR_NOERROR ? 0 : 1;
}

int Play(IWaveDevices& dev, const char* in) {
    std::ifstream file(in, std::ios::binary);
    std::vector<char> sound((std::istreambuf_iterator<char>(file)),
                            std::istreambuf_iterator<char>());
    if (sound.empty()) {
        std::fprintf(stderr, "nothing to play in %s\n", in);
        return 1;
    }
    Probe p;
    p.dev = &dev;
    const WAVEFORMATEX f = Format();
    HWAVEOUT h = nullptr;
    MMRESULT r = dev.waveOutOpen(&h, WAVE_MAPPER, &f, reinterpret_cast<DWORD_PTR>(&OutProc),
                                 reinterpret_cast<DWORD_PTR>(&p), CALLBACK_FUNCTION);
    if (r != MMSYSERR_NOERROR) {
        std::fprintf(stderr, "waveOutOpen failed: %u\n", r);
        return 1;
    }
    for (int i = 0; i < kBuffers; ++i) {
        p.hdr[i].lpData = p.data[i].data();
        p.hdr[i].dwBufferLength = kBytes;
        dev.waveOutPrepareHeader(h, &p.hdr[i], sizeof(WAVEHDR));
    }
    const std::size_t chunks = (sound.size() + kBytes - 1) / kBytes;
    bool ok = true;
    for (std::size_t i = 0; i < chunks && ok; ++i) {
        const int slot = static_cast<int>(i % kBuffers);
        {
            // Wait for the buffer to come back before refilling it.
            std::unique_lock<std::mutex> lock(p.mutex);
            ok = p.cv.wait_for(lock, std::chrono::seconds(10), [&] {
                return i < kBuffers || p.done >= static_cast<int>(i - kBuffers + 1);
            });
        }
        if (!ok) break;
        WAVEHDR& hdr = p.hdr[slot];
        const std::size_t n = std::min<std::size_t>(kBytes, sound.size() - i * kBytes);
        std::memcpy(p.data[slot].data(), sound.data() + i * kBytes, n);
        hdr.dwBufferLength = static_cast<DWORD>(n);
        r = dev.waveOutWrite(h, &hdr, sizeof(WAVEHDR));
        if (r != MMSYSERR_NOERROR) {
            std::fprintf(stderr, "waveOutWrite failed: %u\n", r);
            ok = false;
        }
        // Half way: what the device holds of the buffers it has completed, by its position.
        MMTIME pos{};
        pos.wType = TIME_BYTES;
        if (i == chunks / 2 && dev.waveOutGetPosition(h, &pos, sizeof pos) == MMSYSERR_NOERROR) {
            std::lock_guard<std::mutex> lock(p.mutex);
            const long long held = static_cast<long long>(p.done) * kBytes - pos.u.cb;
            std::printf("device_delay_ms=%lld\n", held * 1000 / f.nAvgBytesPerSec);
        }
    }
    if (ok) {
        std::unique_lock<std::mutex> lock(p.mutex);
        ok = p.cv.wait_for(lock, std::chrono::seconds(10),
                           [&] { return p.done >= static_cast<int>(chunks); });
    }
    if (!ok) dev.waveOutReset(h);
    for (auto& hdr : p.hdr) dev.waveOutUnprepareHeader(h, &hdr, sizeof(WAVEHDR));
    r = dev.waveOutClose(h);  // plays out what the device still holds
    if (r != MMSYSERR_NOERROR) std::fprintf(stderr, "waveOutClose failed: %u\n", r);
    Report(p);
    return ok && r == MMSYSERR_NOERROR ? 0 : 1;
}

double MsSince(Clock::time_point t) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

// Streams until SIGUSR1 (blocked in every thread, taken here with sigwait), then times the
// calls that end a stream: they must come back even while the sound server is frozen. The
// close waits for a second SIGUSR1, so that the server can be frozen for it alone.
int Halt(IWaveDevices& dev, bool capture) {
    Probe p;
    p.dev = &dev;
    p.wanted = capture ? 0 : 1;  // capture keeps nothing; playout re-queues its buffers
    const WAVEFORMATEX f = Format();
    HWAVEIN in = nullptr;
    HWAVEOUT out = nullptr;
    const MMRESULT r =
        capture ? dev.waveInOpen(&in, WAVE_MAPPER, &f, reinterpret_cast<DWORD_PTR>(&InProc),
                                 reinterpret_cast<DWORD_PTR>(&p), CALLBACK_FUNCTION)
                : dev.waveOutOpen(&out, WAVE_MAPPER, &f, reinterpret_cast<DWORD_PTR>(&OutProc),
                                  reinterpret_cast<DWORD_PTR>(&p), CALLBACK_FUNCTION);
    if (r != MMSYSERR_NOERROR) {
        std::fprintf(stderr, "open failed: %u\n", r);
        return 1;
    }
    for (int i = 0; i < kBuffers; ++i) {
        p.hdr[i].lpData = p.data[i].data();
        p.hdr[i].dwBufferLength = kBytes;
        if (capture) {
            dev.waveInPrepareHeader(in, &p.hdr[i], sizeof(WAVEHDR));
            dev.waveInAddBuffer(in, &p.hdr[i], sizeof(WAVEHDR));
        } else {
            dev.waveOutPrepareHeader(out, &p.hdr[i], sizeof(WAVEHDR));
            dev.waveOutWrite(out, &p.hdr[i], sizeof(WAVEHDR));
        }
    }
    if (capture) dev.waveInStart(in);
    {
        std::unique_lock<std::mutex> lock(p.mutex);
        if (!p.cv.wait_for(lock, std::chrono::seconds(10), [&] { return p.when.size() >= 10; })) {
            std::fprintf(stderr, "no buffers complete\n");
            return 1;
        }
    }
    std::printf("running\n");
    std::fflush(stdout);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGUSR1);
    int sig = 0;
    sigwait(&set, &sig);
    p.stopping = true;
    auto t = Clock::now();
    double stopMs = 0;
    if (capture) {
        dev.waveInStop(in);
        stopMs = MsSince(t);
        t = Clock::now();
    }
    if (capture)
        dev.waveInReset(in);
    else
        dev.waveOutReset(out);
    const double resetMs = MsSince(t);
    for (auto& hdr : p.hdr) {
        if (capture)
            dev.waveInUnprepareHeader(in, &hdr, sizeof(WAVEHDR));
        else
            dev.waveOutUnprepareHeader(out, &hdr, sizeof(WAVEHDR));
    }
    std::printf("halted\n");
    std::fflush(stdout);
    sigwait(&set, &sig);
    t = Clock::now();
    const MMRESULT c = capture ? dev.waveInClose(in) : dev.waveOutClose(out);
    const double closeMs = MsSince(t);
    p.closed = true;
    std::printf("stop_ms=%.0f reset_ms=%.0f close_ms=%.0f late_callbacks=%d\n", stopMs, resetMs,
                closeMs, p.late.load());
    if (c != MMSYSERR_NOERROR) std::fprintf(stderr, "close failed: %u\n", c);
    return c == MMSYSERR_NOERROR ? 0 : 1;
}

int Usage() {
    std::fprintf(stderr,
                 "usage: wave_probe record DEVICE SECONDS OUT.raw\n"
                 "       wave_probe play DEVICE IN.raw\n"
                 "       wave_probe halt record|play DEVICE\n"
                 "DEVICE: default, alsa:NAME, wav:PATH or null\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) return Usage();
    const std::string mode = argv[1];
    DeviceSpec device, none;
    none.kind = DeviceSpec::Kind::Null;
    std::string error;
    if (mode == "halt" && argc == 4) {
        const std::string dir = argv[2];
        if (dir != "record" && dir != "play") return Usage();
        if (!ParseDeviceSpec(argv[3], &device, &error)) {
            std::fprintf(stderr, "%s\n", error.c_str());
            return 2;
        }
        // Blocked before any device thread exists, so that only sigwait takes it.
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGUSR1);
        pthread_sigmask(SIG_BLOCK, &set, nullptr);
        const bool capture = dir == "record";
        auto dev =
            capture ? MakeWaveDevices(device, none, &error) : MakeWaveDevices(none, device, &error);
        if (!dev) {
            std::fprintf(stderr, "%s\n", error.c_str());
            return 1;
        }
        return Halt(*dev, capture);
    }
    if (!ParseDeviceSpec(argv[2], &device, &error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 2;
    }
    if (mode == "record" && argc == 5) {
        auto dev = MakeWaveDevices(device, none, &error);
        if (!dev) {
            std::fprintf(stderr, "%s\n", error.c_str());
            return 1;
        }
        return Record(*dev, std::atof(argv[3]), argv[4]);
    }
    if (mode == "play" && argc == 4) {
        auto dev = MakeWaveDevices(none, device, &error);
        if (!dev) {
            std::fprintf(stderr, "%s\n", error.c_str());
            return 1;
        }
        return Play(*dev, argv[3]);
    }
    return Usage();
}

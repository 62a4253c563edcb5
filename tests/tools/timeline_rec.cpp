// timeline_rec: lays what a receiver plays out on the clock it plays it by. GStreamer's sink
// (with sync on) and mediastream's file recorder write audio into a file as they play it; this
// follows such a file as it grows and puts each new piece at the moment it appeared, so that
// their recordings line up in time with the sender's (rtp_send) and with Quorvel's WAV
// speaker, which keeps such a timeline itself.
//
//   timeline_rec --epoch-file FILE [--skip BYTES] [--steady AHEAD_MS] [--seconds S] IN OUT.wav
//
// IN holds 8 kHz 16-bit mono samples after BYTES of header (default 0: raw; mediastream's
// recorder leaves 44 and fills them in only at the end); it need not exist yet. OUT's sample 0
// is at the epoch (impair_proxy --epoch-file). What appears at time t goes to t, or right after
// what came before when that ends later (a device queues what it is given); a gap of more than
// 5 ms becomes silence (the file is read every millisecond).
// With --steady, IN is played without gaps at 8 kHz, as a sound card plays, and each write
// comes AHEAD_MS before the end of what it holds is played: GStreamer's sink (audiorate filling
// the gaps) writes each buffer as it starts to play it, so AHEAD is a buffer's length;
// mediastream's recorder gathers 4 KB and writes them within the 10 ms tick that filled them,
// half a tick. The timeline is laid without gaps from the median of the starts that the writes
// give, so that a write that comes late, or a ticker that runs ahead for a moment (as
// mediastream's does when a stream starts), moves it by nothing. It stops S seconds after the
// epoch or on SIGINT or SIGTERM, and then writes OUT.
#include <fcntl.h>
#include <signal.h>

#include <algorithm>
#include <fstream>

#include "tool_io.h"

namespace {

constexpr std::uint64_t kRate = 8000;

volatile sig_atomic_t g_stop = 0;
void OnSignal(int) {
    g_stop = 1;
}

}  // namespace

int main(int argc, char** argv) {
    const char* epochPath = nullptr;
    long skip = 0;
    double aheadMs = -1;
    double seconds = 0;
    int i = 1;
    for (; i < argc && argv[i][0] == '-'; ++i) {
        const std::string a = argv[i];
        if (a == "--skip" && i + 1 < argc)
            skip = std::atol(argv[++i]);
        else if (a == "--epoch-file" && i + 1 < argc)
            epochPath = argv[++i];
        else if (a == "--steady" && i + 1 < argc)
            aheadMs = std::atof(argv[++i]);
        else if (a == "--seconds" && i + 1 < argc)
            seconds = std::atof(argv[++i]);
        else
            break;
    }
    if (!epochPath || argc - i != 2 || skip < 0) {
        std::fprintf(stderr,
                     "usage: timeline_rec --epoch-file FILE [--skip BYTES] [--steady AHEAD_MS] "
                     "[--seconds S] IN OUT.wav\n");
        return 2;
    }
    const char* in = argv[i];
    const char* out = argv[i + 1];
    std::uint64_t epoch = 0;
    if (!(std::ifstream(epochPath) >> epoch)) {
        std::fprintf(stderr, "timeline_rec: no epoch in %s\n", epochPath);
        return 2;
    }
    struct sigaction sa {};
    sa.sa_handler = OnSignal;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);

    const std::uint64_t end =
        seconds > 0 ? epoch + static_cast<std::uint64_t>(seconds * 1e9) : UINT64_MAX;
    std::vector<std::int16_t> timeline;
    std::vector<unsigned char> pending;  // an odd byte of a sample
    std::vector<std::int64_t> starts;    // ns from the epoch, one a write
    int fd = -1;
    unsigned char buf[4096];
    for (std::uint64_t now = tool::NowNs(); !g_stop && now < end; now = tool::NowNs()) {
        if (fd < 0) fd = open(in, O_RDONLY | O_CLOEXEC);
        for (ssize_t n; fd >= 0 && (n = pread(fd, buf, sizeof buf, skip)) > 0;) {
            skip += n;
            pending.insert(pending.end(), buf, buf + n);
            const std::size_t frames = pending.size() / 2;
            if (!frames) continue;
            const std::uint64_t at = now > epoch ? (now - epoch) * kRate / 1000000000ull : 0;
            if (aheadMs < 0 && at > timeline.size() + kRate / 200) timeline.resize(at);
            for (std::size_t k = 0; k < frames; ++k)
                timeline.push_back(
                    static_cast<std::int16_t>(pending[2 * k] | pending[2 * k + 1] << 8));
            pending.erase(pending.begin(), pending.begin() + static_cast<long>(2 * frames));
            starts.push_back(static_cast<std::int64_t>(now - epoch) -
                             static_cast<std::int64_t>(timeline.size() * 1000000000ull / kRate));
        }
        tool::SleepUntil(now + 1000000);
    }
    if (fd >= 0) close(fd);
    if (aheadMs >= 0 && !starts.empty()) {
        std::nth_element(starts.begin(), starts.begin() + static_cast<long>(starts.size() / 2),
                         starts.end());
        const std::int64_t start = starts[starts.size() / 2];
        const std::int64_t at = (start + static_cast<std::int64_t>(aheadMs * 1e6)) *
                                static_cast<std::int64_t>(kRate) / 1000000000ll;
        if (at > 0)
            timeline.insert(timeline.begin(), static_cast<std::size_t>(at), 0);
        else
            timeline.erase(timeline.begin(),
                           timeline.begin() + std::min<std::int64_t>(-at, timeline.size()));
    }
    if (!tool::WriteWav(out, timeline, kRate)) {
        std::perror("timeline_rec: writing");
        return 1;
    }
    return 0;
}

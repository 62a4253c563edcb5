// wave_compare: checks that a recording holds a known signal. Both files are raw 16-bit
// mono samples. The recording is aligned to the reference by cross-correlation of a window
// from its middle (sound servers lose a few milliseconds at stream starts), then the whole
// overlap is compared, so a dropped or repeated stretch anywhere shows as a low score.
//
//   wave_compare REF.raw GOT.raw [MIN_CORR [MIN_COVER]]
//
// Prints lag, correlation, how much of the reference the recording covers, the share of
// bit-exact samples and the signal-to-error ratio. Exits 0 when the normalised correlation
// of the overlap is at least MIN_CORR (default 0.95) and the overlap covers at least
// MIN_COVER (default 0.9) of the shorter of the two files.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <vector>

namespace {

std::vector<double> Load(const char* path) {
    std::ifstream f(path, std::ios::binary);
    std::vector<char> b((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    std::vector<double> s(b.size() / 2);
    for (std::size_t i = 0; i < s.size(); ++i) {
        std::int16_t v;
        __builtin_memcpy(&v, b.data() + 2 * i, 2);
        s[i] = v;
    }
    return s;
}

// Normalised correlation of a[ai..ai+n) and b[bi..bi+n).
double Corr(const std::vector<double>& a, std::size_t ai, const std::vector<double>& b,
            std::size_t bi, std::size_t n) {
    double ab = 0, aa = 0, bb = 0;
    for (std::size_t k = 0; k < n; ++k) {
        ab += a[ai + k] * b[bi + k];
        aa += a[ai + k] * a[ai + k];
        bb += b[bi + k] * b[bi + k];
    }
    return aa > 0 && bb > 0 ? ab / std::sqrt(aa * bb) : 0;
}

// The first and one-past-last sample whose magnitude reaches `level`.
std::pair<std::size_t, std::size_t> Active(const std::vector<double>& s, double level) {
    std::size_t first = 0, last = s.size();
    while (first < s.size() && std::fabs(s[first]) < level) ++first;
    while (last > first && std::fabs(s[last - 1]) < level) --last;
    return {first, last};
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: wave_compare REF.raw GOT.raw [MIN_CORR [MIN_COVER]]\n");
        return 2;
    }
    const auto ref = Load(argv[1]);
    const auto got = Load(argv[2]);
    const double minCorr = argc > 3 ? std::atof(argv[3]) : 0.95;
    const double minCover = argc > 4 ? std::atof(argv[4]) : 0.9;
    // Only the part of the recording that holds sound counts (servers add silence around).
    double peak = 0;
    for (double v : ref) peak = std::max(peak, std::fabs(v));
    const auto [gFirst, gLast] = Active(got, peak * 0.05);
    const std::size_t win = 2000;
    if (ref.size() < win || gLast < gFirst + win) {
        std::printf("too short: ref=%zu samples, recorded sound=%zu samples\n", ref.size(),
                    gLast > gFirst ? gLast - gFirst : 0);
        return 1;
    }
    const std::size_t gMid = gFirst + (gLast - gFirst - win) / 2;
    double best = -2;
    std::size_t bestAt = 0;
    for (std::size_t r = 0; r + win <= ref.size(); ++r) {
        const double c = Corr(ref, r, got, gMid, win);
        if (c > best) {
            best = c;
            bestAt = r;
        }
    }
    // got[i] lines up with ref[i + lag].
    const long lag = static_cast<long>(bestAt) - static_cast<long>(gMid);
    const long lo = std::max<long>(static_cast<long>(gFirst), -lag);
    const long hi = std::min<long>(static_cast<long>(gLast), static_cast<long>(ref.size()) - lag);
    if (hi <= lo) {
        std::printf("no overlap\n");
        return 1;
    }
    const std::size_t n = static_cast<std::size_t>(hi - lo);
    const double corr =
        Corr(ref, static_cast<std::size_t>(lo + lag), got, static_cast<std::size_t>(lo), n);
    double err = 0, sig = 0;
    std::size_t exact = 0;
    for (std::size_t k = 0; k < n; ++k) {
        const double a = ref[static_cast<std::size_t>(lo + lag) + k],
                     b = got[static_cast<std::size_t>(lo) + k];
        sig += a * a;
        err += (a - b) * (a - b);
        exact += a == b;
    }
    const double snr = err > 0 ? 10 * std::log10(sig / err) : 999;
    const std::size_t shorter = std::min(ref.size(), got.size());
    const double cover = static_cast<double>(n) / static_cast<double>(shorter);
    std::printf("lag=%ld samples corr=%.4f overlap=%zu samples cover=%.3f exact=%.3f snr=%.1f dB\n",
                lag, corr, n, cover, static_cast<double>(exact) / static_cast<double>(n), snr);
    return corr >= minCorr && cover >= minCover ? 0 : 1;
}

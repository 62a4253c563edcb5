// call_compare: how closely what one end of a call heard matches what the other end said.
// Both files are 16-bit PCM mono WAV files at the same rate. The received recording is
// aligned to the sent one by the peak of their cross-correlation (computed by FFT over the
// whole files: a call adds a delay of its own and silence around the speech), then, over the
// part of the sent signal that holds sound and that the recording covers:
//   corr   the normalised correlation of the aligned signals (1 is a perfect copy, any gain);
//   snr    the signal-to-error ratio in dB with the gain matched block by block (10 ms):
//          the sender's gain control moves the level as it goes, and its volumes scale it,
//          so the error left is what the codec and the transport changed;
//   snr1   the same with one gain for the whole signal (gain changes count as error);
//   cover  the share of the sent sound that the recording covers at that alignment.
//
//   call_compare SENT.wav RECEIVED.wav [MIN_CORR [MIN_SNR_DB]]
//
// Prints one line of figures. Exits 0 when corr >= MIN_CORR (default 0.9) and snr >=
// MIN_SNR_DB (default 10), 1 when not, 2 on bad input.
#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace {

struct Wave {
    std::uint32_t rate = 0;
    std::vector<double> samples;
};

std::uint32_t Le32(const unsigned char* p) {
    return p[0] | p[1] << 8 | p[2] << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}
std::uint16_t Le16(const unsigned char* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }

bool LoadWav(const char* path, Wave* out, std::string* error) {
    std::ifstream f(path, std::ios::binary);
    if (!f) {
        *error = std::string("cannot open ") + path;
        return false;
    }
    const std::vector<unsigned char> b((std::istreambuf_iterator<char>(f)),
                                       std::istreambuf_iterator<char>());
    if (b.size() < 12 || std::memcmp(b.data(), "RIFF", 4) != 0 ||
        std::memcmp(b.data() + 8, "WAVE", 4) != 0) {
        *error = std::string(path) + " is not a WAV file";
        return false;
    }
    bool haveFormat = false;
    std::size_t at = 12;
    while (at + 8 <= b.size()) {
        const std::uint32_t size = Le32(&b[at + 4]);
        const std::size_t body = at + 8;
        // A recorder that was killed may leave a data size beyond the file: take what is there.
        const std::size_t avail = std::min<std::size_t>(size, b.size() - body);
        if (std::memcmp(&b[at], "fmt ", 4) == 0 && avail >= 16) {
            const std::uint16_t tag = Le16(&b[body]), channels = Le16(&b[body + 2]);
            const std::uint16_t bits = Le16(&b[body + 14]);
            out->rate = Le32(&b[body + 4]);
            if (tag != 1 || channels != 1 || bits != 16) {
                *error = std::string(path) + ": only 16-bit PCM mono is compared";
                return false;
            }
            haveFormat = true;
        } else if (std::memcmp(&b[at], "data", 4) == 0) {
            if (!haveFormat) break;
            out->samples.resize(avail / 2);
            for (std::size_t i = 0; i < out->samples.size(); ++i)
                out->samples[i] = static_cast<std::int16_t>(Le16(&b[body + 2 * i]));
            return true;
        }
        at = body + size + (size & 1);
    }
    *error = std::string(path) + ": no format or data chunk";
    return false;
}

using Complex = std::complex<double>;

void Fft(std::vector<Complex>& a, bool inverse) {
    const std::size_t n = a.size();
    for (std::size_t i = 1, j = 0; i < n; ++i) {
        std::size_t bit = n >> 1;
        for (; j & bit; bit >>= 1) j ^= bit;
        j ^= bit;
        if (i < j) std::swap(a[i], a[j]);
    }
    for (std::size_t len = 2; len <= n; len <<= 1) {
        const double angle = 2 * M_PI / static_cast<double>(len) * (inverse ? 1 : -1);
        const Complex step(std::cos(angle), std::sin(angle));
        for (std::size_t i = 0; i < n; i += len) {
            Complex w(1);
            for (std::size_t k = 0; k < len / 2; ++k) {
                const Complex u = a[i + k], v = a[i + k + len / 2] * w;
                a[i + k] = u + v;
                a[i + k + len / 2] = u - v;
                w *= step;
            }
        }
    }
    if (inverse)
        for (auto& x : a) x /= static_cast<double>(n);
}

// The lag L for which got[i] best matches sent[i - L] (L > 0: the recording is late).
long BestLag(const std::vector<double>& sent, const std::vector<double>& got) {
    std::size_t n = 1;
    while (n < sent.size() + got.size()) n <<= 1;
    std::vector<Complex> a(n), b(n);
    for (std::size_t i = 0; i < sent.size(); ++i) a[i] = sent[i];
    for (std::size_t i = 0; i < got.size(); ++i) b[i] = got[i];
    Fft(a, false);
    Fft(b, false);
    for (std::size_t i = 0; i < n; ++i) a[i] = b[i] * std::conj(a[i]);
    Fft(a, true);
    // Index k holds sum over i of got[i + k] * sent[i]; negative lags wrap to the top.
    double best = -1e300;
    long lag = 0;
    for (std::size_t k = 0; k < n; ++k) {
        const long l = k < n / 2 ? static_cast<long>(k) : static_cast<long>(k) - static_cast<long>(n);
        if (l >= static_cast<long>(got.size()) || -l >= static_cast<long>(sent.size())) continue;
        if (a[k].real() > best) {
            best = a[k].real();
            lag = l;
        }
    }
    return lag;
}

double Ratio(double signal, double noise) {
    if (signal <= 0) return 0;
    if (noise <= 0) return 99.9;
    return std::min(10 * std::log10(signal / noise), 99.9);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: call_compare SENT.wav RECEIVED.wav [MIN_CORR [MIN_SNR_DB]]\n");
        return 2;
    }
    Wave sent, got;
    std::string error;
    if (!LoadWav(argv[1], &sent, &error) || !LoadWav(argv[2], &got, &error)) {
        std::fprintf(stderr, "call_compare: %s\n", error.c_str());
        return 2;
    }
    if (sent.rate != got.rate) {
        std::fprintf(stderr, "call_compare: rates differ (%u and %u Hz)\n", sent.rate, got.rate);
        return 2;
    }
    const double minCorr = argc > 3 ? std::atof(argv[3]) : 0.9;
    const double minSnr = argc > 4 ? std::atof(argv[4]) : 10.0;

    // The sent sound: from the first to the last sample that reaches 5 % of its peak.
    double peak = 0;
    for (double v : sent.samples) peak = std::max(peak, std::fabs(v));
    std::size_t first = 0, last = sent.samples.size();
    while (first < last && std::fabs(sent.samples[first]) < peak * 0.05) ++first;
    while (last > first && std::fabs(sent.samples[last - 1]) < peak * 0.05) --last;
    if (peak == 0 || last - first < sent.rate / 10 || got.samples.empty()) {
        std::printf("nothing to compare: sent sound %zu samples, received %zu samples\n",
                    last - first, got.samples.size());
        return 1;
    }

    const long lag = BestLag(sent.samples, got.samples);
    // Sent index i meets received index i + lag.
    const long lo = std::max<long>(static_cast<long>(first), -lag);
    const long hi = std::min<long>(static_cast<long>(last), static_cast<long>(got.samples.size()) - lag);
    if (hi - lo < static_cast<long>(sent.rate / 10)) {
        std::printf("lag=%.1f ms: the recording does not cover the sent sound\n",
                    1000.0 * static_cast<double>(lag) / sent.rate);
        return 1;
    }
    double xy = 0, xx = 0, yy = 0;
    for (long i = lo; i < hi; ++i) {
        const double x = sent.samples[static_cast<std::size_t>(i)];
        const double y = got.samples[static_cast<std::size_t>(i + lag)];
        xy += x * y;
        xx += x * x;
        yy += y * y;
    }
    const double corr = xx > 0 && yy > 0 ? xy / std::sqrt(xx * yy) : 0;
    const double gain = xx > 0 ? xy / xx : 0;
    // Error energy after a gain g fitted by least squares: yy - 2 g xy + g^2 xx = yy - g xy.
    const double snr1 = Ratio(gain * gain * xx, yy - gain * xy);
    const std::size_t block = std::max<std::size_t>(sent.rate / 100, 1);
    double blockSignal = 0, blockNoise = 0;
    for (long b = lo; b < hi; b += static_cast<long>(block)) {
        const long e = std::min<long>(b + static_cast<long>(block), hi);
        double bxy = 0, bxx = 0, byy = 0;
        for (long i = b; i < e; ++i) {
            const double x = sent.samples[static_cast<std::size_t>(i)];
            const double y = got.samples[static_cast<std::size_t>(i + lag)];
            bxy += x * y;
            bxx += x * x;
            byy += y * y;
        }
        const double g = bxx > 0 ? bxy / bxx : 0;
        blockSignal += g * g * bxx;
        blockNoise += std::max(byy - g * bxy, 0.0);
    }
    const double snr = Ratio(blockSignal, blockNoise);
    const double cover = static_cast<double>(hi - lo) / static_cast<double>(last - first);
    std::printf("lag=%.1f ms corr=%.4f snr=%.1f dB snr1=%.1f dB gain=%.3f compared=%.2f s cover=%.3f\n",
                1000.0 * static_cast<double>(lag) / sent.rate, corr, snr, snr1, gain,
                static_cast<double>(hi - lo) / sent.rate, cover);
    return corr >= minCorr && snr >= minSnr ? 0 : 1;
}

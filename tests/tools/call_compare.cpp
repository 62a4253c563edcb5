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
//   call_compare [--segments MS [--pieces FILE]] SENT.wav RECEIVED.wav [MIN_CORR [MIN_SNR_DB]]
//
// Prints one line of figures. Exits 0 when corr >= MIN_CORR (default 0.9) and snr >=
// MIN_SNR_DB (default 10), 1 when not, 2 on bad input.
//
// With --segments, the sent sound is cut into pieces of MS milliseconds and each piece that
// holds voice is looked for in the recording on its own, within half a second of the whole
// alignment. A call without a jitter buffer shifts its timeline whenever a late burst of
// capture makes playout run dry, and one alignment for the whole recording counts all that
// follows a shift as error, though every word arrived intact. Then the check is that the
// voice arrived intact and in order: at least 90 % of the voiced pieces are found with
// corr >= MIN_CORR, each after the one before, and snr (over the pieces found, at their own
// alignments) >= MIN_SNR_DB. The whole-file figures are printed as well, and the silence over
// speech: the 10 ms blocks of voice that the recording plays as (near) silence, at the piece's
// own alignment or, for a piece not found, at the last one found. With --pieces FILE each voiced
// piece is written there as a line "start_ms lag_ms corr found silence_ms" (start in the sent
// file; found 1 or 0), which is what the playout bench takes its delays from.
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
std::uint16_t Le16(const unsigned char* p) {
    return static_cast<std::uint16_t>(p[0] | p[1] << 8);
}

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
        const long l =
            k < n / 2 ? static_cast<long>(k) : static_cast<long>(k) - static_cast<long>(n);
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

// Signal and error energy of got[i + lag] against sent[i] over [lo, hi), with the gain matched
// block by block (the sender's gain control and volumes move the level as it goes).
void BlockEnergies(const Wave& sent, const Wave& got, long lo, long hi, long lag, double* signal,
                   double* noise) {
    const long block = std::max<long>(sent.rate / 100, 1);
    for (long b = lo; b < hi; b += block) {
        const long e = std::min<long>(b + block, hi);
        double bxy = 0, bxx = 0, byy = 0;
        for (long i = b; i < e; ++i) {
            const double x = sent.samples[static_cast<std::size_t>(i)];
            const double y = got.samples[static_cast<std::size_t>(i + lag)];
            bxy += x * y;
            bxx += x * x;
            byy += y * y;
        }
        const double g = bxx > 0 ? bxy / bxx : 0;
        *signal += g * g * bxx;
        *noise += std::max(byy - g * bxy, 0.0);
    }
}

struct SegmentResult {
    int voiced = 0;     // pieces that hold voice
    int found = 0;      // of those, found with corr >= the floor, in order
    double worst = 1;   // lowest corr of a voiced piece
    long minShift = 0;  // how far the pieces' alignments moved from the whole one
    long maxShift = 0;
    double snr = 0;        // over the pieces found
    double silenceMs = 0;  // voice played as silence
};

// Each voiced piece of [first, last) at its best lag within `search` of `lag`.
SegmentResult CompareSegments(const Wave& sent, const Wave& got, std::size_t first,
                              std::size_t last, long lag, long length, long search, double minCorr,
                              std::FILE* pieces) {
    SegmentResult r;
    // Prefix sums of the recording's energy: a window's energy at any lag in constant time.
    std::vector<double> energy(got.samples.size() + 1, 0);
    for (std::size_t i = 0; i < got.samples.size(); ++i)
        energy[i + 1] = energy[i] + got.samples[i] * got.samples[i];
    double regionEnergy = 0;
    for (std::size_t i = first; i < last; ++i) regionEnergy += sent.samples[i] * sent.samples[i];
    const double meanEnergy = regionEnergy / static_cast<double>(last - first);
    double signal = 0, noise = 0;
    long previousAt = -1, lastLag = lag;
    const long block = std::max<long>(sent.rate / 100, 1);
    const double ms = 1000.0 / sent.rate;
    for (long s = static_cast<long>(first); s + length <= static_cast<long>(last); s += length) {
        double xx = 0;
        for (long i = s; i < s + length; ++i)
            xx += sent.samples[static_cast<std::size_t>(i)] *
                  sent.samples[static_cast<std::size_t>(i)];
        // Pauses between words carry nothing to recognise.
        if (xx < 0.1 * meanEnergy * static_cast<double>(length)) continue;
        ++r.voiced;
        double best = -1;
        long bestLag = lag;
        for (long l = lag - search; l <= lag + search; ++l) {
            if (s + l < 0 || s + length + l > static_cast<long>(got.samples.size())) continue;
            const double yy = energy[static_cast<std::size_t>(s + length + l)] -
                              energy[static_cast<std::size_t>(s + l)];
            if (yy <= 0) continue;
            double xy = 0;
            for (long i = s; i < s + length; ++i)
                xy += sent.samples[static_cast<std::size_t>(i)] *
                      got.samples[static_cast<std::size_t>(i + l)];
            const double c = xy / std::sqrt(xx * yy);
            if (c > best) {
                best = c;
                bestLag = l;
            }
        }
        r.worst = std::min(r.worst, best);
        const long at = s + bestLag;
        const bool found = best >= minCorr && at > previousAt;
        if (found) {
            ++r.found;
            previousAt = at;
            lastLag = bestLag;
            r.minShift = std::min(r.minShift, bestLag - lag);
            r.maxShift = std::max(r.maxShift, bestLag - lag);
            BlockEnergies(sent, got, s, s + length, bestLag, &signal, &noise);
        }
        // Blocks of voice that come out 30 dB or more below what was sent.
        double silence = 0;
        for (long b = s; b + block <= s + length; b += block) {
            double bx = 0, by = 0;
            for (long i = b; i < b + block; ++i) {
                const double x = sent.samples[static_cast<std::size_t>(i)];
                bx += x * x;
                const long j = i + lastLag;
                if (j >= 0 && j < static_cast<long>(got.samples.size())) {
                    const double y = got.samples[static_cast<std::size_t>(j)];
                    by += y * y;
                }
            }
            if (bx >= 0.1 * meanEnergy * static_cast<double>(block) && by < bx / 1000)
                silence += static_cast<double>(block) * ms;
        }
        r.silenceMs += silence;
        if (pieces)
            std::fprintf(pieces, "%.1f %.1f %.4f %d %.0f\n", static_cast<double>(s) * ms,
                         static_cast<double>(bestLag) * ms, best, found ? 1 : 0, silence);
    }
    r.snr = Ratio(signal, noise);
    return r;
}

}  // namespace

int main(int argc, char** argv) {
    long segmentMs = 0;
    const char* piecesPath = nullptr;
    if (argc > 2 && std::strcmp(argv[1], "--segments") == 0) {
        segmentMs = std::atol(argv[2]);
        argv += 2;
        argc -= 2;
        if (argc > 2 && std::strcmp(argv[1], "--pieces") == 0) {
            piecesPath = argv[2];
            argv += 2;
            argc -= 2;
        }
    }
    if (argc < 3 || segmentMs < 0) {
        std::fprintf(stderr,
                     "usage: call_compare [--segments MS [--pieces FILE]] SENT.wav RECEIVED.wav "
                     "[MIN_CORR [MIN_SNR_DB]]\n");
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
    const long hi =
        std::min<long>(static_cast<long>(last), static_cast<long>(got.samples.size()) - lag);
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
    double blockSignal = 0, blockNoise = 0;
    BlockEnergies(sent, got, lo, hi, lag, &blockSignal, &blockNoise);
    const double snr = Ratio(blockSignal, blockNoise);
    const double cover = static_cast<double>(hi - lo) / static_cast<double>(last - first);
    std::printf(
        "lag=%.1f ms corr=%.4f snr=%.1f dB snr1=%.1f dB gain=%.3f compared=%.2f s cover=%.3f\n",
        1000.0 * static_cast<double>(lag) / sent.rate, corr, snr, snr1, gain,
        static_cast<double>(hi - lo) / sent.rate, cover);
    if (segmentMs == 0) return corr >= minCorr && snr >= minSnr ? 0 : 1;

    const long length = std::max<long>(static_cast<long>(sent.rate) * segmentMs / 1000, 1);
    std::FILE* pieces = piecesPath ? std::fopen(piecesPath, "w") : nullptr;
    if (piecesPath && !pieces) {
        std::fprintf(stderr, "call_compare: cannot write %s\n", piecesPath);
        return 2;
    }
    const SegmentResult r = CompareSegments(sent, got, first, last, lag, length,
                                            static_cast<long>(sent.rate) / 2, minCorr, pieces);
    if (pieces) std::fclose(pieces);
    const double ms = 1000.0 / sent.rate;
    std::printf(
        "segments of %ld ms: voiced=%d found=%d worst corr=%.4f shift=%.1f..%.1f ms snr=%.1f dB "
        "silence=%.0f ms\n",
        segmentMs, r.voiced, r.found, r.worst, static_cast<double>(r.minShift) * ms,
        static_cast<double>(r.maxShift) * ms, r.snr, r.silenceMs);
    return r.voiced > 0 && r.found * 10 >= r.voiced * 9 && r.snr >= minSnr ? 0 : 1;
}

// Throughput of the sample codecs on capture buffers (480 samples, 60 ms) of a speech-like
// signal: ten seconds of distinct buffers, taken in turn as a call takes them, so that the
// branch predictor cannot learn one block and flatter the adaptive codecs. The ADPCM and gain
// states run on from buffer to buffer, as they do in a call. QUORVEL_BENCH_SPEECH names a raw
// 8 kHz s16le mono file (for example real speech: sox in.wav -r 8000 -c 1 -t s16 out.raw) to
// use instead of the synthetic signal.
//
// The G.711 encoders are also run two slower ways for comparison: a loop over the per-sample
// operations, and the textbook form with an early-exit segment scan. At the end the block forms'
// speed-ups over both are printed from the same run.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include <unistd.h>

#include "codecs/adpcm.h"
#include "codecs/agc.h"
#include "codecs/g711.h"

namespace {

constexpr int kSamples = 480;
constexpr int kRate = 8000;

// A talker: syllables of a glottal buzz (pitch gliding and jittering around 90 to 220 Hz)
// through two moving formant resonators, with hiss for fricatives and pauses between words,
// under a syllable envelope; levels move over some 40 dB from word to word.
std::vector<std::int16_t> SyntheticSpeech(int seconds) {
    std::mt19937 rng(4711);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    std::normal_distribution<double> noise(0.0, 1.0);
    std::vector<std::int16_t> s(static_cast<std::size_t>(seconds) * kRate);
    std::size_t n = 0;
    double phase = 0, y1[2] = {}, y2[2] = {};
    while (n < s.size()) {
        const bool pause = u(rng) < 0.2;
        const bool fricative = !pause && u(rng) < 0.25;
        const auto length = static_cast<std::size_t>(kRate * (0.08 + 0.25 * u(rng)));
        const double gain = std::pow(10.0, -2.0 * u(rng)) * 12000.0;
        const double pitch = 90.0 + 130.0 * u(rng), glide = (u(rng) - 0.5) * 60.0;
        const double f1 = 300 + 600 * u(rng), f2 = 900 + 1600 * u(rng);
        for (std::size_t i = 0; i < length && n < s.size(); ++i, ++n) {
            const double x = static_cast<double>(i) / static_cast<double>(length);
            const double envelope = pause ? 0.003 : std::sin(std::numbers::pi * x);
            double v;
            if (fricative) {
                v = noise(rng) * 0.5;
            } else {
                phase += (pitch + glide * x) * (1.0 + 0.01 * noise(rng)) / kRate;
                v = phase - std::floor(phase) < 0.1 ? 1.0 : -0.11;  // a pulse train
            }
            // Two resonators in series shape the spectrum like a vowel.
            const double freqs[2] = {f1, f2};
            for (int k = 0; k < 2; ++k) {
                const double r = 0.97, w = 2 * std::numbers::pi * freqs[k] / kRate;
                const double y = v + 2 * r * std::cos(w) * y1[k] - r * r * y2[k];
                y2[k] = y1[k];
                y1[k] = y;
                v = y * (1 - r);
            }
            const double out = std::fmax(-32768.0, std::fmin(32767.0, v * gain * envelope * 8));
            s[n] = static_cast<std::int16_t>(out + noise(rng) * 3);  // a little room noise
        }
    }
    return s;
}

std::vector<std::int16_t> LoadRaw(const char* path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::int16_t> s(bytes.size() / 2);
    for (std::size_t i = 0; i < s.size(); ++i)
        s[i] = static_cast<std::int16_t>(static_cast<unsigned char>(bytes[2 * i]) |
                                         static_cast<unsigned char>(bytes[2 * i + 1]) << 8);
    return s;
}

// Whole capture buffers of the signal, back to back.
const std::vector<std::int16_t>& Signal() {
    static const std::vector<std::int16_t> signal = [] {
        const char* path = std::getenv("QUORVEL_BENCH_SPEECH");
        std::vector<std::int16_t> s = path && *path ? LoadRaw(path) : SyntheticSpeech(10);
        if (s.size() < kSamples) {
            std::fprintf(stderr, "QUORVEL_BENCH_SPEECH: fewer than %d samples in '%s'\n", kSamples,
                         path);
            std::exit(2);
        }
        s.resize(s.size() / kSamples * kSamples);
        return s;
    }();
    return signal;
}

std::size_t Blocks() {
    return Signal().size() / kSamples;
}

// Walks the blocks of a signal in order, round and round.
template <class T>
class CBlocks {
public:
    explicit CBlocks(const std::vector<T>& all, std::size_t per = kSamples)
        : m_all(all), m_per(per) {}
    const T* Next() {
        const T* p = m_all.data() + m_at * m_per;
        if (++m_at == m_all.size() / m_per) m_at = 0;
        return p;
    }

private:
    const std::vector<T>& m_all;
    std::size_t m_per;
    std::size_t m_at = 0;
};

// The whole signal coded block by block, as a sender would have sent it.
std::vector<std::uint8_t> Codes(int (*encode)(const std::int16_t*, std::uint32_t, std::uint8_t*,
                                              std::uint32_t*)) {
    std::vector<std::uint8_t> codes(Signal().size());
    std::uint32_t count = 0;
    for (std::size_t k = 0; k < Blocks(); ++k)
        encode(Signal().data() + k * kSamples, 2 * kSamples, codes.data() + k * kSamples, &count);
    return codes;
}

// --- The textbook G.711 encoders: per-sample, early-exit scan ------------------------------

const std::int16_t kALawEnds[8] = {31, 63, 127, 255, 511, 1023, 2047, 4095};
const std::int16_t kMuLawEnds[8] = {63, 127, 255, 511, 1023, 2047, 4095, 8191};

int ScanWithExit(int value, const std::int16_t* ends) {
    for (int i = 0; i < 8; ++i) {
        if (value <= ends[i]) return i;
    }
    return 8;
}

std::uint8_t TextbookMuLaw(std::int16_t x) {
    int v = x >> 2;
    int mask = 0xFF;
    if (v < 0) {
        mask = 0x7F;
        v = -v;
    }
    if (v > 8159) v = 8159;
    v += 33;
    const int seg = ScanWithExit(v, kMuLawEnds);
    if (seg >= 8) return static_cast<std::uint8_t>(0x7F ^ mask);
    return static_cast<std::uint8_t>(((seg << 4) | ((v >> (seg + 1)) & 0x0F)) ^ mask);
}

std::uint8_t TextbookALaw(std::int16_t x) {
    int v = x >> 3;
    int mask = 0xD5;
    if (v < 0) {
        mask = 0x55;
        v = -v - 1;
    }
    const int seg = ScanWithExit(v, kALawEnds);
    if (seg >= 8) return static_cast<std::uint8_t>(0x7F ^ mask);
    const int q = (v >> (seg < 2 ? 1 : seg)) & 0x0F;
    return static_cast<std::uint8_t>(((seg << 4) | q) ^ mask);
}

// --- Benchmarks --------------------------------------------------------------------------

template <int (*Encode)(const std::int16_t*, std::uint32_t, std::uint8_t*, std::uint32_t*)>
void EncodeBlock(benchmark::State& state) {
    CBlocks<std::int16_t> in(Signal());
    std::vector<std::uint8_t> out(kSamples);
    std::uint32_t count = 0;
    for (auto _ : state) {
        Encode(in.Next(), 2 * kSamples, out.data(), &count);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * kSamples);
}

template <std::uint8_t (*Encode)(std::int16_t)>
void EncodeEachSample(benchmark::State& state) {
    CBlocks<std::int16_t> in(Signal());
    std::vector<std::uint8_t> out(kSamples);
    for (auto _ : state) {
        const std::int16_t* block = in.Next();
        for (int i = 0; i < kSamples; ++i) out[i] = Encode(block[i]);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * kSamples);
}

template <std::uint32_t (*Decode)(const std::uint8_t*, std::uint32_t, std::int16_t*),
          int (*Encode)(const std::int16_t*, std::uint32_t, std::uint8_t*, std::uint32_t*)>
void DecodeBlock(benchmark::State& state) {
    const auto codes = Codes(Encode);
    CBlocks<std::uint8_t> in(codes);
    std::vector<std::int16_t> out(kSamples);
    for (auto _ : state) {
        benchmark::DoNotOptimize(Decode(in.Next(), kSamples, out.data()));
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * kSamples);
}

void BM_AdpcmEncode(benchmark::State& state) {
    CBlocks<std::int16_t> in(Signal());
    std::vector<std::uint8_t> out(kSamples / 2);
    qv::AdpcmState adpcm;
    for (auto _ : state) {
        qv::AdpcmEncode(in.Next(), out.data(), kSamples, &adpcm);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * kSamples);
}

void BM_AdpcmDecode(benchmark::State& state) {
    // The signal coded as one stream, decoded again as one, block by block.
    std::vector<std::uint8_t> codes(Signal().size() / 2);
    qv::AdpcmState encoder;
    qv::AdpcmEncode(Signal().data(), codes.data(), static_cast<std::int32_t>(Signal().size()),
                    &encoder);
    CBlocks<std::uint8_t> in(codes, kSamples / 2);
    std::vector<std::int16_t> out(kSamples);
    qv::AdpcmState adpcm;
    for (auto _ : state) {
        qv::AdpcmDecode(in.Next(), out.data(), kSamples, &adpcm);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * kSamples);
}

void BM_CaptureAgcBlock(benchmark::State& state) {
    CBlocks<std::int16_t> in(Signal());
    std::vector<std::int16_t> out(kSamples);
    qv::CaptureAgc agc;
    for (auto _ : state) {
        agc.ProcessBlock(in.Next(), out.data(), kSamples);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * kSamples);
}

BENCHMARK(EncodeBlock<qv::MuLawEncodeBlock>)->Name("BM_MuLawEncodeBlock");
BENCHMARK(EncodeEachSample<qv::MuLawEncodeSample>)->Name("BM_MuLawEncodeSampleLoop");
BENCHMARK(EncodeEachSample<TextbookMuLaw>)->Name("BM_MuLawEncodeTextbook");
BENCHMARK(EncodeBlock<qv::ALawEncodeBlock>)->Name("BM_ALawEncodeBlock");
BENCHMARK(EncodeEachSample<qv::ALawEncodeSample>)->Name("BM_ALawEncodeSampleLoop");
BENCHMARK(EncodeEachSample<TextbookALaw>)->Name("BM_ALawEncodeTextbook");
BENCHMARK(DecodeBlock<qv::MuLawDecodeBlock, qv::MuLawEncodeBlock>)->Name("BM_MuLawDecodeBlock");
BENCHMARK(DecodeBlock<qv::ALawDecodeBlock, qv::ALawEncodeBlock>)->Name("BM_ALawDecodeBlock");
BENCHMARK(BM_AdpcmEncode);
BENCHMARK(BM_AdpcmDecode);
BENCHMARK(BM_CaptureAgcBlock);

// Console output as usual, then the block encoders' speed-ups from the same run.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    // Colour only on a terminal, so that redirected output stays plain text.
    RatioReporter() : ConsoleReporter(isatty(fileno(stdout)) ? OO_Defaults : OO_Tabular) {}

    void ReportRuns(const std::vector<Run>& runs) override {
        // With repetitions the median stands for the benchmark, otherwise its only run.
        for (const Run& run : runs) {
            const auto it = run.counters.find("items_per_second");
            if (it == run.counters.end()) continue;
            const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
            if (median) m_medians[run.run_name.str()] = it->second.value;
            if (run.run_type == Run::RT_Iteration) m_rates[run.run_name.str()] = it->second.value;
        }
        ConsoleReporter::ReportRuns(runs);
    }

    void Finalize() override {
        ConsoleReporter::Finalize();
        for (const auto& [name, rate] : m_medians) m_rates[name] = rate;
        PrintRatio("BM_MuLawEncodeBlock", "BM_MuLawEncodeSampleLoop");
        PrintRatio("BM_MuLawEncodeBlock", "BM_MuLawEncodeTextbook");
        PrintRatio("BM_ALawEncodeBlock", "BM_ALawEncodeSampleLoop");
        PrintRatio("BM_ALawEncodeBlock", "BM_ALawEncodeTextbook");
    }

private:
    void PrintRatio(const std::string& fast, const std::string& slow) {
        const auto f = m_rates.find(fast);
        const auto s = m_rates.find(slow);
        if (f == m_rates.end() || s == m_rates.end() || s->second <= 0) return;
        std::printf("%s / %s: %.2fx\n", fast.c_str(), slow.c_str(), f->second / s->second);
    }

    std::map<std::string, double> m_rates;
    std::map<std::string, double> m_medians;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}

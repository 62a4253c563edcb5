// Throughput of the sample codecs on one capture buffer (480 samples, 60 ms).
//
// The G.711 encoders are also run two slower ways for comparison: a loop over the per-sample
// operations, and the textbook form with an early-exit segment scan. At the end the block forms'
// speed-ups over both are printed from the same run.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <unistd.h>

#include "codecs/adpcm.h"
#include "codecs/agc.h"
#include "codecs/g711.h"

namespace {

constexpr int kSamples = 480;

// Voice-like levels: Gaussian samples under an envelope that moves over several decades, so
// every segment is visited and the textbook scan's branches are not all alike.
const std::vector<std::int16_t>& Samples() {
    static const std::vector<std::int16_t> samples = [] {
        std::mt19937 rng(4711);
        std::normal_distribution<double> unit(0.0, 1.0);
        std::vector<std::int16_t> s(kSamples);
        for (int i = 0; i < kSamples; ++i) {
            const double level = std::pow(10.0, 1.5 + 2.5 * (0.5 + 0.5 * std::sin(i * 0.05)));
            const double v = std::fmax(-32768.0, std::fmin(32767.0, unit(rng) * level));
            s[i] = static_cast<std::int16_t>(v);
        }
        return s;
    }();
    return samples;
}

std::vector<std::uint8_t> Codes(int (*encode)(const std::int16_t*, std::uint32_t, std::uint8_t*,
                                              std::uint32_t*)) {
    std::vector<std::uint8_t> codes(kSamples);
    std::uint32_t count = 0;
    encode(Samples().data(), 2 * kSamples, codes.data(), &count);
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
    const auto& in = Samples();
    std::vector<std::uint8_t> out(kSamples);
    std::uint32_t count = 0;
    for (auto _ : state) {
        Encode(in.data(), 2 * kSamples, out.data(), &count);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * kSamples);
}

template <std::uint8_t (*Encode)(std::int16_t)>
void EncodeEachSample(benchmark::State& state) {
    const auto& in = Samples();
    std::vector<std::uint8_t> out(kSamples);
    for (auto _ : state) {
        for (int i = 0; i < kSamples; ++i) out[i] = Encode(in[i]);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * kSamples);
}

template <std::uint32_t (*Decode)(const std::uint8_t*, std::uint32_t, std::int16_t*),
          int (*Encode)(const std::int16_t*, std::uint32_t, std::uint8_t*, std::uint32_t*)>
void DecodeBlock(benchmark::State& state) {
    const auto in = Codes(Encode);
    std::vector<std::int16_t> out(kSamples);
    for (auto _ : state) {
        benchmark::DoNotOptimize(Decode(in.data(), kSamples, out.data()));
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * kSamples);
}

void BM_AdpcmEncode(benchmark::State& state) {
    const auto& in = Samples();
    std::vector<std::uint8_t> out(kSamples / 2);
    qv::AdpcmState adpcm;
    for (auto _ : state) {
        qv::AdpcmEncode(in.data(), out.data(), kSamples, &adpcm);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * kSamples);
}

void BM_AdpcmDecode(benchmark::State& state) {
    const auto& samples = Samples();
    std::vector<std::uint8_t> in(kSamples / 2);
    qv::AdpcmState encoder;
    qv::AdpcmEncode(samples.data(), in.data(), kSamples, &encoder);
    std::vector<std::int16_t> out(kSamples);
    qv::AdpcmState adpcm;
    for (auto _ : state) {
        qv::AdpcmDecode(in.data(), out.data(), kSamples, &adpcm);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * kSamples);
}

void BM_CaptureAgcBlock(benchmark::State& state) {
    const auto& in = Samples();
    std::vector<std::int16_t> out(kSamples);
    qv::CaptureAgc agc;
    for (auto _ : state) {
        agc.ProcessBlock(in.data(), out.data(), kSamples);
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
    RatioReporter()
        : ConsoleReporter(isatty(fileno(stdout)) ? OO_Defaults : OO_Tabular) {}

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

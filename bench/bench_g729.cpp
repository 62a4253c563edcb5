// G.729 Annex A per-frame cost. Each frame is 10 ms of audio, so rt_factor (audio seconds
// coded per second of one core) must stay far above 1 for the capture callback (six frames
// per 60 ms buffer) and the timer tick (up to twelve frames per packet).
#include "codecs/g729.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <numbers>
#include <vector>

namespace {

constexpr int kFrames = 300;  // 3 s of voice, cycled

// Sums 20 harmonics at amplitude 1/h over a pitch that sweeps between 90 and 190 Hz. The highest
// harmonic peaks at 20 * 190 = 3800 Hz, under the 4000 Hz limit of 8 kHz sampling, so nothing
// aliases.
std::vector<std::int16_t> Voice() {
    std::vector<std::int16_t> pcm(kFrames * qv::kG729FrameSamples);
    double phase = 0.0;
    for (std::size_t n = 0; n < pcm.size(); ++n) {
        const double t = n / 8000.0;
        // Accumulating the phase lets the pitch glide without jumps in the waveform.
        phase += 2 * std::numbers::pi * (140.0 + 50.0 * std::sin(2 * std::numbers::pi * 0.7 * t)) /
                 8000.0;
        double v = 0.0;
        for (int h = 1; h <= 20; ++h) v += std::sin(h * phase) / h;
        // The envelope runs from 0.2 to 1.0 and the harmonic sum stays below about 1.86, so peaks
        // reach roughly 11,100 and the cast cannot overflow.
        pcm[n] = static_cast<std::int16_t>(
            6000.0 * (0.6 + 0.4 * std::sin(2 * std::numbers::pi * 3 * t)) * v);
    }
    return pcm;
}

// Call after the timing loop, when iterations() holds the final count; one iteration must equal
// one frame. kIsRate divides by the elapsed time, so 2000 frames in one second give an rt_factor
// of 20.
void SetRateCounters(benchmark::State& state) {
    const double frames = static_cast<double>(state.iterations());
    state.counters["frames_per_s"] = benchmark::Counter(frames, benchmark::Counter::kIsRate);
    state.counters["rt_factor"] = benchmark::Counter(frames * 0.010, benchmark::Counter::kIsRate);
}

void BM_G729EncodeFrame(benchmark::State& state) {
    if (!qv::G729Available()) {
        state.SkipWithError("built without G.729");
        return;
    }
    const std::vector<std::int16_t> pcm = Voice();
    std::uint8_t out[qv::kG729FrameBytes];
    // Initialised once, outside the loop: frames follow each other as in a stream, including
    // across the wrap from frame 299 to 0.
    qv::G729EncoderInit();
    int k = 0;
    for (auto _ : state) {
        qv::G729EncodeFrame(&pcm[k * qv::kG729FrameSamples], out);
        benchmark::DoNotOptimize(out);
        k = (k + 1) % kFrames;
    }
    SetRateCounters(state);
}
BENCHMARK(BM_G729EncodeFrame);

void BM_G729DecodeFrame(benchmark::State& state) {
    if (!qv::G729Available()) {
        state.SkipWithError("built without G.729");
        return;
    }
    const std::vector<std::int16_t> pcm = Voice();
    std::vector<std::uint8_t> bits(kFrames * qv::kG729FrameBytes);
    qv::G729EncoderInit();
    // Encoded in order before timing starts, so the loop measures decoding alone.
    for (int k = 0; k < kFrames; ++k)
        qv::G729EncodeFrame(&pcm[k * qv::kG729FrameSamples], &bits[k * qv::kG729FrameBytes]);
    std::int16_t out[qv::kG729FrameSamples];
    qv::G729DecoderInit();
    int k = 0;
    for (auto _ : state) {
        qv::G729DecodeFrame(&bits[k * qv::kG729FrameBytes], out, 0);
        benchmark::DoNotOptimize(out);
        k = (k + 1) % kFrames;
    }
    SetRateCounters(state);
}
BENCHMARK(BM_G729DecodeFrame);

void BM_G729PackUnpack(benchmark::State& state) {
    std::int32_t params[qv::kG729ParamCount] = {0xA5, 0x3FF, 0x12,  1,   0x1ABC, 0x9,
                                                0x55, 0x1F,  0x123, 0x6, 0x7F};
    std::uint8_t frame[qv::kG729FrameBytes];
    for (auto _ : state) {
        // Unpacking writes back into params, so each pass packs what the previous one unpacked.
        qv::G729PackFrame(params, frame);
        qv::G729UnpackFrame(frame, params);
        benchmark::DoNotOptimize(params);
    }
    SetRateCounters(state);
}
BENCHMARK(BM_G729PackUnpack);

}  // namespace

// RTP framing cost per packet: building a 60 ms G.711 packet (480 payload bytes, with and
// without the user name) and checking one on receipt.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>

#include "link/link_state.h"
#include "link/rtp.h"

namespace {

void BuildRtp(benchmark::State& state, const char* userName) {
    qv::LinkState& link = qv::Link();
    link.codecType = 1;
    link.packTime = 60;
    link.userName.Set(userName);
    std::uint8_t payload[480];
    for (int i = 0; i < 480; ++i) payload[i] = static_cast<std::uint8_t>(i * 7);
    alignas(16) std::uint8_t packet[qv::kSendAreaBytes];
    for (auto _ : state) {
        const int n = qv::BuildRtpPacket(payload, sizeof payload, link, packet);
        benchmark::DoNotOptimize(n);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(sizeof payload));
}

void BM_BuildRtpPacket(benchmark::State& state) {
    BuildRtp(state, "");
}
void BM_BuildRtpPacketWithUserName(benchmark::State& state) {
    BuildRtp(state, "alice");
}

void BM_ParseRtpPacket(benchmark::State& state) {
    qv::LinkState& link = qv::Link();
    link.codecType = 2;
    link.packTime = 60;
    link.userName.Set("alice");
    std::uint8_t payload[480] = {};
    alignas(16) std::uint8_t packet[qv::kSendAreaBytes];
    const int length = qv::BuildRtpPacket(payload, sizeof payload, link, packet);
    for (auto _ : state) {
        qv::RtpPayload out;
        benchmark::DoNotOptimize(qv::ParseRtpPacket(packet, length, &out));
        benchmark::DoNotOptimize(out);
    }
    state.SetItemsProcessed(state.iterations());
}

}  // namespace

BENCHMARK(BM_BuildRtpPacket);
BENCHMARK(BM_BuildRtpPacketWithUserName);
BENCHMARK(BM_ParseRtpPacket);

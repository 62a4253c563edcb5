// RTP framing cost per packet: building a 60 ms G.711 packet (480 payload bytes, with and
// without the user name) and checking one on receipt.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <thread>

#include "link/link_state.h"
#include "link/rtp.h"
#include "link/srtp.h"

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

// SRTP's share of a packet's cost: protecting a 60 ms G.711 packet (AES-CM and HMAC-SHA1-80,
// AES-GCM), and authenticating and decrypting it on receipt (against a peer's session).
qv::SrtpKey BenchKey(const char* text) {
    qv::SrtpKey key;
    const char* reason = nullptr;
    qv::ParseSdesKey(text, &key, &reason);
    return key;
}
constexpr const char* kCmKey =
    "AES_CM_128_HMAC_SHA1_80 inline:AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwd";
constexpr const char* kGcmKey = "AEAD_AES_128_GCM inline:AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGw==";

// Two ends keyed alike and a 60 ms A-law packet from one of them, numbered afresh each time.
struct SrtpPair {
    explicit SrtpPair(const char* keyText) {
        const qv::SrtpKey key = BenchKey(keyText);
        const char* error = nullptr;
        us.Create(key, key, kSsrc, &error);
        peer.Create(key, key, 0x55667788, &error);
        std::memcpy(packet + 8, &kSsrc, 4);
    }
    int Next() {
        ++sequence;
        packet[2] = static_cast<std::uint8_t>(sequence >> 8);
        packet[3] = static_cast<std::uint8_t>(sequence);
        return 12 + 480;
    }
    static constexpr std::uint32_t kSsrc = 0x11223344;
    qv::CSrtpSession us, peer;
    alignas(16) std::uint8_t packet[qv::kSendAreaBytes + qv::kSrtpMaxTrailerBytes] = {0x80, 8};
    std::uint16_t sequence = 0;
};

void Protect(benchmark::State& state, const char* keyText, bool unprotect) {
    SrtpPair p(keyText);
    for (auto _ : state) {
        int n = p.Next();
        p.us.ProtectRtp(p.packet, &n);
        if (unprotect) p.peer.UnprotectRtp(p.packet, &n);
        benchmark::DoNotOptimize(n);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations());
}
void BM_SrtpProtectAesCm(benchmark::State& state) {
    Protect(state, kCmKey, false);
}
void BM_SrtpProtectAndUnprotectAesCm(benchmark::State& state) {
    Protect(state, kCmKey, true);
}
void BM_SrtpProtectAndUnprotectAesGcm(benchmark::State& state) {
    Protect(state, kGcmKey, true);
}
// The same as a call meets it: one packet each way every 60 ms, the thread asleep between
// (its caches and predictors cooled by whatever ran meanwhile). Timed by hand around the two
// calls alone.
void ProtectCold(benchmark::State& state, const char* keyText) {
    SrtpPair p(keyText);
    for (auto _ : state) {
        std::this_thread::sleep_for(std::chrono::milliseconds(60));
        int n = p.Next();
        const auto start = std::chrono::steady_clock::now();
        p.us.ProtectRtp(p.packet, &n);
        p.peer.UnprotectRtp(p.packet, &n);
        const auto end = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(n);
        state.SetIterationTime(std::chrono::duration<double>(end - start).count());
    }
    state.SetItemsProcessed(state.iterations());
}
void BM_SrtpProtectAndUnprotectAesCmEvery60ms(benchmark::State& state) {
    ProtectCold(state, kCmKey);
}
void BM_SrtpProtectAndUnprotectAesGcmEvery60ms(benchmark::State& state) {
    ProtectCold(state, kGcmKey);
}
BENCHMARK(BM_SrtpProtectAesCm);
BENCHMARK(BM_SrtpProtectAndUnprotectAesCmEvery60ms)->UseManualTime()->Iterations(100);
BENCHMARK(BM_SrtpProtectAndUnprotectAesGcmEvery60ms)->UseManualTime()->Iterations(100);
BENCHMARK(BM_SrtpProtectAndUnprotectAesCm);
BENCHMARK(BM_SrtpProtectAndUnprotectAesGcm);
}  // namespace

BENCHMARK(BM_BuildRtpPacket);
BENCHMARK(BM_BuildRtpPacketWithUserName);
BENCHMARK(BM_ParseRtpPacket);

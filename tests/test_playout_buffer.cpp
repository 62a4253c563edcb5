// The playout buffer on its own, with a simulated sender, network and device stepped 1 ms at
// a time: ordering, duplicates and late packets, concealment and its fade, the target rising
// and falling, time-scaling that accounts for every sample, restarts, the endpoint's own SSRC,
// probation of strangers, mixing, and the three PlayoutDelay modes. Then the rule that the
// receive side allocates nothing and takes no lock.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <map>
#include <vector>

#include "codecs/codec_table.h"
#include "codecs/concealment.h"
#include "codecs/g711.h"
#include "codecs/g729.h"
#include "codecs/time_scale.h"
#include "link/playout_buffer.h"
#include "link/playout_trace.h"

// Allocation and lock counters for the rule that the receive side does neither.
namespace {
std::atomic<bool> g_watch{false};
std::atomic<int> g_allocations{0};
std::atomic<int> g_locks{0};
}  // namespace

// Every allocation (operator new included) comes through malloc.
extern "C" void* __libc_malloc(std::size_t n);
extern "C" void* malloc(std::size_t n) {
    if (g_watch.load(std::memory_order_relaxed)) g_allocations.fetch_add(1);
    return __libc_malloc(n);
}
extern "C" int pthread_mutex_lock(pthread_mutex_t* m) {
    using Fn = int (*)(pthread_mutex_t*);
    static const Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "pthread_mutex_lock"));
    if (g_watch.load(std::memory_order_relaxed)) g_locks.fetch_add(1);
    return real(m);
}

namespace qv {
namespace {

constexpr std::uint32_t kMs = 8;
// The least target beyond the packet time: what the device holds while a packet is waited
// for, and a little slack.
constexpr std::uint32_t kFloorMs = 8;
// Speech waits this long for a pause before it is scaled.
constexpr std::uint64_t kPauseWaitMs = 1500;
const CodecInfo* ALaw() {
    return CodecByPayloadType(8);
}

// A voiced sound: a 160 Hz pulse train through a decaying resonance, as a vowel looks.
std::vector<std::int16_t> Voice(std::size_t n, double amplitude = 9000) {
    std::vector<std::int16_t> x(n);
    for (std::size_t i = 0; i < n; ++i) {
        const double t = static_cast<double>(i % 50) / 8000.0;  // 50 samples: 160 Hz
        x[i] = static_cast<std::int16_t>(amplitude * std::exp(-t * 900) *
                                         std::cos(2 * 3.14159265 * 700 * t + 0.3));
    }
    return x;
}

// The same voice, a little louder each 20 ms, so that any 200 samples of it are found once.
std::vector<std::int16_t> NumberedVoice(std::size_t n) {
    auto x = Voice(n, 4000);
    for (std::size_t i = 0; i < n; ++i)
        x[i] = static_cast<std::int16_t>(x[i] * (1.0 + 0.02 * static_cast<double>(i / 160)));
    return x;
}

struct SentPacket {
    std::uint64_t at;  // arrival, samples
    std::uint32_t ssrc;
    std::uint16_t seq;
    std::uint32_t ts;
    std::vector<std::uint8_t> payload;
    const CodecInfo* codec = ALaw();
};

// A sender of A-law packets of `packetMs` taken from `speech`, and a device that pulls when it
// holds under the low mark; the heard timeline has silence where the device ran dry.
class CSimulation {
public:
    explicit CSimulation(std::int32_t playoutDelay = -1) { Configure(playoutDelay); }
    void Configure(std::int32_t delay) {
        PlayoutConfig c = PlayoutConfigFor(delay);
        c.haveOwnSsrc = true;
        c.ownSsrc = 0xABCDu;
        c.probation = false;
        group.Reset(c);
        group.SetTrace(&CSimulation::OnEvent, this);
    }
    void SetProbation(bool on) {
        PlayoutConfig c = group.config();
        c.probation = on;
        group.Reset(c);
        group.SetTrace(&CSimulation::OnEvent, this);
    }
    // Packet k of `speech` (packetMs each) as the sender would send it: sent when captured.
    SentPacket Packet(const std::vector<std::int16_t>& speech, std::uint32_t packetMs, int k,
                      std::uint32_t ssrc = 1, std::uint16_t seqBase = 100,
                      std::uint32_t tsBase = 5000) const {
        const std::uint32_t n = packetMs * kMs;
        SentPacket p;
        p.ssrc = ssrc;
        p.seq = static_cast<std::uint16_t>(seqBase + k);
        p.ts = tsBase + static_cast<std::uint32_t>(k) * n;
        p.at = static_cast<std::uint64_t>(k + 1) * n;
        p.payload.resize(n);
        std::uint32_t written = 0;
        ALawEncodeBlock(speech.data() + static_cast<std::size_t>(k) * n, n * 2, p.payload.data(),
                        &written);
        return p;
    }
    void Send(SentPacket p, std::int64_t networkDelayMs) {
        p.at = static_cast<std::uint64_t>(static_cast<std::int64_t>(p.at) + networkDelayMs * kMs);
        queue.push_back(std::move(p));
        std::stable_sort(queue.begin(), queue.end(),
                         [](const SentPacket& a, const SentPacket& b) { return a.at < b.at; });
    }
    // Every packet of `speech` coded with `codec` as one stream (the ADPCM state runs on across
    // packets, G.729 frame after frame), but those in `lost`, each with the delay `delayMs`.
    void SendCoded(const CodecInfo* codec, const std::vector<std::int16_t>& speech,
                   std::uint32_t packetMs, const std::vector<int>& lost, std::int64_t delayMs) {
        const std::uint32_t n = packetMs * kMs;
        const std::uint32_t frames = n / codec->frameSamples;
        const int count = static_cast<int>(speech.size() / n);
        AdpcmState state;
        if (codec->payloadType == 18) G729EncoderInit();
        for (int k = 0; k < count; ++k) {
            SentPacket p = Packet(speech, packetMs, k);
            p.codec = codec;
            p.payload.resize(frames * codec->frameBytes);
            const std::int16_t* from = speech.data() + static_cast<std::size_t>(k) * n;
            if (codec->payloadType == 18) {
                for (std::uint32_t f = 0; f < frames; ++f)
                    G729EncodeFrame(from + f * 80, p.payload.data() + f * 10);
            } else {
                codec->encode(from, frames, p.payload.data(), &state);
            }
            if (std::find(lost.begin(), lost.end(), k) == lost.end()) Send(std::move(p), delayMs);
        }
    }
    // Every packet of `speech`, each with the delay `delayMs(k)`.
    template <typename F>
    void SendAll(const std::vector<std::int16_t>& speech, std::uint32_t packetMs, F delayMs) {
        const int count = static_cast<int>(speech.size() / (packetMs * kMs));
        for (int k = 0; k < count; ++k) Send(Packet(speech, packetMs, k), delayMs(k));
    }
    void Run(std::uint64_t untilMs) {
        while (now < untilMs * kMs) {
            while (!queue.empty() && queue.front().at <= now) {
                const SentPacket& p = queue.front();
                IncomingPacket in;
                in.ssrc = p.ssrc;
                in.seq = p.seq;
                in.timestamp = p.ts;
                in.codec = p.codec;
                in.payload = p.payload.data();
                in.bytes = static_cast<std::uint32_t>(p.payload.size());
                results.push_back(group.Insert(in, now));
                queue.erase(queue.begin());
            }
            for (;;) {
                if (playEnd < now) playEnd = now;
                if (playEnd - now >= kDeviceLowSamples || !group.Wants()) break;
                std::int16_t piece[kMaxPullSamples];
                const std::uint32_t n = group.Pull(piece, kMaxPullSamples, playEnd,
                                                   static_cast<std::uint32_t>(playEnd - now));
                if (n == 0) break;
                if (heard.size() < playEnd + n) heard.resize(playEnd + n);
                std::copy(piece, piece + n, heard.begin() + static_cast<std::ptrdiff_t>(playEnd));
                pulled += n;
                playEnd += n;
            }
            now += kMs;
        }
    }
    // Where `reference` (decoded as sent) starts in what was heard, by a run of its samples
    // from `from` on.
    std::ptrdiff_t Find(const std::vector<std::int16_t>& reference, std::ptrdiff_t from = 0) const {
        auto it = std::search(heard.begin(), heard.end(), reference.begin() + from,
                              reference.begin() + from + 200);
        return it == heard.end() ? -1 : it - heard.begin() - from;
    }
    std::uint64_t Events(PlayoutEventKind kind) const {
        std::uint64_t n = 0;
        for (const auto& e : events)
            if (e.kind == kind) n += e.samples;
        return n;
    }

    CPlayoutGroup group;
    std::vector<SentPacket> queue;
    std::vector<InsertResult> results;
    std::vector<std::int16_t> heard;
    std::vector<PlayoutEvent> events;
    std::uint64_t now = 0, playEnd = 0, pulled = 0;

private:
    static void OnEvent(void* user, const PlayoutEvent& e) {
        static_cast<CSimulation*>(user)->events.push_back(e);
    }
};

std::vector<std::int16_t> AsSent(const std::vector<std::int16_t>& speech) {
    std::vector<std::uint8_t> coded(speech.size());
    std::uint32_t written = 0;
    ALawEncodeBlock(speech.data(), static_cast<std::uint32_t>(speech.size() * 2), coded.data(),
                    &written);
    std::vector<std::int16_t> out(speech.size());
    ALawDecodeBlock(coded.data(), static_cast<std::uint32_t>(coded.size()), out.data());
    return out;
}

// --- order, duplicates, late packets -------------------------------------------------------

struct OrderCase {
    const char* name;
    std::vector<int> delaysMs;  // per packet, repeating
    std::vector<int> duplicated;
    std::uint64_t duplicates;
};

class OrderTest : public ::testing::TestWithParam<OrderCase> {};

// With a fixed target that covers the network, what is heard is what was sent, sample for
// sample, whatever the order the packets came in.
TEST_P(OrderTest, PacketsPlayInTimestampOrderAndDuplicatesOnce) {
    const OrderCase& c = GetParam();
    CSimulation sim(80);
    const auto speech = Voice(50 * 160);
    for (int k = 0; k < 50; ++k) {
        const int d = c.delaysMs[static_cast<std::size_t>(k) % c.delaysMs.size()];
        sim.Send(sim.Packet(speech, 20, k), d);
        if (std::find(c.duplicated.begin(), c.duplicated.end(), k) != c.duplicated.end())
            sim.Send(sim.Packet(speech, 20, k), d + 5);
    }
    sim.Run(1400);
    const auto sent = AsSent(speech);
    const auto at = sim.Find(sent);
    ASSERT_GE(at, 0);
    EXPECT_TRUE(std::equal(sent.begin(), sent.end(), sim.heard.begin() + at));
    const PlayoutStats& s = sim.group.stats();
    EXPECT_EQ(c.duplicates, s.droppedDuplicate);
    EXPECT_EQ(0u, s.droppedLate);
    EXPECT_EQ(kConcealFadeSamples, s.concealedSamples) << "only the fade after the last packet";
    EXPECT_EQ(0u, s.compressedSamples + s.stretchedSamples);
    EXPECT_EQ(50u, s.packetsPlayed);
}

INSTANTIATE_TEST_SUITE_P(Cases, OrderTest,
                         ::testing::Values(OrderCase{"InOrder", {5}, {}, 0},
                                           OrderCase{"PairsSwapped", {30, 5}, {}, 0},
                                           OrderCase{"ThreeReversed", {55, 30, 5}, {}, 0},
                                           OrderCase{"Duplicates", {5, 10}, {3, 4, 30}, 3}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(PlayoutBufferTest, APacketAfterItsSlotIsDroppedAsLateAndItsSlotConcealed) {
    CSimulation sim(40);
    const auto speech = Voice(40 * 160);
    sim.SendAll(speech, 20, [](int k) { return k == 20 ? 200 : 2; });
    sim.Run(1200);
    const PlayoutStats& s = sim.group.stats();
    EXPECT_EQ(1u, s.droppedLate);
    EXPECT_EQ(1, std::count(sim.results.begin(), sim.results.end(), InsertResult::Late))
        << "refused as it came, not queued";
    EXPECT_EQ(20u * kMs + kConcealFadeSamples, s.concealedSamples) << "its slot, and the end";
    EXPECT_EQ(39u, s.packetsPlayed);
}

// --- concealment -----------------------------------------------------------------------------

double Level(const std::vector<std::int16_t>& x, std::size_t from, std::size_t n) {
    double sum = 0;
    for (std::size_t i = from; i < from + n; ++i) sum += std::abs(x[i]);
    return sum / static_cast<double>(n);
}

struct LossCase {
    const char* name;
    std::int32_t delay;  // PlayoutDelay
    int lostCount;       // 20 ms packets lost from packet 20 on
    int pauseAfter = 0;  // 20 ms packets of silence after them (a pause is shortened at once)
};
class LossTest : public ::testing::TestWithParam<LossCase> {};

// A loss is filled with the last pitch period, attenuated from its start to a faint floor by
// 20 ms, held there and faded out by 200 ms; the speech after it plays in its own place, with
// nothing compressed or stretched for the loss, and each sample it stood for is counted once.
TEST_P(LossTest, FadesToAFloorAndSpeechKeepsItsPlace) {
    const LossCase& c = GetParam();
    CSimulation sim(c.delay);
    auto speech = Voice(80 * 160);
    const int lost0 = 20;
    std::fill_n(speech.begin() + (lost0 + c.lostCount) * 160, c.pauseAfter * 160, 0);
    std::vector<int> lost;
    for (int k = lost0; k < lost0 + c.lostCount; ++k) lost.push_back(k);
    sim.SendCoded(ALaw(), speech, 20, lost, 2);
    sim.Run(2200);
    const auto sent = AsSent(speech);
    const auto at = sim.Find(sent);
    ASSERT_GE(at, 0);
    const std::size_t gap = static_cast<std::size_t>(at) + lost0 * 160;
    const std::size_t lostSamples = static_cast<std::size_t>(c.lostCount) * 160;
    // Levels over whole periods of the voice (50 samples).
    const double speechLevel = Level(sim.heard, gap - 400, 400);
    const double first = Level(sim.heard, gap, 100) / speechLevel;
    EXPECT_GT(first, 0.6) << "the first 12.5 ms near full level";
    EXPECT_LT(first, 0.9);
    if (lostSamples >= 960) {
        const double floor = Level(sim.heard, gap + 250, 700) / speechLevel;
        EXPECT_NEAR(kConcealFloorQ15 / 32768.0, floor, 0.03) << "30-120 ms at the floor";
    }
    if (lostSamples > kConcealFadeSamples) {
        EXPECT_EQ(0.0,
                  Level(sim.heard, gap + kConcealFadeSamples, lostSamples - kConcealFadeSamples))
            << "silent after 200 ms";
    }
    const std::size_t after = lost0 * 160 + lostSamples + 200;
    EXPECT_TRUE(std::equal(sent.begin() + static_cast<std::ptrdiff_t>(after), sent.end(),
                           sim.heard.begin() + at + static_cast<std::ptrdiff_t>(after)))
        << "the speech after the loss is heard as sent, in its own place";
    const PlayoutStats& s = sim.group.stats();
    EXPECT_EQ(0u, s.compressedSamples + s.stretchedSamples);
    EXPECT_EQ(0u, s.droppedLate);
    EXPECT_EQ(std::min<std::uint64_t>(lostSamples, kConcealFadeSamples) + kConcealFadeSamples,
              s.concealedSamples)
        << "the loss and the tail after the last packet";
    EXPECT_EQ(80u - static_cast<std::uint32_t>(c.lostCount), s.packetsPlayed);
    // While starved the play point stands still, and what is made up counts as played: the
    // delay does not grow with it, or the next packet would seem late by as much.
    std::map<std::uint32_t, std::pair<std::int32_t, std::int32_t>> delays;  // by play point
    for (const PlayoutEvent& e : sim.events) {
        if (e.kind != kEventConceal) continue;
        auto it = delays.try_emplace(e.timestamp, e.currentSamples, e.currentSamples).first;
        it->second.first = std::min(it->second.first, e.currentSamples);
        it->second.second = std::max(it->second.second, e.currentSamples);
    }
    for (const auto& [at, range] : delays)
        EXPECT_LE(range.second - range.first, static_cast<std::int32_t>(2 * kMs)) << at;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LossTest,
    ::testing::Values(LossCase{"OnePacket", -1, 1}, LossCase{"OneBeforeAPause", -1, 1, 10},
                      LossCase{"ThreePackets", -1, 3}, LossCase{"ThreeFixed", 60, 3},
                      LossCase{"SixPackets", -1, 6}, LossCase{"Fifteen", -1, 15},
                      LossCase{"FifteenFixed", 80, 15}),
    [](const auto& info) { return std::string(info.param.name); });

// G.729 conceals with the codec's own erasure: what is heard is exactly what the decoder gives
// for the frames as received, with the lost ones marked erased.
TEST(PlayoutBufferTest, G729LossesAreTheDecodersOwnErasures) {
    if (!G729Available()) GTEST_SKIP() << "built without G.729";
    const auto speech = Voice(40 * 160, 4000);
    const std::vector<int> lost = {10, 20, 21};
    CSimulation sim(60);
    sim.SendCoded(CodecByPayloadType(18), speech, 20, lost, 2);
    std::map<int, const SentPacket*> received;
    for (const SentPacket& p : sim.queue) received[p.seq - 100] = &p;
    std::vector<std::int16_t> reference(speech.size());
    const std::uint8_t none[10] = {};
    G729DecoderInit();
    for (int k = 0; k < 40; ++k)
        for (int f = 0; f < 2; ++f) {
            const bool erased = received.count(k) == 0;
            G729DecodeFrame(erased ? none : received[k]->payload.data() + 10 * f,
                            reference.data() + (2 * k + f) * 80, erased ? 1 : 0);
        }
    G729DecoderInit();
    sim.Run(1500);
    const auto at = sim.Find(reference, 800);
    ASSERT_GE(at, 0);
    EXPECT_TRUE(std::equal(reference.begin(), reference.end(), sim.heard.begin() + at));
    EXPECT_GT(Level(sim.heard, static_cast<std::size_t>(at) + 20 * 160, 320), 0)
        << "the erasures are not silence";
    EXPECT_EQ(3u * 160u + kConcealFadeSamples, sim.group.stats().concealedSamples);
}

// An IMA ADPCM stream that lost packets: the decoder takes the stream up again from the codes
// that follow, at the level heard before the loss, not with the step size it had (within a
// pitch period the sender's swings by tens of steps: kept, it played the rest 18 dB too soft).
// Where the level held it follows the sender at once; where it changed during the loss, a
// pause brings both coders' step sizes to their floor, and after it the sender is heard as sent.
TEST(PlayoutBufferTest, AdpcmAfterALossFollowsTheSenderAgain) {
    const CodecInfo* adpcm = CodecByPayloadType(2);
    // 300 ms loud, 300 ms soft, a 100 ms pause, 300 ms loud.
    auto speech = Voice(50 * 160, 12000);
    for (std::size_t i = 2400; i < 4800; ++i) speech[i] = static_cast<std::int16_t>(speech[i] / 6);
    for (std::size_t i = 4800; i < 5600; ++i) speech[i] = 0;
    std::vector<std::uint8_t> coded(speech.size() / 2);
    AdpcmState sender, receiver;
    adpcm->encode(speech.data(), static_cast<std::uint32_t>(coded.size()), coded.data(), &sender);
    std::vector<std::int16_t> asSent(speech.size());
    adpcm->decode(coded.data(), static_cast<std::uint32_t>(coded.size()), asSent.data(), &receiver);
    struct Case {
        int lost0;             // two 20 ms packets from here
        std::size_t from, to;  // compared with the decode without loss
        double minSnr;
    };
    for (const Case& c : {Case{5, 9 * 160, 2400, 15},      // the level held: from 40 ms after it
                          Case{14, 5600 + 160, 8000, 30},  // it changed: after the pause
                          Case{5, 5600 + 160, 8000, 30}}) {
        SCOPED_TRACE(c.lost0);
        CSimulation sim(60);
        sim.SendCoded(adpcm, speech, 20, {c.lost0, c.lost0 + 1}, 2);
        sim.Run(1500);
        const auto at = sim.Find(asSent);
        ASSERT_GE(at, 0);
        double signal = 0, error = 0;
        for (std::size_t i = c.from; i < c.to; ++i) {
            const double x = asSent[i], y = sim.heard[static_cast<std::size_t>(at) + i];
            signal += x * x;
            error += (x - y) * (x - y);
        }
        EXPECT_GT(10 * std::log10(signal / (error + 1)), c.minSnr) << "SNR in dB";
    }
}

// With the speech after a loss already here, the concealment is bridged into it: its last
// samples are that speech continued backwards, and the speech then starts as it is.
TEST(ConcealerTest, AGapIsBridgedIntoTheSpeechAfterIt) {
    const auto speech = Voice(800);
    CConcealer alone, bridged;
    alone.Played(speech.data(), 400);
    bridged.Played(speech.data(), 400);
    std::int16_t made[80], into[80];
    alone.Conceal(made, 80);
    bridged.ConcealInto(into, 80, 80, speech.data() + 480, 240);
    // Over its last half the bridge is much nearer to what was lost than the concealment alone.
    double missAlone = 0, missBridged = 0;
    for (int i = 40; i < 80; ++i) {
        missAlone += std::abs(made[i] - speech[400 + i]);
        missBridged += std::abs(into[i] - speech[400 + i]);
    }
    EXPECT_LT(missBridged, 0.5 * missAlone);
    std::vector<std::int16_t> next(speech.begin() + 480, speech.begin() + 560);
    bridged.Merge(next.data(), 80);
    EXPECT_FALSE(bridged.InErasure());
    EXPECT_TRUE(std::equal(next.begin(), next.end(), speech.begin() + 480)) << "not merged";
}

// A word that starts inside a loss after a quiet stretch has nothing before it to repeat: the
// bridge takes it from the speech after, and is not faded to silence away from it.
TEST(ConcealerTest, AWordStartingInsideALossIsHeardFromTheSpeechAfterIt) {
    const auto quiet = Voice(400, 40);  // what is repeated is 40 dB under the word
    const auto word = Voice(400);
    CConcealer concealer;
    concealer.Played(quiet.data(), 400);
    // 30 ms lost, known from 30 ms before the word on, in blocks of 10 ms.
    std::vector<std::int16_t> heard(240);
    for (std::uint32_t b = 0; b < 240; b += 80)
        concealer.ConcealInto(heard.data() + b, 80, 240 - b, word.data(), 240);
    const double level = Level(word, 0, 400);
    EXPECT_GT(Level(heard, 0, 80), 0.1 * level) << "20-30 ms before the word";
    EXPECT_GT(Level(heard, 80, 80), 0.3 * level) << "10-20 ms before it";
    EXPECT_GT(Level(heard, 160, 80), 0.3 * level) << "its last 10 ms";
}

// --- target delay and time-scaling ------------------------------------------------------------

// Jitter raises the target within a second; once the network is calm it comes down again.
TEST(PlayoutBufferTest, TheTargetRisesQuicklyWithJitterAndFallsSlowlyAfterIt) {
    CSimulation sim;
    const auto speech = Voice(600 * 160);  // 12 s of 20 ms packets
    std::srand(7);
    sim.SendAll(speech, 20, [](int k) {
        if (k < 100 || k >= 250) return 2;  // calm, then 3 s of jitter, then calm
        return 2 + std::rand() % 60;        // 0-60 ms
    });
    sim.Run(2000);
    const std::uint32_t calm = sim.group.stats().targetSamples;
    EXPECT_LE(calm, 40u * kMs) << "on a calm path the target is the packet time and a little";
    sim.Run(3000);
    EXPECT_GE(sim.group.stats().targetSamples, calm + 30 * kMs) << "risen within a second";
    sim.Run(5200);
    const std::uint32_t high = sim.group.stats().targetSamples;
    for (std::uint64_t ms = 5300, last = high; ms <= 12000; ms += 100) {
        sim.Run(ms);
        const std::uint32_t target = sim.group.stats().targetSamples;
        EXPECT_LE(last, target + 2 * kMs + 1) << "by at most 20 ms a second, at " << ms << " ms";
        last = target;
    }
    EXPECT_LT(sim.group.stats().targetSamples, high - 30 * kMs) << "back down after it";
    EXPECT_LE(sim.group.stats().targetSamples, calm + 10 * kMs);
}

// Packets that are lost (not merely late) give the target a little room, at most a packet
// time, so that the packet after a loss is here early enough to bridge the gap from; one loss
// is not a lossy network, and the room goes some seconds after the losses stop.
struct LossRoomCase {
    const char* name;
    std::uint32_t packetMs;
    std::vector<int> lost;
    std::uint64_t atMs;    // the target is looked at then
    std::uint32_t roomMs;  // above that of the same stream without losses
    int late = -1;         // a packet that comes 100 ms late, behind five later ones
};
class LossRoomTest : public ::testing::TestWithParam<LossRoomCase> {};

TEST_P(LossRoomTest, LossesGiveTheTargetRoomForTheGap) {
    const LossRoomCase& c = GetParam();
    const auto speech = Voice(40000 * 8);  // 40 s
    CSimulation clean, lossy;
    clean.SendAll(speech, c.packetMs, [](int) { return 2; });
    const int count = static_cast<int>(speech.size() / (c.packetMs * kMs));
    for (int k = 0; k < count; ++k)
        if (std::find(c.lost.begin(), c.lost.end(), k) == c.lost.end())
            lossy.Send(lossy.Packet(speech, c.packetMs, k), k == c.late ? 102 : 2);
    clean.Run(c.atMs);
    lossy.Run(c.atMs);
    EXPECT_EQ(clean.group.stats().targetSamples + c.roomMs * kMs,
              lossy.group.stats().targetSamples);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LossRoomTest,
    ::testing::Values(LossRoomCase{"None", 20, {}, 3000, 0}, LossRoomCase{"One", 20, {50}, 3000, 0},
                      LossRoomCase{"Two", 20, {50, 100}, 3000, 20},
                      LossRoomCase{"TwoInARow", 20, {50, 51}, 3000, 20},
                      LossRoomCase{"TwoLongApart", 20, {50, 1650}, 34000, 0},
                      LossRoomCase{"TwoPackets60", 60, {20, 40}, 3000, 20},
                      LossRoomCase{"OneAndOneLateThatCame", 20, {50}, 3000, 0, 100},
                      LossRoomCase{"GoneAfterTheLossesStop", 20, {50, 100}, 34000, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// A packet now and then held back by a reordering is waited for, as far as 40 ms of room goes:
// with 20 ms packets all of it (after the first few teach the target), with 60 ms packets the
// start of each is made up and the rest played in its place.
struct ReorderCase {
    const char* name;
    std::uint32_t packetMs;
    std::uint32_t maxRoomMs;  // the target above its floor
    bool covered;
};
class ReorderTest : public ::testing::TestWithParam<ReorderCase> {};

TEST_P(ReorderTest, AReorderedPacketIsWaitedForWithinTheRoom) {
    const ReorderCase& c = GetParam();
    CSimulation sim;
    const int count = static_cast<int>(12000 / c.packetMs);
    const auto speech = Voice(static_cast<std::size_t>(count) * c.packetMs * kMs);
    // Every 20th packet comes right after the one that follows it.
    sim.SendAll(speech, c.packetMs,
                [&](int k) { return k % 20 == 7 ? 3 + static_cast<int>(c.packetMs) : 2; });
    sim.Run(4000);
    const PlayoutStats& s = sim.group.stats();
    const std::uint64_t concealed = s.concealedSamples, late = s.droppedLate;
    sim.Run(11000);
    const std::uint32_t floor = (c.packetMs + kFloorMs) * kMs;
    EXPECT_GT(s.targetSamples, floor + 10 * kMs) << "room made for them";
    EXPECT_LE(s.targetSamples, floor + (c.maxRoomMs + 2) * kMs);
    if (c.covered) {
        EXPECT_EQ(concealed, s.concealedSamples) << "none made up once the target knows them";
        EXPECT_EQ(late, s.droppedLate);
    } else {
        // Six held back in that time: each loses only what the room does not cover.
        EXPECT_GT(s.concealedSamples, concealed);
        EXPECT_LE(s.concealedSamples - concealed, 6 * 25 * kMs);
        EXPECT_EQ(late, s.droppedLate) << "none dropped whole";
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, ReorderTest,
                         ::testing::Values(ReorderCase{"TwentyMs", 20, 40, true},
                                           ReorderCase{"SixtyMs", 60, 40, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// A stall and its burst: nothing is dropped, the target learns the stall at once (all but a
// packet time of it), so the delay the stall left is kept rather than won back by scaling
// speech, and the next stall like it costs at most one packet, made up in its place. A long
// calm after that lets the target down again.
TEST(PlayoutBufferTest, AStallIsLearntAndTheNextCostsAtMostOnePacket) {
    CSimulation sim;
    const auto speech = Voice(2200 * 160);  // 44 s
    // 300 ms stalls at 2 s and 5 s: the packets of that time arrive at once when they end.
    const auto stalled = [](int k, int from) { return k >= from && k < from + 15; };
    sim.SendAll(speech, 20, [&](int k) {
        if (stalled(k, 100)) return 2 + (115 - k) * 20;
        if (stalled(k, 250)) return 2 + (265 - k) * 20;
        return 2;
    });
    sim.Run(2000);
    const std::int32_t before = sim.group.stats().currentDelaySamples;
    const std::uint32_t calm = sim.group.stats().targetSamples;
    sim.Run(4400);
    const PlayoutStats& s = sim.group.stats();
    EXPECT_GT(s.targetSamples, calm + 250 * kMs) << "the stall is learnt";
    EXPECT_GT(s.currentDelaySamples, before + 280 * kMs) << "and the delay it left is kept";
    EXPECT_LT(std::abs(s.currentDelaySamples - static_cast<std::int32_t>(s.targetSamples)),
              20 * static_cast<std::int32_t>(kMs));
    const std::uint64_t concealed = s.concealedSamples;
    EXPECT_EQ(0u, s.droppedLate) << "nothing of the first stall dropped";
    sim.Run(7000);
    EXPECT_LE(s.concealedSamples, concealed + 20 * kMs) << "the second stall is covered";
    const std::uint32_t learnt = s.targetSamples;
    sim.Run(24000);
    EXPECT_EQ(learnt, s.targetSamples) << "remembered for a while";
    sim.Run(44500);
    EXPECT_LE(s.targetSamples, calm + 10 * kMs) << "down again after a long calm";
    EXPECT_LE(s.droppedLate, 1u);
    EXPECT_EQ(0u, s.discarded);
    EXPECT_EQ(2200u, s.packetsPlayed + s.droppedLate);
    // Every sample heard is speech as decoded, less what was taken out, plus what was put in,
    // concealment and silence: no sample is lost or made up beyond what is reported.
    EXPECT_GT(s.compressedSamples, 250u * kMs) << "the way down";
    EXPECT_EQ(sim.pulled, sim.Events(kEventSpeech) - s.compressedSamples + s.stretchedSamples +
                              sim.Events(kEventConceal) + sim.Events(kEventSilence));
    EXPECT_GE(sim.Events(kEventSpeech), 2199u * 160u);
}

// What a stall leaves over the learnt target waits for a pause like any excess, counted from
// when the stall ended (the wait had run on through the stall): 60 ms packets, a 350 ms stall
// in speech with no pause.
TEST(PlayoutBufferTest, AStallsBacklogWaitsForAPauseFromTheStallsEnd) {
    CSimulation sim;
    const auto speech = Voice(120 * 480);
    sim.SendAll(speech, 60, [&](int k) {
        if (k >= 40 && k < 46) return 2 + (46 - k) * 60 - 10;  // held, then all at once
        return 2 + (k * 7919) % 20;
    });
    sim.Run(7000);
    const PlayoutStats& s = sim.group.stats();
    std::uint64_t ended = 0, soon = 0;
    for (const auto& e : sim.events)
        if (e.kind == kEventArrive && e.seq == 100 + 45) ended = e.atSample;
    ASSERT_GT(ended, 0u);
    for (const auto& e : sim.events)
        if (e.kind == kEventCompress && e.atSample < ended + kPauseWaitMs * kMs) soon += e.samples;
    EXPECT_EQ(0u, soon) << "compressed in speech right after the stall";
    EXPECT_GT(s.compressedSamples, 30u * kMs) << "then the backlog goes";
    EXPECT_LT(std::abs(s.currentDelaySamples - static_cast<std::int32_t>(s.targetSamples)),
              20 * static_cast<std::int32_t>(kMs));
    EXPECT_EQ(0u, s.droppedLate);
}

// Where the delay is above the target, pauses take it up first; speech is scaled only when no
// pause came for 1.5 s and the excess is more than a little, or at once for a backlog,
// since scaling it moves the words that follow against those before. The excess comes from a
// network that gets faster by `fasterMs` after a second.
struct ScaleCase {
    const char* name;
    double amplitude;  // of the sound: speech, a quiet pause, silence
    int fasterMs;
    bool soon, later;  // compressed 1 s after, and 3.5 s after
};
class ScaleTest : public ::testing::TestWithParam<ScaleCase> {};

TEST_P(ScaleTest, PausesGoFirstSpeechOnlyForALargeExcess) {
    const ScaleCase& c = GetParam();
    CSimulation sim(60);
    const auto sound = Voice(250 * 160, c.amplitude);
    sim.SendAll(sound, 20, [&](int k) { return k < 50 ? 2 + c.fasterMs : 2; });
    sim.Run(1000);
    const PlayoutStats& s = sim.group.stats();
    const std::int32_t target = static_cast<std::int32_t>(s.targetSamples);
    EXPECT_NEAR(target, s.currentDelaySamples, 2 * kMs) << "on target before";
    sim.Run(2000);
    EXPECT_EQ(c.soon, s.compressedSamples > 0) << s.compressedSamples;
    sim.Run(4500);
    EXPECT_EQ(c.later, s.compressedSamples > 0) << s.compressedSamples;
    const std::int32_t excess = s.currentDelaySamples - target;
    if (c.later) {
        EXPECT_GE(static_cast<std::int64_t>(s.compressedSamples) + excess, (c.fasterMs - 2) * 8);
        EXPECT_LE(excess, (c.amplitude > 1200 ? 15 : 10) * static_cast<std::int32_t>(kMs));
    } else {
        EXPECT_NEAR(c.fasterMs * static_cast<std::int32_t>(kMs), excess, 2 * kMs);
    }
    EXPECT_EQ(0u, s.stretchedSamples + s.droppedLate);
    EXPECT_EQ(sim.pulled, sim.Events(kEventSpeech) - s.compressedSamples +
                              sim.Events(kEventConceal) + sim.Events(kEventSilence));
}

INSTANTIATE_TEST_SUITE_P(Cases, ScaleTest,
                         ::testing::Values(ScaleCase{"SpeechSmallExcess", 9000, 10, false, false},
                                           ScaleCase{"SpeechLargeExcess", 9000, 50, false, true},
                                           ScaleCase{"SpeechBacklog", 9000, 150, true, true},
                                           ScaleCase{"QuietPause", 1200, 20, true, true},
                                           ScaleCase{"Silence", 0, 20, true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// Where the delay falls short of the target (a network slower by `slowerMs` after a second),
// silence takes it up at once; speech waits for a pause (3 s, longer than for an excess), since a
// little short costs only the start of the rare packet later than that, unless it is so short
// that most would be late.
struct ShortCase {
    const char* name;
    double amplitude;
    int slowerMs;
    bool soon, later;  // stretched by 0.5 s after the delay fell, and by 3.5 s after
};
class ShortTest : public ::testing::TestWithParam<ShortCase> {};

TEST_P(ShortTest, SilenceMakesItUpSpeechWaitsForAPause) {
    const ShortCase& c = GetParam();
    CSimulation sim(100);
    const auto sound = Voice(400 * 160, c.amplitude);
    sim.SendAll(sound, 20, [&](int k) { return k < 50 ? 2 : 2 + c.slowerMs; });
    const PlayoutStats& s = sim.group.stats();
    std::uint64_t fell = 0;  // when the delay first fell short by more than a few ms
    for (std::uint64_t ms = 1000; ms < 6000 && fell == 0; ms += 10) {
        sim.Run(ms);
        if (s.currentDelaySamples + 4 * 8 < static_cast<std::int32_t>(s.targetSamples)) fell = ms;
    }
    ASSERT_GT(fell, 0u) << "the delay follows the slower network";
    sim.Run(fell + 500);
    EXPECT_EQ(c.soon, s.stretchedSamples > 0) << s.stretchedSamples;
    sim.Run(fell + 3500);
    EXPECT_EQ(c.later, s.stretchedSamples > 0) << s.stretchedSamples;
    EXPECT_NEAR(static_cast<std::int32_t>(s.targetSamples), s.currentDelaySamples, 3 * kMs);
    EXPECT_EQ(0u, s.compressedSamples + s.droppedLate);
}

INSTANTIATE_TEST_SUITE_P(Cases, ShortTest,
                         ::testing::Values(ShortCase{"SpeechLittleShort", 9000, 8, false, true},
                                           ShortCase{"SpeechFarShort", 9000, 45, true, true},
                                           ShortCase{"Silence", 0, 8, true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// A packet that comes a little after its time, with the buffer empty, plays in its place once
// its start was made up: what follows is heard where it would have been. A stall, which runs
// the concealment out, plays on from where it stopped instead, so nothing is dropped.
struct LateCase {
    const char* name;
    int first, count;  // packets held back
    int extraMs;       // the first of them, beyond the 2 ms the others take
    bool stall;        // all come at once at the end, as after a stall; or each late alike
};
class LateTest : public ::testing::TestWithParam<LateCase> {};

TEST_P(LateTest, ALittleLatePlaysInPlaceAndAStallPlaysOn) {
    const LateCase& c = GetParam();
    CSimulation sim(40);
    const auto speech = NumberedVoice(60 * 160);
    sim.SendAll(speech, 20, [&](int k) {
        if (k < c.first || k >= c.first + c.count) return 2;
        return 2 + c.extraMs - (c.stall ? (k - c.first) * 20 : 0);
    });
    sim.Run(2000);
    const PlayoutStats& s = sim.group.stats();
    if (!c.stall) {
        const auto sent = AsSent(speech);
        const std::vector<std::int16_t> tail(sent.begin() + 50 * 160, sent.end());
        const std::ptrdiff_t at = sim.Find(sent), tailAt = sim.Find(tail);
        ASSERT_GE(at, 0);
        EXPECT_EQ(50 * 160, tailAt - at) << "heard where it would have been";
        EXPECT_LE(s.concealedSamples, kConcealFadeSamples + 2 * 20 * kMs);
        EXPECT_EQ(60u, s.packetsPlayed + s.droppedLate);
        EXPECT_EQ(0u, s.compressedSamples + s.stretchedSamples);
    } else {
        EXPECT_EQ(60u, s.packetsPlayed) << "nothing dropped";
        EXPECT_EQ(0u, s.droppedLate);
        EXPECT_EQ(60u * 160u, sim.Events(kEventSpeech));
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, LateTest,
                         ::testing::Values(LateCase{"TwoPackets", 20, 2, 28, false},
                                           LateCase{"Stall", 20, 15, 300, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// A starved stretch is made up a few ms at a time, each decided a little ahead: a packet that
// comes 30 ms after the others' time still finds most of its slot unspent and plays the rest
// of itself there (made up in larger blocks, its whole slot was spent and it was dropped).
TEST(PlayoutBufferTest, ShortStarvedBlocksLeaveAJustLatePacketItsRest) {
    CSimulation sim(40);
    const auto speech = NumberedVoice(60 * 160);
    sim.SendAll(speech, 20, [](int k) { return k == 20 ? 32 : 2; });
    sim.Run(2000);
    const PlayoutStats& s = sim.group.stats();
    EXPECT_EQ(60u, s.packetsPlayed);
    EXPECT_EQ(0u, s.droppedLate);
    // Its start, and the fade after the last packet.
    EXPECT_LE(sim.Events(kEventConceal), kConcealFadeSamples + 15 * kMs);
}

TEST(TimeScaleTest, CompressAndStretchChangeTheLengthByWholePeriodsOnVoicedSpeech) {
    const auto speech = Voice(960);
    std::vector<std::int16_t> out(960 + 480);
    const std::uint32_t shorter = CompressSpeech(speech.data(), 960, out.data(), 200);
    EXPECT_LT(shorter, 960u);
    EXPECT_EQ(0u, (960 - shorter) % 50) << "periods of 50 samples taken out";
    const std::uint32_t longer = StretchSpeech(speech.data(), 960, out.data(), 200);
    EXPECT_GT(longer, 960u);
    EXPECT_LE(longer, 1160u);
    EXPECT_EQ(0u, (longer - 960) % 50);
    // Noise has no period to repeat: left as it is.
    std::vector<std::int16_t> noise(960);
    std::srand(3);
    for (auto& v : noise) v = static_cast<std::int16_t>(std::rand() % 16000 - 8000);
    EXPECT_EQ(960u, CompressSpeech(noise.data(), 960, out.data(), 200));
    EXPECT_TRUE(std::equal(noise.begin(), noise.end(), out.begin()));
    // Silence goes almost whole, 10 ms kept.
    const std::vector<std::int16_t> quiet(960, 3);
    EXPECT_EQ(160u, ShortenSilence(quiet.data(), 960, out.data(), 800));
    EXPECT_EQ(80u, ShortenSilence(quiet.data(), 960, out.data(), 5000));
    EXPECT_TRUE(std::all_of(out.begin(), out.begin() + 80, [](std::int16_t v) { return v == 3; }));
}

// A sender whose clock runs 0.5 % fast or slow keeps the delay at its target by time-scaling.
TEST(PlayoutBufferTest, ClockDriftIsFollowedByTimeScaling) {
    for (const double rate : {1.005, 0.995}) {
        CSimulation sim;
        const auto speech = Voice(3000 * 160);  // 60 s of sender time
        // Packet k leaves when the sender's clock says so, on the receiver's clock.
        sim.SendAll(speech, 20, [&](int k) {
            const double sent = (k + 1) * 20.0 / rate;
            return static_cast<int>(std::lround(sent - (k + 1) * 20.0)) + 2;
        });
        sim.Run(static_cast<std::uint64_t>(60000 / rate) - 500);
        const PlayoutStats& s = sim.group.stats();
        EXPECT_LT(std::abs(s.currentDelaySamples - static_cast<std::int32_t>(s.targetSamples)),
                  20 * static_cast<std::int32_t>(kMs))
            << rate;
        EXPECT_EQ(0u, s.droppedLate) << rate;
        EXPECT_GT(rate > 1 ? s.compressedSamples : s.stretchedSamples, 200u * kMs) << rate;
        sim.Run(static_cast<std::uint64_t>(60000 / rate) + 1000);
        EXPECT_EQ(sim.pulled, sim.Events(kEventSpeech) - s.compressedSamples + s.stretchedSamples +
                                  sim.Events(kEventConceal) + sim.Events(kEventSilence))
            << rate << ": every sample accounted for";
    }
}

// A sender whose clock drifts moves the delay the same way all the time: long silences take it
// up ahead of the drift (the trend of the transit tells which way it goes), so that neither the
// speech between them (3.6 s, as long as speech runs without a pause) nor the gaps between its
// words are scaled.
class DriftTest : public ::testing::TestWithParam<double> {};

TEST_P(DriftTest, ADriftingSendersClockIsMadeUpInLongSilences) {
    const double rate = GetParam();
    CSimulation sim;
    // 3.6 s of voice with 40 ms gaps between "words", then 0.4 s of silence, over and over.
    std::vector<std::int16_t> sound = Voice(2000 * 160);
    const auto silent = [](std::size_t i) {
        const std::size_t at = i % (4000 * kMs);
        return at >= 3600 * kMs || at % (400 * kMs) >= 360 * kMs;
    };
    for (std::size_t i = 0; i < sound.size(); ++i)
        if (silent(i)) sound[i] = 0;
    sim.SendAll(sound, 20, [&](int k) {
        const double sent = (k + 1) * 20.0 / rate;
        return static_cast<int>(std::lround(sent - (k + 1) * 20.0)) + 2;
    });
    sim.Run(36000);
    const PlayoutStats& s = sim.group.stats();
    EXPECT_GT(rate > 1 ? s.compressedSamples : s.stretchedSamples, 100u * kMs)
        << rate << ": the drift is made up";
    std::uint32_t inSpeech = 0, inGaps = 0;
    for (const auto& e : sim.events) {
        const std::size_t at = e.timestamp - 5000u;
        // The first seconds teach the buffer which way the delay goes.
        if ((e.kind != kEventStretch && e.kind != kEventCompress) || at < 8000 * kMs) continue;
        if (!silent(at))
            ++inSpeech;
        else if (at % (4000 * kMs) < 3600 * kMs)
            ++inGaps;
    }
    EXPECT_EQ(0u, inSpeech) << rate << ": speech is not scaled";
    EXPECT_EQ(0u, inGaps) << rate << ": the gaps between words are left alone";
    EXPECT_LT(std::abs(s.currentDelaySamples - static_cast<std::int32_t>(s.targetSamples)),
              20 * static_cast<std::int32_t>(kMs))
        << rate;
    EXPECT_EQ(0u, s.droppedLate) << rate;
    EXPECT_EQ(sim.pulled, sim.Events(kEventSpeech) - s.compressedSamples + s.stretchedSamples +
                              sim.Events(kEventConceal) + sim.Events(kEventSilence));
}

INSTANTIATE_TEST_SUITE_P(Clocks, DriftTest, ::testing::Values(0.995, 1.005),
                         [](const auto& info) { return info.param < 1 ? "Slow" : "Fast"; });

// --- talkers -----------------------------------------------------------------------------------

TEST(PlayoutBufferTest, ASequenceJumpConfirmedByTheNextPacketRestartsTheStream) {
    CSimulation sim(60);
    const auto speech = Voice(40 * 160);
    for (int k = 0; k < 20; ++k) sim.Send(sim.Packet(speech, 20, k), 2);
    // One forged packet far ahead is not believed; a sender that really started over is.
    SentPacket forged = sim.Packet(speech, 20, 20, 1, 30000, 900000);
    forged.at = 11 * 160 + 4 * kMs;
    sim.queue.push_back(forged);
    for (int k = 20; k < 40; ++k) {
        SentPacket p = sim.Packet(speech, 20, k, 1, 20000, 777);
        sim.Send(p, 2);
    }
    sim.Run(1200);
    const PlayoutStats& s = sim.group.stats();
    EXPECT_EQ(1u, s.restarts);
    EXPECT_EQ(2u, s.discarded) << "the forged packet, and the first of the new sequence";

    EXPECT_GE(s.packetsPlayed, 38u);
}

TEST(PlayoutBufferTest, OwnPacketsAndUnprovenStrangersAreNotPlayed) {
    CSimulation sim(60);
    sim.SetProbation(true);
    const auto speech = Voice(30 * 160);
    for (int k = 0; k < 30; ++k) {
        sim.Send(sim.Packet(speech, 20, k, 0xABCDu), 2);  // our own SSRC, looped back
        SentPacket junk = sim.Packet(speech, 20, k, 0x5555u, static_cast<std::uint16_t>(k * 977));
        sim.Send(junk, 3);  // a stranger whose numbers never follow on
    }
    sim.Run(900);
    EXPECT_EQ(0u, sim.group.stats().packetsPlayed);
    EXPECT_TRUE(
        std::all_of(sim.heard.begin(), sim.heard.end(), [](std::int16_t v) { return v == 0; }));
    EXPECT_EQ(InsertResult::Own, sim.results[0]);

    // A talker whose packets follow on is heard from its third.
    for (int k = 0; k < 10; ++k) sim.Send(sim.Packet(speech, 20, k, 0x7777u), 0);
    for (auto& p : sim.queue) p.at += 900 * kMs;
    sim.Run(1400);
    EXPECT_EQ(10u, sim.group.stats().packetsPlayed) << "held packets play once it is proven";
}

// Up to four talkers are heard at once; loud ones together do not wrap around.
TEST(PlayoutBufferTest, TalkersAreMixedWithoutClipping) {
    CSimulation sim(60);
    const auto a = Voice(40 * 160, 30000);
    std::vector<std::int16_t> b(a.size(), 20000);
    for (int k = 0; k < 40; ++k) {
        sim.Send(sim.Packet(a, 20, k, 1), 2);
        sim.Send(sim.Packet(b, 20, k, 2, 7, 123), 3);
    }
    sim.Run(1200);
    EXPECT_EQ(80u, sim.group.stats().packetsPlayed);
    const auto heardMax = *std::max_element(sim.heard.begin(), sim.heard.end());
    const auto heardMin = *std::min_element(sim.heard.begin(), sim.heard.end());
    EXPECT_LE(heardMax, 32767);
    EXPECT_GT(heardMin, -32768 + 1) << "no wrap-around into the other sign";
    // Where both are loud and positive the mix is near full scale, never negative.
    std::size_t wrapped = 0;
    for (std::size_t i = 0; i < sim.heard.size(); ++i)
        if (sim.heard[i] < -1000 && i > 400 && i < sim.heard.size() - 400) ++wrapped;
    EXPECT_LT(wrapped, sim.heard.size() / 4);
    // The gain comes down before the sum reaches full scale: it is not flattened there.
    const auto atTheRails = std::count_if(sim.heard.begin(), sim.heard.end(),
                                          [](std::int16_t v) { return v >= 32767 || v <= -32767; });
    EXPECT_LT(atTheRails, 20);
}

// Two talkers whose packets come on their own phases: while one's next packet is waited for,
// the other's audio waits too, so neither falls behind the device and has to be compressed.
TEST(PlayoutBufferTest, TwoTalkersKeepTheirDelayWithoutScaling) {
    CSimulation sim;
    const auto a = Voice(350 * 480, 6000);
    std::srand(5);
    for (int k = 0; k < 350; ++k) {
        for (std::uint32_t t = 0; t < 2; ++t) {
            SentPacket p = sim.Packet(a, 60, k, 1 + t, static_cast<std::uint16_t>(100 + 1000 * t),
                                      5000 + 99999 * t);
            p.at += t * 17 * kMs;
            sim.Send(p, 1 + std::rand() % 8);
        }
    }
    sim.Run(20500);
    const PlayoutStats& s = sim.group.stats();
    EXPECT_NEAR(static_cast<std::int32_t>(s.targetSamples), s.currentDelaySamples, 10 * kMs);
    sim.Run(21500);
    EXPECT_EQ(700u, s.packetsPlayed);
    EXPECT_LT(s.compressedSamples + s.stretchedSamples, 50u * kMs);
}

// Two G.729 talkers at once: each has a decoder of its own, so two talkers saying the same
// thing mix to exactly twice what one says alone.
TEST(PlayoutBufferTest, G729TalkersKeepTheirOwnDecoderState) {
    if (!G729Available()) GTEST_SKIP() << "built without G.729";
    const auto speech = Voice(30 * 160, 4000);
    std::vector<std::uint8_t> frames(speech.size() / 80 * 10);
    G729EncoderInit();
    for (std::size_t k = 0; k < speech.size() / 80; ++k)
        G729EncodeFrame(speech.data() + 80 * k, frames.data() + 10 * k);
    const auto run = [&](int talkers) {
        G729DecoderInit();
        CPlayoutGroup group;
        PlayoutConfig config = PlayoutConfigFor(80);
        config.probation = false;
        group.Reset(config);
        std::vector<std::int16_t> heard;
        std::uint64_t now = 0, playEnd = 0;
        for (int k = 0; k < 30 || now < 900 * kMs; ++k, now += 160) {
            for (int t = 0; t < talkers && k < 30; ++t) {
                IncomingPacket in;
                in.ssrc = 10u + static_cast<std::uint32_t>(t);
                in.seq = static_cast<std::uint16_t>(k);
                in.timestamp = 160u * static_cast<std::uint32_t>(k);
                in.codec = CodecByPayloadType(18);
                in.payload = frames.data() + 20 * k;
                in.bytes = 20;
                group.Insert(in, now + 160);
            }
            for (std::uint64_t at = now; at < now + 160; at += kMs) {
                if (playEnd < at) playEnd = at;
                while (playEnd - at < kDeviceLowSamples && group.Wants()) {
                    std::int16_t piece[kMaxPullSamples];
                    const std::uint32_t n = group.Pull(piece, kMaxPullSamples, playEnd,
                                                       static_cast<std::uint32_t>(playEnd - at));
                    if (n == 0) break;
                    heard.insert(heard.end(), piece, piece + n);
                    playEnd += n;
                }
            }
        }
        return heard;
    };
    const auto one = run(1), two = run(2);
    ASSERT_EQ(one.size(), two.size());
    std::size_t differ = 0;
    for (std::size_t i = 0; i < one.size(); ++i)
        if (two[i] != static_cast<std::int16_t>(2 * one[i])) ++differ;
    EXPECT_EQ(0u, differ);
}

// --- PlayoutDelay 0, N and -1 ------------------------------------------------------------------

struct ModeCase {
    const char* name;
    std::int32_t delay;
    bool concealed;  // a lost packet is made up
    bool duplicatesPlayed;
    std::int32_t delayMs;  // the delay reached on a clean path, roughly
};
class ModeTest : public ::testing::TestWithParam<ModeCase> {};

TEST_P(ModeTest, EachModeKeepsItsDelayAndItsRules) {
    const ModeCase& c = GetParam();
    CSimulation sim(c.delay);
    const auto speech = Voice(60 * 160);
    sim.SendAll(speech, 20, [](int) { return 2; });
    sim.queue.erase(sim.queue.begin() + 30);  // one lost
    sim.Send(sim.Packet(speech, 20, 40), 4);  // one duplicated
    sim.Run(1000);                            // while the talker talks
    const PlayoutStats& s = sim.group.stats();
    if (c.delay != 0) {
        EXPECT_NEAR(c.delayMs, s.currentDelaySamples / static_cast<std::int32_t>(kMs), 6);
        EXPECT_NEAR(c.delayMs, static_cast<std::int32_t>(s.targetSamples / kMs), 6);
    }
    const std::uint64_t concealedWhileTalking = s.concealedSamples;
    sim.Run(1600);
    EXPECT_EQ(c.concealed, concealedWhileTalking > 0) << concealedWhileTalking;
    EXPECT_EQ(c.duplicatesPlayed ? 60u : 59u, s.packetsPlayed);
}

INSTANTIATE_TEST_SUITE_P(Cases, ModeTest,
                         ::testing::Values(ModeCase{"Adaptive", -1, true, false, 20 + kFloorMs + 2},
                                           ModeCase{"OnArrival", 0, false, true, 0},
                                           ModeCase{"Fixed120", 120, true, false, 120},
                                           ModeCase{"FixedBelowThePacketTime", 5, true, false,
                                                    20 + kFloorMs}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(PlayoutBufferTest, ABufferFullAtItsMaximumDiscardsTheOldestAndCountsIt) {
    CSimulation sim(60);
    const auto speech = Voice(100 * 160);
    // Two seconds of packets at once, before anything could play.
    for (int k = 0; k < 100; ++k) {
        SentPacket p = sim.Packet(speech, 20, k);
        p.at = 8;
        sim.queue.push_back(p);
    }
    sim.Run(3000);
    const PlayoutStats& s = sim.group.stats();
    EXPECT_GT(s.discarded, 30u);
    EXPECT_EQ(100u, s.discarded + s.packetsPlayed);
}

// --- the real-time rule -----------------------------------------------------------------------

TEST(PlayoutBufferTest, InsertAndPullAllocateNothingAndTakeNoLock) {
    CSimulation sim;
    const auto speech = Voice(200 * 160);
    std::srand(11);
    sim.SendAll(speech, 20, [](int k) { return k % 17 == 0 ? 90 : 2 + std::rand() % 30; });
    sim.Send(sim.Packet(speech, 20, 50), 10);
    sim.events.reserve(100000);
    sim.results.reserve(1000);
    sim.heard.reserve(200 * 160 * 2);
    // The trace ring of a host that asked for the timeline is part of the path.
    sim.group.SetTrace(&AppendPlayoutTrace, nullptr);
    EnablePlayoutTrace(true);
    std::vector<SentPacket> pending = sim.queue;
    sim.queue.clear();
    sim.queue.reserve(pending.size());
    g_allocations = 0;
    g_locks = 0;
    // The simulation's own bookkeeping does not allocate once reserved; packets are moved in.
    for (auto& p : pending) sim.queue.push_back(std::move(p));
    g_watch = true;
    sim.Run(5000);
    g_watch = false;
    EnablePlayoutTrace(false);
    PlayoutEvent drain[256];
    while (ReadPlayoutTrace(drain, 256) > 0) {
    }
    EXPECT_EQ(0, g_allocations.load());
    EXPECT_EQ(0, g_locks.load());
    EXPECT_GT(sim.group.stats().packetsPlayed, 150u);
}

}  // namespace
}  // namespace qv

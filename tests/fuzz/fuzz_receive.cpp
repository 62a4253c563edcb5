// The whole receive step on the fakes, for every codec: the first byte picks the receiver's
// codec, whether a peer is set (or 0.0.0.0, which hears everyone) and whether the datagram
// comes from the peer or a stranger; the rest is the datagram. Once the tick (and the ticks that
// play what it held) has run, the step must have done exactly what the header rules call for: count
// one rejection of the right kind, or count the packet received and play all of its audio,
// decoded by its payload type, over buffers of at most 120 ms.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "codecs/g711.h"
#include "codecs/g729.h"
#include "control/quorvel_ctrl.h"
#include "fuzz_oracle.h"
#include "link/link_state.h"
#include "link/rtp.h"
#include "support/fake_platform.h"

namespace qv::fuzz {
namespace {

constexpr std::uint32_t kPeer = 0x7F000001;  // 127.0.0.1
constexpr std::uint16_t kPeerPort = 5006;
constexpr std::uint32_t kStranger = 0x0A090807;  // 10.9.8.7
constexpr std::uint16_t kStrangerPort = 4000;
constexpr std::uint32_t kBufferSamples = 960;  // one playout buffer: 120 ms

struct Counts {
    std::uint64_t received, played, header, payloadType, empty, codec, sender, noBuffer, oversize;
    static Counts Now() {
        const LinkCounters& c = Link().counters;
        return {c.packetsReceived.load(),     c.packetsPlayed.load(),   c.rejectedHeader.load(),
                c.rejectedPayloadType.load(), c.rejectedEmpty.load(),   c.rejectedCodec.load(),
                c.rejectedSender.load(),      c.droppedNoBuffer.load(), c.droppedOversize.load()};
    }
    bool operator==(const Counts&) const = default;
};

// The samples that a payload of `n` bytes of payload type `pt` plays at a receiver with
// `codec`; -1 when the build cannot decode it.
long ExpectedSamples(SHORT codec, int pt, std::uint32_t n) {
    if (codec == 4 || codec == 5) return 0;  // a receiver without a codec plays nothing
    switch (pt) {
        case 0:
        case 8:
            return n;
        case 2:
            return 2 * static_cast<long>(n);
        case 18:
            return G729Available() ? (n / 10) * 80 : -1;
        default:
            return 0;  // payload type 4: no audio
    }
}

class CHarness {
public:
    CHarness() {
        SilenceLog();
        m_control.CreateControlWindow(nullptr, RECT{0, 0, 200, 100});
        m_control.SetLocalAddress("127.0.0.1", 5004);
        m_control.SetRemoteAddress("127.0.0.1", kPeerPort);
        // Play on arrival: each input's audio is played whole, so it can be checked.
        m_control.SetPlayoutDelay(0);
    }

    void Run(SHORT codec, bool anyone, bool stranger, const std::uint8_t* d, std::size_t n) {
        if (m_codec == 0) Start();
        if (anyone != m_anyone) {
            m_control.SetRemoteAddress(anyone ? "0.0.0.0" : "127.0.0.1", anyone ? 0 : kPeerPort);
            m_anyone = anyone;
        }
        // A stranger's datagram on a socket connected to the peer never reaches the poll.
        const bool heard = anyone || !stranger;
        // One link for the whole run, as in a long call; the receiver's codec is switched in
        // its place, since a restart per input would cost most of the run.
        Link().codecType.store(static_cast<std::uint16_t>(codec));
        fake::Calls().Clear();
        const Counts before = Counts::Now();
        const HeaderVerdict v = n ? JudgeHeader(d, static_cast<int>(n)) : HeaderVerdict{};
        const int pt = n > 1 ? d[1] & 0x7F : 0;
        const long samples =
            n ? ExpectedSamples(codec, pt, static_cast<std::uint32_t>(v.length)) : 0;
        const bool plays = n && v.outcome == Outcome::Accepted && samples > 0;
        // Passes until this datagram's audio has played (10 ms apart), plus two; an input that
        // plays nothing needs none, so rejected inputs cost one tick.
        const int wait = plays ? 2 + static_cast<int>((samples + 79) / 80) : 0;
        const LinkCounters& c = Link().counters;
        const std::uint64_t lostBefore = c.packetsLost.load(),
                            lateBefore = c.packetsReordered.load();
        m_sockets.Inject(m_socket, d, n, stranger ? kStranger : kPeer,
                         stranger ? kStrangerPort : kPeerPort);
        int ticked = 1;
        if (!Pass()) std::abort();
        // The device plays at once here; audio held for want of a buffer goes out next tick,
        // and the next datagram comes once the time of this one's audio has passed, as from a
        // sender in real time (sooner, its audio would be queued behind and in part dropped).
        for (int ticks = 0;; ++ticks) {
            while (m_wave.CompletePlayout()) {
            }
            if (!Link().playout.Wants() && ticks >= wait) break;
            if (!Pass()) std::abort();
            ++ticked;
        }
        Counts want = before;
        const auto played = m_wave.Played();
        m_wave.ClearPlayed();
        if (m_sockets.Pending(m_socket) != 0) std::abort();  // one datagram, one tick

        if (!heard) {
            if (!played.empty()) std::abort();
        } else if (n == 0) {
            ++want.empty;
        } else {
            if (v.outcome == Outcome::BadHeader) ++want.header;
            if (v.outcome == Outcome::BadPayloadType) ++want.payloadType;
            if (v.outcome == Outcome::Accepted && samples < 0) ++want.codec;
            if (v.outcome == Outcome::Accepted && samples >= 0) {
                ++want.received;
                // A late packet is counted and dropped: it would play after its successor.
                const bool late = c.packetsReordered.load() != lateBefore;
                if (samples > 0 && !late) {
                    ++want.played;
                    std::vector<std::int16_t> all;
                    for (const auto& b : played) {
                        if (b.bytes.size() > 2 * kBufferSamples) std::abort();
                        const auto s = b.Samples();
                        all.insert(all.end(), s.begin(), s.end());
                    }
                    if (all.size() != static_cast<std::size_t>(samples)) std::abort();
                    CheckG711(pt, d + v.offset, all);
                }
            }
        }
        if (!(Counts::Now() == want)) std::abort();
        if (want.played == before.played && !played.empty()) std::abort();
        // Loss only as much as the time since the last packet could have carried (10 ms a
        // packet at least, a tick here, and a few for bursts); a late packet is one.
        const bool counted = want.received != before.received;
        const std::uint64_t lost = c.packetsLost.load() - lostBefore;
        const std::uint64_t late = c.packetsReordered.load() - lateBefore;
        if (!counted && (lost != 0 || late != 0)) std::abort();
        if (counted && (late > 1 || (late == 0 && lost > m_ticksSincePacket + 1 + 4))) std::abort();
        m_ticksSincePacket = counted ? static_cast<std::uint64_t>(ticked - 1)
                                     : m_ticksSincePacket + static_cast<std::uint64_t>(ticked);
    }

private:
    // Started with G.729 where it is built, so that its decoder is ready for those inputs.
    void Start() {
        const SHORT codec = G729Available() ? 6 : 1;
        m_control.SetCodecType(codec);
        m_control.SetPackTime(120);
        if (m_control.StartAudio() != TRUE) std::abort();
        m_socket = Link().udpSocket.load();
        m_codec = codec;
    }

    // G.711 decodes byte by byte: the played samples show whether the right bytes were read.
    static void CheckG711(int pt, const std::uint8_t* payload,
                          const std::vector<std::int16_t>& samples) {
        if (pt != 0 && pt != 8) return;
        std::vector<std::int16_t> expected(samples.size());
        const auto count = static_cast<std::uint32_t>(samples.size());
        if (pt == 0)
            MuLawDecodeBlock(payload, count, expected.data());
        else
            ALawDecodeBlock(payload, count, expected.data());
        if (expected != samples) std::abort();
    }

    test::CFakePlatform m_fakes;
    fake::CFakeSockets& m_sockets = m_fakes.sockets;
    fake::CFakeTimer& m_timer = m_fakes.timer;
    // One pass of the receive side, 10 ms after the last.
    bool Pass() {
        m_timer.Advance(10);
        return m_fakes.socketWait.Fire() == 1;
    }
    fake::CFakeWave& m_wave = m_fakes.wave;
    CQuorvelCtrl m_control;
    SOCKET m_socket = INVALID_SOCKET;
    SHORT m_codec = 0;
    bool m_anyone = false;
    std::uint64_t m_ticksSincePacket = 0;
};

}  // namespace
}  // namespace qv::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static qv::fuzz::CHarness* harness = new qv::fuzz::CHarness();  // lives for the process
    if (size < 1 || size - 1 > static_cast<std::size_t>(qv::kReceiveAreaBytes)) return 0;
    static const qv::SHORT kCodecs[] = {1, 2, 3, 4, 6};
    qv::SHORT codec = kCodecs[data[0] % 5];
    if (codec == 6 && !qv::G729Available()) codec = 1;
    const unsigned mode = data[0] / 5u;
    harness->Run(codec, (mode & 1) != 0, (mode & 2) != 0, data + 1, size - 1);
    return 0;
}

// The receive-and-playout path on a running control, one stepped timer tick at a time: the
// codecs by the receiver's own codec type, the remote meter, the choice of playout buffer,
// failed writes, datagrams before playout is open, the oversize and empty payloads, the
// rejected datagrams, and the playout device's buffers at start and stop.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <string>

#include "codecs/adpcm.h"
#include "codecs/g711.h"
#include "codecs/g729.h"
#include "control/quorvel_ctrl.h"
#include "link/capture.h"
#include "link/link_state.h"
#include "link/playout.h"
#include "support/fake_platform.h"
#include "support/test_support.h"
#include "volume/level_dlg.h"

namespace qv {
namespace {

constexpr std::uint32_t kPeer = 0x7F000001;  // 127.0.0.1
constexpr std::uint16_t kPeerPort = 5006;

std::vector<std::uint8_t> Datagram(std::uint8_t payloadType,
                                   const std::vector<std::uint8_t>& payload, int cc = 0) {
    const std::size_t header = 12 + 4 * static_cast<std::size_t>(cc);
    std::vector<std::uint8_t> d(header + payload.size(), 0);
    d[0] = static_cast<std::uint8_t>(0x80 | cc);
    d[1] = payloadType;
    d[3] = 1;
    if (!payload.empty()) std::memcpy(d.data() + header, payload.data(), payload.size());
    return d;
}

// A payload whose codes vary, so a decoded block is not a constant.
std::vector<std::uint8_t> Codes(std::size_t n) {
    std::vector<std::uint8_t> p(n);
    for (std::size_t i = 0; i < n; ++i) p[i] = static_cast<std::uint8_t>(i * 37 + 11);
    return p;
}

class ReceivePathTest : public ::testing::Test {
protected:
    void SetUp() override {
        control.CreateControlWindow(nullptr, RECT{0, 0, 200, 100});
        control.SetLocalAddress("127.0.0.1", 5004);
        control.SetRemoteAddress("127.0.0.1", kPeerPort);
        // The design's play-on-arrival: what these tests look at is the path around the
        // playout buffer (its own rules are tested in test_playout_buffer.cpp).
        control.SetPlayoutDelay(0);
    }
    void TearDown() override { control.EndAudio(); }

    void Start(SHORT codec, SHORT packTime = 60) {
        control.SetCodecType(codec);
        control.SetPackTime(packTime);
        ASSERT_EQ(TRUE, control.StartAudio());
        socket = Link().udpSocket.load();
        fake::Calls().Clear();
        log.Clear();
    }
    void Receive(const std::vector<std::uint8_t>& d, std::uint32_t from = kPeer) {
        fakes.sockets.Inject(socket, d, from, kPeerPort);
    }
    // One pass of the receive side 10 ms after the last.
    void Tick(int n = 1) {
        for (int i = 0; i < n; ++i) {
            fakes.timer.Advance(10);
            ASSERT_EQ(1, fakes.socketWait.Fire());
        }
    }
    // Passes 10 ms apart, the device playing each piece at once, until nothing is left to
    // play.
    void Play() {
        for (int i = 0; i < 100; ++i) {
            Tick();
            while (fakes.wave.CompletePlayout()) {
            }
            if (!Link().playout.Wants()) return;
        }
    }
    std::vector<std::string> Writes() const { return fake::Calls().Filtered({"waveOutWrite"}); }
    std::vector<int> WrittenBytes() const {
        std::vector<int> out;
        for (const auto& w : Writes()) out.push_back(std::stoi(w.substr(w.find(", ") + 2)));
        return out;
    }
    int RemoteMeter() { return control.m_levelDialog.m_remoteMeter.GetPos(); }

    test::CFakePlatform fakes;
    test::LogCapture log;
    CQuorvelCtrl control;
    SOCKET socket = INVALID_SOCKET;
};

TEST_F(ReceivePathTest, ATickWithNothingWaitingDoesNothing) {
    Start(2);
    Tick(3);
    EXPECT_EQ(std::vector<std::string>(3, "recvfrom(3, 1932)"), fake::Calls().Entries());
    EXPECT_TRUE(log.Lines().empty());
    EXPECT_EQ(0u, Link().counters.packetsReceived.load());
}

// --- decoding by the packet's payload type ------------------------------------------------

// The samples a payload of payload type `pt` decodes to, from fresh codec states.
std::vector<std::int16_t> Reference(std::uint8_t pt, const std::vector<std::uint8_t>& payload) {
    std::vector<std::int16_t> out;
    switch (pt) {
        case 0:
        case 8:
            out.resize(payload.size());
            if (pt == 0)
                MuLawDecodeBlock(payload.data(), static_cast<std::uint32_t>(out.size()),
                                 out.data());
            else
                ALawDecodeBlock(payload.data(), static_cast<std::uint32_t>(out.size()), out.data());
            break;
        case 2: {
            out.resize(2 * payload.size());
            AdpcmState s;
            AdpcmDecode(payload.data(), out.data(), static_cast<std::int32_t>(out.size()), &s);
            break;
        }
        case 18:
            G729DecoderInit();  // the link's decoder started fresh too
            out.resize(payload.size() / 10 * 80);
            for (std::size_t k = 0; k < out.size() / 80; ++k)
                G729DecodeFrame(payload.data() + 10 * k, out.data() + 80 * k, 0);
            break;
    }
    return out;
}

struct DecodeCase {
    const char* name;
    SHORT codec;               // the receiver's
    std::uint8_t payloadType;  // what the peer put in the header: it chooses the decoder
    std::size_t payloadBytes;
    std::size_t playedBytes;
    bool differs;  // payload type and codec type disagree: counted, logged once
};

class DecodeTest : public ReceivePathTest, public ::testing::WithParamInterface<DecodeCase> {};

TEST_P(DecodeTest, IsDecodedByItsPayloadType) {
    const DecodeCase& c = GetParam();
    if ((c.codec == 6 || c.payloadType == 18) && !G729Available())
        GTEST_SKIP() << "built without G.729";
    if (c.payloadType == 18) G729DecoderInit();  // only a start with codec type 6 resets it
    Start(c.codec);
    const auto payload = Codes(c.payloadBytes);
    Receive(Datagram(c.payloadType, payload));
    Tick();

    const auto expected = Reference(c.payloadType & 0x7F, payload);
    ASSERT_EQ(c.playedBytes / 2, expected.size());
    EXPECT_EQ(std::vector<std::string>{"waveOutWrite(#0, " + std::to_string(c.playedBytes) + ")"},
              Writes());
    ASSERT_TRUE(fakes.wave.CompletePlayout());
    const auto played = fakes.wave.Played();
    ASSERT_EQ(1u, played.size());
    EXPECT_EQ(expected, played[0].Samples());
    EXPECT_EQ(static_cast<int>(MeterPercent(
                  MeanAbsLevel(expected.data(), static_cast<std::uint32_t>(c.playedBytes)))),
              RemoteMeter());
    Receive(Datagram(c.payloadType, payload));
    Play();
    const LinkCounters& n = Link().counters;
    EXPECT_EQ(2u, n.packetsReceived.load());
    EXPECT_EQ(2u, n.packetsPlayed.load());
    EXPECT_EQ(c.differs ? 2u : 0u, n.payloadTypeMismatch.load());
    if (c.differs)
        EXPECT_EQ(1u, log.Lines().size()) << "a difference is logged once";
    else
        EXPECT_TRUE(log.Lines().empty()) << log.Lines()[0];
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DecodeTest,
    ::testing::Values(DecodeCase{"ALaw", 2, 8, 480, 960, false},
                      DecodeCase{"ALawDatagramAtMuLawReceiver", 1, 8, 480, 960, true},
                      DecodeCase{"MuLawDatagramAtALawReceiver", 2, 0, 480, 960, true},
                      DecodeCase{"AdpcmDatagramAtALawReceiver", 2, 2, 240, 960, true},
                      DecodeCase{"G729DatagramAtMuLawReceiver", 1, 18, 60, 960, true},
                      DecodeCase{"MuLaw120ms", 1, 0, 960, 1920, false},
                      DecodeCase{"Adpcm", 3, 2, 240, 960, false},
                      DecodeCase{"G729SixFrames", 6, 18, 60, 960, false},
                      DecodeCase{"G729TrailingBytesUnused", 6, 18, 65, 960, false},
                      DecodeCase{"WithMarkerBit", 2, 0x88, 160, 320, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ReceivePathTest, TheDifferenceLineNamesBothSides) {
    Start(2);
    Receive(Datagram(0, Codes(160)));
    Tick();
    EXPECT_EQ(
        std::vector<std::string>{
            "RTP payload type 0 differs from codec type 2's, decoded as G.711 mu-law!   "},
        log.Texts());
    // Once per run: the next run says it again.
    control.EndAudio();
    Start(2);
    Receive(Datagram(0, Codes(160)));
    Tick();
    EXPECT_EQ(1u, log.Lines().size());
}

TEST_F(ReceivePathTest, G729WithoutTheCodecInTheBuildIsNotSupported) {
    if (G729Available()) GTEST_SKIP() << "for builds without G.729; this one has it";
    Start(6);
    Receive(Datagram(18, Codes(60)));
    Receive(Datagram(8, Codes(160)));  // what the build can decode still plays
    Tick();
    EXPECT_EQ(1u, Link().counters.rejectedCodec.load());
    EXPECT_EQ((std::vector<std::string>{
                  "Codec currently is not support!!!  ",
                  "RTP payload type 8 differs from codec type 6's, decoded as G.711 A-law!   "}),
              log.Texts());
    EXPECT_EQ(std::vector<std::string>{"waveOutWrite(#0, 320)"}, Writes());
}

// The receiving ADPCM state runs on from payload to payload, through a rejected datagram,
// and only a new start sets it back to zero.
TEST_F(ReceivePathTest, TheAdpcmStateRunsOnAcrossPayloadsUntilTheNextStart) {
    const auto first = Codes(240);
    const auto second = Codes(120);
    std::vector<std::int16_t> expected1(480), expected2(240), fresh2(240);
    AdpcmState carried;
    AdpcmDecode(first.data(), expected1.data(), 480, &carried);
    AdpcmDecode(second.data(), expected2.data(), 240, &carried);
    AdpcmState zero;
    AdpcmDecode(second.data(), fresh2.data(), 240, &zero);
    ASSERT_NE(expected2, fresh2);

    Start(3);
    Receive(Datagram(2, first));
    Tick();
    Receive(std::vector<std::uint8_t>{0x40, 4, 0, 1});  // a broken header between them
    Tick();
    Receive(Datagram(2, second));
    Play();
    auto played = fakes.wave.Played();
    ASSERT_EQ(2u, played.size());
    EXPECT_EQ(expected1, played[0].Samples());
    EXPECT_EQ(expected2, played[1].Samples());

    control.EndAudio();
    fakes.wave.ClearPlayed();
    Start(3);
    Receive(Datagram(2, second));
    Play();
    played = fakes.wave.Played();
    ASSERT_EQ(1u, played.size());
    EXPECT_EQ(fresh2, played[0].Samples());
}

// Each start gives the G.729 decoder a fresh state: the same frames decode the same way.
TEST_F(ReceivePathTest, EachStartDecodesG729FromAFreshState) {
    if (!G729Available()) GTEST_SKIP() << "built without G.729";
    const auto frames = Codes(60);
    std::vector<std::int16_t> runs[2];
    for (auto& run : runs) {
        Start(6);
        Receive(Datagram(18, frames));
        Tick();
        ASSERT_TRUE(fakes.wave.CompletePlayout());
        run = fakes.wave.Played().back().Samples();
        control.EndAudio();
        fakes.wave.ClearPlayed();
    }
    ASSERT_EQ(480u, runs[0].size());
    EXPECT_EQ(runs[0], runs[1]);
}

TEST_F(ReceivePathTest, TheRemoteMeterFollowsEachDatagram) {
    Start(2);
    // 0xD5 decodes to A-law's smallest positive step; 0x2A and 0xAA are near full scale.
    for (std::uint8_t code : {std::uint8_t{0x2A}, std::uint8_t{0xD5}, std::uint8_t{0xAA}}) {
        Receive(Datagram(8, std::vector<std::uint8_t>(480, code)));
        Play();
        const std::int16_t s = ALawDecodeSample(code);
        EXPECT_EQ(static_cast<int>(MeterPercent(static_cast<std::uint32_t>(s < 0 ? -s : s))),
                  RemoteMeter())
            << int(code);
    }
    EXPECT_EQ(0, control.m_levelDialog.m_localMeter.GetPos());
}

// --- the playout buffers --------------------------------------------------------------------

// How much goes to the device and when the receive side wakes again follow what the device
// says it holds (its position) where it can tell, else the receive clock. Played on arrival:
// packets of 60 ms at 0, 100 and 110 ms, while the device, by its position, plays nothing.
TEST_F(ReceivePathTest, TheDeviceIsFedByItsPositionWhereItTellsIt) {
    struct Case {
        bool position;
        std::size_t writtenAt110;  // pieces written once the third packet is in
        INT waitAt110;             // the wait the pass asks for then
    };
    const Case cases[] = {
        // The device still holds both pieces: the third waits until 10 ms are left of them.
        {true, 2, 110},
        // By the clock, the first piece has played and 50 ms of the second are left.
        {false, 3, WAIT_FOREVER},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.position);
        Start(2);
        if (c.position) fakes.wave.SetPlayoutPosition(0);
        std::uint16_t seq = 1;
        const auto packet = [&] {
            std::vector<std::uint8_t> d = Datagram(8, Codes(480));
            d[2] = static_cast<std::uint8_t>(seq >> 8);
            d[3] = static_cast<std::uint8_t>(seq);
            const std::uint32_t ts = (seq - 1u) * 480u;
            for (int i = 0; i < 4; ++i) d[4 + i] = static_cast<std::uint8_t>(ts >> (24 - 8 * i));
            ++seq;
            Receive(d);
        };
        packet();
        Tick();
        ASSERT_EQ(1u, Writes().size());
        Tick(9);
        packet();
        Tick();
        ASSERT_EQ(2u, Writes().size());  // at once: the device holds no more than a packet
        packet();
        Tick();
        EXPECT_EQ(c.writtenAt110, Writes().size());
        EXPECT_EQ(c.waitAt110, fakes.socketWait.LastTimeout());
        if (c.position) {
            // 30 ms left: nothing is due yet, whatever the clock says.
            fakes.wave.SetPlayoutPosition(720);
            Tick(3);
            EXPECT_EQ(2u, Writes().size());
            EXPECT_EQ(20, fakes.socketWait.LastTimeout());
            // Under the low mark: the third goes.
            fakes.wave.SetPlayoutPosition(900);
            Tick();
            EXPECT_EQ(3u, Writes().size());
        }
        while (fakes.wave.CompletePlayout()) {
        }
        control.EndAudio();
    }
}

TEST_F(ReceivePathTest, AFailedWriteCostsOneBufferForTheRun) {
    Start(2);
    fakes.wave.Failures().Fail("waveOutWrite", static_cast<int>(MMSYSERR_NOMEM), 1);
    Receive(Datagram(8, Codes(160)));
    Receive(Datagram(8, Codes(160)));
    Play();
    ASSERT_EQ((std::vector<std::string>{"Error when output audio to speaker!  "}), log.Texts());
    EXPECT_EQ(1u, Link().playoutBuffers[0].InUse().load());
    // The failed piece is gone with its buffer; the next one plays in the next buffer.
    const auto writes = Writes();
    ASSERT_EQ(2u, writes.size());
    EXPECT_EQ("waveOutWrite(#0, 320)", writes[0]);
    EXPECT_EQ(0, std::count(writes.begin() + 1, writes.end(), "waveOutWrite(#0, 320)"))
        << "the failed buffer is not used again";

    // The next run has all five again.
    control.EndAudio();
    Start(2);
    Receive(Datagram(8, Codes(480)));
    Tick();
    EXPECT_EQ(std::vector<std::string>{"waveOutWrite(#0, 960)"}, Writes());
}

// The remote meter shows what is heard, so nothing moves it before playout is open.
TEST_F(ReceivePathTest, DatagramsBeforePlayoutIsOpenAreNotPlayed) {
    Start(2);
    ClosePlayout();
    ASSERT_EQ(0, Link().playoutReady.load());
    fake::Calls().Clear();
    log.Clear();
    Receive(Datagram(8, std::vector<std::uint8_t>(480, 0xAA)));
    Tick();
    EXPECT_EQ(0, RemoteMeter());
    EXPECT_TRUE(Writes().empty());
    EXPECT_EQ(1u, Link().counters.packetsReceived.load());
    EXPECT_EQ(0u, Link().counters.packetsPlayed.load());
    EXPECT_TRUE(log.Lines().empty());

    ASSERT_EQ(0, control.OpenPlayout());
    Receive(Datagram(8, Codes(480)));
    Tick();
    EXPECT_EQ(std::vector<std::string>{"waveOutWrite(#0, 960)"}, Writes());
}

// --- draining the socket ------------------------------------------------------------------

TEST_F(ReceivePathTest, APassReadsWhatWaitsUpToItsBoundAndAsksForTheNextAtOnce) {
    Start(2);
    // Junk from the peer's own endpoint around its speech: the flood does not hold it back.
    for (int i = 0; i < 600; ++i) Receive(Datagram(96, Codes(20)));
    Receive(Datagram(8, Codes(480)));
    for (int i = 0; i < 500; ++i) Receive({0x40, 8, 0, 1});
    Tick();
    EXPECT_EQ(1101u - 256u, fakes.sockets.Pending(socket)) << "one pass reads at most 256";
    EXPECT_EQ(0, fakes.socketWait.LastTimeout()) << "the rest is read without waiting";
    for (int i = 0; i < 4; ++i) Tick();
    EXPECT_EQ(0u, fakes.sockets.Pending(socket));
    EXPECT_EQ(std::vector<std::string>{"waveOutWrite(#0, 960)"}, Writes());
    EXPECT_NE(0, fakes.socketWait.LastTimeout());
    const LinkCounters& n = Link().counters;
    EXPECT_EQ(600u, n.rejectedPayloadType.load());
    EXPECT_EQ(500u, n.rejectedHeader.load());
    EXPECT_EQ(1u, n.packetsPlayed.load());
}

// An unreachable peer reported by the network (an ICMP refusal, or a reset) is taken off the
// queue and the same pass reads on: the datagram behind it is played without another wake.
TEST_F(ReceivePathTest, ANetworkReportInTheQueueDoesNotEndThePass) {
    for (const int error : {WSAECONNREFUSED, WSAECONNRESET}) {
        SCOPED_TRACE(error);
        Start(2);
        fakes.sockets.Failures().Fail("recvfrom", error, 1);
        Receive(Datagram(8, Codes(480)));
        Tick();
        EXPECT_EQ(0u, fakes.sockets.Pending(socket));
        EXPECT_EQ(1u, Link().counters.packetsReceived.load());
        EXPECT_EQ(std::vector<std::string>{"waveOutWrite(#0, 960)"}, Writes());
        while (fakes.wave.CompletePlayout()) {
        }
        control.EndAudio();
    }
}

TEST_F(ReceivePathTest, ADatagramLongerThanTheAreaIsCountedSilentlyAndTheReadGoesOn) {
    Start(1);
    Receive(Datagram(0, Codes(1921)));
    Receive(Datagram(0, Codes(160)));
    Tick();
    EXPECT_EQ(std::vector<std::string>{"waveOutWrite(#0, 320)"}, Writes());
    EXPECT_TRUE(log.Lines().empty());
    EXPECT_EQ(1u, Link().counters.droppedOversize.load());
    EXPECT_EQ(1u, Link().counters.packetsReceived.load());
}

// Once a kind of rejection has been logged, its next line waits a second and gives the count.
TEST_F(ReceivePathTest, RejectionLinesAreLimitedToOneASecond) {
    Start(2);
    for (int i = 0; i < 300; ++i) Receive({0x40, 8, 0, 1});
    Tick();
    EXPECT_EQ(std::vector<std::string>{"RTP Header is not valid!!!  "}, log.Texts());
    for (int t = 0; t < 99; ++t) {  // up to 990 ms after the first line
        Receive({0x40, 8, 0, 1});
        Receive(Datagram(96, Codes(4)));
        Tick();
    }
    EXPECT_EQ((std::vector<std::string>{"RTP Header is not valid!!!  ",
                                        "RTP Header payload type is not valid!!!  "}),
              log.Texts());
    Receive({0x40, 8, 0, 1});
    Tick();  // 1 s after the first line
    ASSERT_EQ(3u, log.Lines().size());
    EXPECT_EQ(0u, log.Lines()[2].find("RTP Header is not valid!!! (399 since the last line)  "))
        << log.Lines()[2];
    EXPECT_EQ(400u, Link().counters.rejectedHeader.load());
}

TEST_F(ReceivePathTest, ReceivingDoesNotDependOnTransmitting) {
    Start(2);
    control.StopAudioTrans();
    Receive(Datagram(8, Codes(480)));
    Tick();
    EXPECT_EQ(1u, Writes().size());
}

// --- long payloads ---------------------------------------------------------------------

struct LongCase {
    const char* name;
    std::uint8_t payloadType;
    std::size_t payloadBytes;
};

class LongPayloadTest : public ReceivePathTest, public ::testing::WithParamInterface<LongCase> {};

// A payload beyond one buffer plays whole, over as many buffers as it needs, and the codec's
// state runs on as the sender's did: the following packet decodes as it would after the
// whole first one.
TEST_P(LongPayloadTest, PlaysWholeOverBuffersWithTheStateKept) {
    const LongCase& c = GetParam();
    if (c.payloadType == 18 && !G729Available()) GTEST_SKIP() << "built without G.729";
    Start(c.payloadType == 0 ? 1 : c.payloadType == 8 ? 2 : c.payloadType == 2 ? 3 : 6);
    const auto payload = Codes(c.payloadBytes);
    const auto next = Codes(40);
    // The device here plays a buffer whenever asked, faster than real time; the next packet
    // comes once the time of all of the first has passed, as from a sender in real time.
    const auto playAll = [&] {
        for (int i = 0; i < 200; ++i) {
            Tick();
            while (fakes.wave.CompletePlayout()) {
            }
        }
    };
    Receive(Datagram(c.payloadType, payload));
    playAll();
    Receive(Datagram(c.payloadType, next));
    playAll();
    std::vector<std::uint8_t> both = payload;
    both.insert(both.end(), next.begin(), next.end());
    const auto expected = Reference(c.payloadType, both);  // after the link: one G.729 decoder
    std::vector<std::int16_t> played;
    for (const auto& b : fakes.wave.Played()) {
        EXPECT_LE(b.bytes.size(), 1920u);
        const auto samples = b.Samples();
        played.insert(played.end(), samples.begin(), samples.end());
    }
    EXPECT_EQ(expected.size(), played.size());
    EXPECT_EQ(expected, played);
    EXPECT_EQ(2u, Link().counters.packetsPlayed.load());
    EXPECT_EQ(0u, Link().counters.droppedSurplusMs.load());
    EXPECT_TRUE(log.Lines().empty()) << log.Lines()[0];
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LongPayloadTest,
    ::testing::Values(LongCase{"MuLaw1920", 0, 1920}, LongCase{"ALaw961", 8, 961},
                      LongCase{"Adpcm481", 2, 481}, LongCase{"Adpcm1920", 2, 1920},
                      LongCase{"G729Thirteen", 18, 130}, LongCase{"G729Largest", 18, 1920}),
    [](const auto& info) { return std::string(info.param.name); });

struct EmptyCase {
    const char* name;
    SHORT codec;
    std::uint8_t payloadType;
    std::size_t payloadBytes;
};

class EmptyPayloadTest : public ReceivePathTest, public ::testing::WithParamInterface<EmptyCase> {};

// Dropped once validated: nothing is heard, so the meter stays where it was.
TEST_P(EmptyPayloadTest, QueuesNothing) {
    const EmptyCase& c = GetParam();
    if (c.codec == 6 && !G729Available()) GTEST_SKIP() << "built without G.729";
    Start(c.codec);
    control.m_levelDialog.m_remoteMeter.SetPos(40);
    Receive(Datagram(c.payloadType, Codes(c.payloadBytes)));
    Tick();
    EXPECT_EQ(40, RemoteMeter());
    EXPECT_TRUE(Writes().empty());
    EXPECT_TRUE(log.Lines().empty()) << log.Lines()[0];
    EXPECT_EQ(1u, Link().counters.packetsReceived.load());
    EXPECT_EQ(0u, Link().counters.packetsPlayed.load());
    for (int i = 0; i < 5; ++i) EXPECT_EQ(0u, Link().playoutBuffers[i].InUse().load());
}

INSTANTIATE_TEST_SUITE_P(Cases, EmptyPayloadTest,
                         ::testing::Values(EmptyCase{"NoCodec4", 4, 4, 0},
                                           EmptyCase{"NoCodec5WithBytes", 5, 4, 480},
                                           EmptyCase{"ALawEmpty", 2, 8, 0},
                                           EmptyCase{"AdpcmEmpty", 3, 2, 0},
                                           EmptyCase{"G729UnderOneFrame", 6, 18, 9}),
                         [](const auto& info) { return std::string(info.param.name); });

// --- rejected datagrams ---------------------------------------------------------------------

// The socket is connected to the peer, so strangers never reach the poll; a new peer moves
// the association while the link runs.
TEST_F(ReceivePathTest, OnlyThePeersDatagramsReachThePoll) {
    Start(2);
    EXPECT_TRUE(fakes.sockets.Info(socket).connected);
    Receive(Datagram(8, Codes(160)), 0x0A000001);
    fakes.sockets.Inject(socket, Datagram(8, Codes(160)), kPeer, kPeerPort + 2);
    Receive(Datagram(8, Codes(160)));
    Play();
    EXPECT_EQ(std::vector<int>{320}, WrittenBytes());
    EXPECT_EQ(0u, Link().counters.rejectedSender.load());

    control.SetRemoteAddress("127.0.0.1", kPeerPort + 2);
    EXPECT_EQ(std::vector<std::string>{"connect(3, 127.0.0.1:5008)"},
              fake::Calls().Filtered({"connect"}));
    Receive(Datagram(8, Codes(160)));
    fakes.sockets.Inject(socket, Datagram(8, Codes(240)), kPeer, kPeerPort + 2);
    Play();
    EXPECT_EQ((std::vector<int>{320, 480}), WrittenBytes());
    EXPECT_TRUE(log.Lines().empty()) << log.Lines()[0];
}

// Where the socket could not be connected, the poll's own check refuses strangers.
TEST_F(ReceivePathTest, RejectedDatagramsAreLoggedCountedAndDropped) {
    fakes.sockets.Failures().Fail("connect", WSAEINVAL);
    Start(2);
    Receive(std::vector<std::uint8_t>{});
    Receive({0x40, 8, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0});  // version 1
    Receive(Datagram(96, Codes(10)));                  // payload type 96
    Receive(Datagram(8, Codes(480)), 0x0A000001);      // a stranger
    // Another port of the peer's host: refused too, its line held back within the second.
    fakes.sockets.Inject(socket, Datagram(8, Codes(480)), kPeer, kPeerPort + 2);
    Tick();
    ASSERT_EQ((std::vector<std::string>{
                  "recv Rtp data length equal 0!   ", "RTP Header is not valid!!!  ",
                  "RTP Header payload type is not valid!!!  ",
                  "Datagram from unexpected sender 10.0.0.1:5006 dropped!   "}),
              log.Texts());
    EXPECT_EQ(0u, log.Lines()[0].find("recv Rtp data length equal 0!   "));
    EXPECT_EQ(0u, log.Lines()[1].find("RTP Header is not valid!!!  "));
    const LinkCounters& n = Link().counters;
    EXPECT_EQ(1u, n.rejectedEmpty.load());
    EXPECT_EQ(1u, n.rejectedHeader.load());
    EXPECT_EQ(1u, n.rejectedPayloadType.load());
    EXPECT_EQ(2u, n.rejectedSender.load());
    EXPECT_EQ(0u, n.packetsReceived.load());
    EXPECT_TRUE(Writes().empty());
    EXPECT_EQ(0, RemoteMeter());
}

TEST_F(ReceivePathTest, TheSenderIsCheckedBeforeTheHeader) {
    fakes.sockets.Failures().Fail("connect", WSAEINVAL);
    Start(2);
    Receive({0x40, 8}, 0x0A000002);
    Tick();
    EXPECT_EQ(std::vector<std::string>{"Datagram from unexpected sender 10.0.0.2:5006 dropped!   "},
              log.Texts());
}

TEST_F(ReceivePathTest, AReceiverCodecOutsideTheTableDropsEveryDatagram) {
    Start(7);
    Receive(Datagram(8, Codes(480)));
    Tick();
    EXPECT_EQ(std::vector<std::string>{"Codec currently is not support!!!  "}, log.Texts());
    EXPECT_EQ(0u, log.Lines()[0].find("Codec currently is not support!!!  "));
    EXPECT_EQ(1u, Link().counters.rejectedCodec.load());
    EXPECT_TRUE(Writes().empty());
}

// --- the meter's control lookup -------------------------------------------------------------

TEST_F(ReceivePathTest, AGoneControlPlaysNothing) {
    Start(2);
    SetPropA(control.GetSafeHwnd(), "@", nullptr);
    Receive(Datagram(8, Codes(480)));
    Tick();
    EXPECT_TRUE(Writes().empty());
    EXPECT_EQ(0, RemoteMeter());
    EXPECT_TRUE(log.Lines().empty());
}

TEST_F(ReceivePathTest, AClosedDialogIsLoggedAndTheAudioStillPlayed) {
    Start(2);
    control.m_levelDialog.DestroyWindow();
    Receive(Datagram(8, Codes(480)));
    Tick();
    EXPECT_EQ(std::vector<std::string>{"Can't display because dialog closed!   "}, log.Texts());
    EXPECT_EQ(1u, Writes().size());
}

// --- the playout device ---------------------------------------------------------------------

TEST_F(ReceivePathTest, PlayoutOpensPreparedAndIdleAndStopsWithEveryBufferBack) {
    control.SetCodecType(2);
    control.SetPackTime(60);
    fake::Calls().Clear();
    ASSERT_EQ(TRUE, control.StartAudio());
    socket = Link().udpSocket.load();
    EXPECT_EQ(
        (std::vector<std::string>{"waveOutOpen(WAVE_MAPPER, 8000Hz 1ch 16bit, function)",
                                  "waveOutPrepareHeader(#0, 960)", "waveOutPrepareHeader(#1, 960)",
                                  "waveOutPrepareHeader(#2, 960)", "waveOutPrepareHeader(#3, 960)",
                                  "waveOutPrepareHeader(#4, 960)"}),
        fake::Calls().Filtered({"waveOut"}));
    EXPECT_EQ(0u, fakes.wave.QueuedPlayoutCount());
    EXPECT_EQ(1, Link().playoutReady.load());
    const WAVEFORMATEX f = fakes.wave.LastPlayoutFormat();
    EXPECT_EQ(8000u, f.nSamplesPerSec);
    EXPECT_EQ(16, f.wBitsPerSample);
    EXPECT_EQ(1, f.nChannels);

    for (int i = 0; i < 2; ++i) Receive(Datagram(8, Codes(480)));
    Tick(2);
    fake::Calls().Clear();
    log.Clear();
    control.EndAudio();
    EXPECT_EQ((std::vector<std::string>{"waveOutReset()", "waveOutUnprepareHeader(#0)",
                                        "waveOutUnprepareHeader(#1)", "waveOutUnprepareHeader(#2)",
                                        "waveOutUnprepareHeader(#3)", "waveOutUnprepareHeader(#4)",
                                        "waveOutClose()"}),
              fake::Calls().Filtered({"waveOut"}));
    for (int i = 0; i < 5; ++i) EXPECT_EQ(0u, Link().playoutBuffers[i].InUse().load()) << i;
    EXPECT_EQ(nullptr, Link().waveOutHandle.load());
    EXPECT_EQ(0, Link().playoutReady.load());
    EXPECT_TRUE(log.Contains("Audio out device closed!   "));
    // Nothing was played by the stop itself.
    EXPECT_TRUE(fakes.wave.Played().empty());
}

TEST_F(ReceivePathTest, APrepareFailureResetsAndClosesTheDevice) {
    fakes.wave.Failures().Fail("waveOutPrepareHeader", static_cast<int>(MMSYSERR_NOMEM), 2);
    EXPECT_EQ(FALSE, control.StartAudio());
    EXPECT_TRUE(log.Contains("Error to prepare header for audio out device!   "));
    const auto calls = fake::Calls().Filtered({"waveOut"});
    ASSERT_LE(3u, calls.size());
    EXPECT_EQ((std::vector<std::string>{"waveOutPrepareHeader(#1, 960)", "waveOutReset()",
                                        "waveOutClose()"}),
              std::vector<std::string>(calls.end() - 3, calls.end()));
    EXPECT_EQ(nullptr, Link().waveOutHandle.load());
    EXPECT_FALSE(fakes.wave.PlayoutOpen());
}

// The prepared length is PackTime's bytes, held to 1 to 120 ms (16 to 1920 bytes).
TEST_F(ReceivePathTest, ThePreparedLengthFollowsPackTimeWithinABuffer) {
    const std::pair<SHORT, int> cases[] = {{60, 960},   {120, 1920}, {1, 16},        {0, 16},
                                           {121, 1920}, {-1, 1920},  {-32768, 1920}, {20, 320}};
    for (const auto& [packTime, bytes] : cases) {
        fake::Calls().Clear();
        control.SetPackTime(packTime);
        ASSERT_EQ(TRUE, control.StartAudio());
        const auto prepares = fake::Calls().Filtered({"waveOutPrepareHeader"});
        ASSERT_EQ(5u, prepares.size());
        EXPECT_EQ("waveOutPrepareHeader(#4, " + std::to_string(bytes) + ")", prepares[4])
            << packTime;
        control.EndAudio();
    }
}

TEST_F(ReceivePathTest, DeviceMessagesAreLoggedAndDoneFreesTheBuffer) {
    log.Clear();
    PlayoutCallback(nullptr, WOM_OPEN, 0, 0, 0);
    PlayoutCallback(nullptr, WOM_CLOSE, 0, 0, 0);
    PlayoutCallback(nullptr, WIM_DATA, 0, 0, 0);
    ASSERT_EQ(
        (std::vector<std::string>{"Audio out device opened!   ", "Audio out device closed!   ",
                                  "Invalid audio out message!  "}),
        log.Texts());
    EXPECT_EQ(0u, log.Lines()[2].find("Invalid audio out message!  "));
    EXPECT_EQ(std::string::npos, log.Lines()[2].find("message!   "));
    WAVEHDR header{};
    header.dwUser = 1;
    PlayoutCallback(nullptr, WOM_DONE, 0, reinterpret_cast<DWORD_PTR>(&header), 0);
    EXPECT_EQ(0u, header.dwUser);
}

}  // namespace
}  // namespace qv

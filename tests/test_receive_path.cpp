// The receive-and-playout path on a running control, one stepped timer tick at a time: the
// codecs by the receiver's own codec type, the remote meter, the choice of playout buffer,
// failed writes, datagrams before playout is open, the oversize and empty payloads, the
// rejected datagrams, and the playout device's buffers at start and stop.
#include <gtest/gtest.h>

#include <cstring>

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

std::int64_t FixedClock() { return 1087290307; }

constexpr std::uint32_t kPeer = 0x7F000001;  // 127.0.0.1
constexpr std::uint16_t kPeerPort = 5006;

std::vector<std::uint8_t> Datagram(std::uint8_t payloadType, const std::vector<std::uint8_t>& payload,
                                   int cc = 0) {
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
        SetLinkClock(&FixedClock);
        control.CreateControlWindow(nullptr, RECT{0, 0, 200, 100});
        control.SetLocalAddress("127.0.0.1", 5004);
        control.SetRemoteAddress("127.0.0.1", kPeerPort);
    }
    void TearDown() override {
        control.EndAudio();
        SetLinkClock(nullptr);
    }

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
    void Tick(int n = 1) { ASSERT_EQ(n, fakes.timer.Tick(n)); }
    std::vector<std::string> Writes() const { return fake::Calls().Filtered({"waveOutWrite"}); }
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

// --- decoding by the receiver's own codec ---------------------------------------------------

struct DecodeCase {
    const char* name;
    SHORT codec;
    std::uint8_t payloadType;  // what the peer put in the header: it does not choose the decoder
    std::size_t payloadBytes;
    std::size_t playedBytes;
};

class DecodeTest : public ReceivePathTest, public ::testing::WithParamInterface<DecodeCase> {};

TEST_P(DecodeTest, ThePayloadIsDecodedMeteredAndQueued) {
    const DecodeCase& c = GetParam();
    if (c.codec == 6 && !G729Available()) GTEST_SKIP() << "built without G.729";
    Start(c.codec);
    const auto payload = Codes(c.payloadBytes);
    Receive(Datagram(c.payloadType, payload));
    Tick();

    std::vector<std::int16_t> expected(c.playedBytes / 2);
    switch (c.codec) {
        case 1: MuLawDecodeBlock(payload.data(), static_cast<std::uint32_t>(expected.size()), expected.data()); break;
        case 2: ALawDecodeBlock(payload.data(), static_cast<std::uint32_t>(expected.size()), expected.data()); break;
        case 3: {
            AdpcmState s;
            AdpcmDecode(payload.data(), expected.data(), static_cast<std::int32_t>(expected.size()), &s);
            break;
        }
        case 6: {
            G729DecoderInit();  // the link's decoder started fresh too
            for (std::size_t k = 0; k < expected.size() / 80; ++k)
                G729DecodeFrame(payload.data() + 10 * k, expected.data() + 80 * k, 0);
            break;
        }
    }
    EXPECT_EQ(std::vector<std::string>{"waveOutWrite(#0, " + std::to_string(c.playedBytes) + ")"},
              Writes());
    ASSERT_TRUE(fakes.wave.CompletePlayout());
    const auto played = fakes.wave.Played();
    ASSERT_EQ(1u, played.size());
    EXPECT_EQ(expected, played[0].Samples());
    EXPECT_EQ(static_cast<int>(MeterPercent(MeanAbsLevel(expected.data(),
                                                         static_cast<std::uint32_t>(c.playedBytes)))),
              RemoteMeter());
    EXPECT_EQ(1u, Link().counters.packetsReceived.load());
    EXPECT_EQ(1u, Link().counters.packetsPlayed.load());
    EXPECT_TRUE(log.Lines().empty()) << log.Lines()[0];
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DecodeTest,
    ::testing::Values(DecodeCase{"ALaw", 2, 8, 480, 960},
                      DecodeCase{"ALawDatagramAtMuLawReceiver", 1, 8, 480, 960},
                      DecodeCase{"MuLaw120ms", 1, 0, 960, 1920},
                      DecodeCase{"Adpcm", 3, 2, 240, 960},
                      DecodeCase{"G729SixFrames", 6, 18, 60, 960},
                      DecodeCase{"G729TrailingBytesUnused", 6, 18, 65, 960},
                      DecodeCase{"WithMarkerBit", 2, 0x88, 160, 320}),
    [](const auto& info) { return std::string(info.param.name); });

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
    Receive(Datagram(4, first));
    Tick();
    Receive(std::vector<std::uint8_t>{0x40, 4, 0, 1});  // a broken header between them
    Tick();
    Receive(Datagram(4, second));
    Tick();
    EXPECT_EQ(carried.predicted, Link().adpcmDecoder.predicted);
    EXPECT_EQ(carried.stepIndex, Link().adpcmDecoder.stepIndex);
    while (fakes.wave.CompletePlayout()) {
    }
    auto played = fakes.wave.Played();
    ASSERT_EQ(2u, played.size());
    EXPECT_EQ(expected1, played[0].Samples());
    EXPECT_EQ(expected2, played[1].Samples());

    control.EndAudio();
    fakes.wave.ClearPlayed();
    Start(3);
    Receive(Datagram(4, second));
    Tick();
    ASSERT_TRUE(fakes.wave.CompletePlayout());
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
        Tick();
        const std::int16_t s = ALawDecodeSample(code);
        EXPECT_EQ(static_cast<int>(MeterPercent(static_cast<std::uint32_t>(s < 0 ? -s : s))),
                  RemoteMeter())
            << int(code);
        fakes.wave.CompletePlayout();
    }
    EXPECT_EQ(0, control.m_levelDialog.m_localMeter.GetPos());
}

// --- the playout buffers --------------------------------------------------------------------

TEST_F(ReceivePathTest, TheFirstFreeBufferIsTakenAndAFullSetDropsTheDatagram) {
    Start(2);
    for (int i = 0; i < 3; ++i) Receive(Datagram(8, Codes(480)));
    Tick(3);
    ASSERT_TRUE(fakes.wave.CompletePlayout());  // #0 is free again
    Receive(Datagram(8, Codes(480)));
    Tick();
    EXPECT_EQ((std::vector<std::string>{"waveOutWrite(#0, 960)", "waveOutWrite(#1, 960)",
                                        "waveOutWrite(#2, 960)", "waveOutWrite(#0, 960)"}),
              Writes());
    for (int i = 0; i < 3; ++i) Receive(Datagram(8, Codes(480)));
    Tick(3);
    ASSERT_EQ((std::vector<std::string>{"Have no buf to write audio out!  "}), log.Texts());
    EXPECT_EQ(0u, log.Lines()[0].find("Have no buf to write audio out!  "));
    EXPECT_EQ(1u, Link().counters.droppedNoBuffer.load());
    EXPECT_EQ(6u, Link().counters.packetsPlayed.load());
    EXPECT_EQ(7u, Link().counters.packetsReceived.load());
    // The dropped datagram still moved the meter.
    EXPECT_GT(RemoteMeter(), 0);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(1u, Link().playoutBuffers[i].InUse().load()) << i;
    while (fakes.wave.CompletePlayout()) {
    }
    for (int i = 0; i < 5; ++i) EXPECT_EQ(0u, Link().playoutBuffers[i].InUse().load()) << i;
}

TEST_F(ReceivePathTest, AFailedWriteCostsOneBufferForTheRun) {
    Start(2);
    fakes.wave.Failures().Fail("waveOutWrite", static_cast<int>(MMSYSERR_NOMEM), 1);
    for (int i = 0; i < 6; ++i) Receive(Datagram(8, Codes(480)));
    Tick(6);
    ASSERT_EQ((std::vector<std::string>{"Error when output audio to speaker!  ",
                                        "Have no buf to write audio out!  "}),
              log.Texts());
    EXPECT_EQ(0u, log.Lines()[0].find("Error when output audio to speaker!  "));
    EXPECT_EQ(4u, fakes.wave.QueuedPlayoutCount());
    while (fakes.wave.CompletePlayout()) {
    }
    EXPECT_EQ(1u, Link().playoutBuffers[0].InUse().load());
    Receive(Datagram(8, Codes(480)));
    fake::Calls().Clear();
    Tick();
    EXPECT_EQ(std::vector<std::string>{"waveOutWrite(#1, 960)"}, Writes());

    // The next run has all five again.
    control.EndAudio();
    Start(2);
    Receive(Datagram(8, Codes(480)));
    Tick();
    EXPECT_EQ(std::vector<std::string>{"waveOutWrite(#0, 960)"}, Writes());
}

TEST_F(ReceivePathTest, DatagramsBeforePlayoutIsOpenAreMeteredNotPlayed) {
    Start(2);
    ClosePlayout();
    ASSERT_EQ(0, Link().playoutReady.load());
    fake::Calls().Clear();
    log.Clear();
    Receive(Datagram(8, std::vector<std::uint8_t>(480, 0xAA)));
    Tick();
    EXPECT_GT(RemoteMeter(), 90);
    EXPECT_TRUE(Writes().empty());
    EXPECT_EQ(1u, Link().counters.packetsReceived.load());
    EXPECT_EQ(0u, Link().counters.packetsPlayed.load());
    EXPECT_TRUE(log.Lines().empty());

    ASSERT_EQ(0, control.OpenPlayout());
    Receive(Datagram(8, Codes(480)));
    Tick();
    EXPECT_EQ(std::vector<std::string>{"waveOutWrite(#0, 960)"}, Writes());
}

TEST_F(ReceivePathTest, TwoWaitingDatagramsAreReadInTwoTicks) {
    Start(2);
    Receive(Datagram(8, Codes(480)));
    Receive(Datagram(8, Codes(240)));
    Tick();
    EXPECT_EQ(1u, fakes.sockets.Pending(socket));
    EXPECT_EQ(std::vector<std::string>{"waveOutWrite(#0, 960)"}, Writes());
    Tick();
    EXPECT_EQ(0u, fakes.sockets.Pending(socket));
    EXPECT_EQ((std::vector<std::string>{"waveOutWrite(#0, 960)", "waveOutWrite(#1, 480)"}), Writes());
}

TEST_F(ReceivePathTest, ReceivingDoesNotDependOnTransmitting) {
    Start(2);
    control.StopAudioTrans();
    Receive(Datagram(8, Codes(480)));
    Tick();
    EXPECT_EQ(1u, Writes().size());
}

// --- payloads that do not fit, and payloads without audio -----------------------------------

struct OversizeCase {
    const char* name;
    SHORT codec;
    std::uint8_t payloadType;
    std::size_t payloadBytes;
};

class OversizeTest : public ReceivePathTest, public ::testing::WithParamInterface<OversizeCase> {};

TEST_P(OversizeTest, APayloadBeyond120MsPlaysItsFirst960Samples) {
    const OversizeCase& c = GetParam();
    if (c.codec == 6 && !G729Available()) GTEST_SKIP() << "built without G.729";
    Start(c.codec);
    const auto payload = Codes(c.payloadBytes);
    Receive(Datagram(c.payloadType, payload));
    Tick();
    EXPECT_EQ(std::vector<std::string>{"waveOutWrite(#0, 1920)"}, Writes());
    EXPECT_EQ(1u, Link().counters.droppedOversize.load());
    EXPECT_EQ(1u, Link().counters.packetsPlayed.load());
    ASSERT_TRUE(fakes.wave.CompletePlayout());
    const auto samples = fakes.wave.Played()[0].Samples();
    ASSERT_EQ(960u, samples.size());
    if (c.codec == 1) {
        std::vector<std::int16_t> expected(960);
        MuLawDecodeBlock(payload.data(), 960, expected.data());
        EXPECT_EQ(expected, samples);
    }
    EXPECT_TRUE(log.Lines().empty()) << log.Lines()[0];
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OversizeTest,
    ::testing::Values(OversizeCase{"MuLaw1920", 1, 0, 1920}, OversizeCase{"ALaw961", 2, 8, 961},
                      OversizeCase{"Adpcm481", 3, 2, 481}, OversizeCase{"Adpcm1920", 3, 2, 1920},
                      OversizeCase{"G729ThirteenFrames", 6, 18, 130},
                      OversizeCase{"G729Largest", 6, 18, 1920}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ReceivePathTest, ADatagramLongerThanTheAreaIsDroppedSilently) {
    Start(1);
    Receive(Datagram(0, Codes(1921)));
    Tick();
    EXPECT_TRUE(Writes().empty());
    EXPECT_TRUE(log.Lines().empty());
    EXPECT_EQ(0u, Link().counters.packetsReceived.load());
}

struct EmptyCase {
    const char* name;
    SHORT codec;
    std::uint8_t payloadType;
    std::size_t payloadBytes;
};

class EmptyPayloadTest : public ReceivePathTest, public ::testing::WithParamInterface<EmptyCase> {};

TEST_P(EmptyPayloadTest, APayloadWithoutAudioShowsSilenceAndQueuesNothing) {
    const EmptyCase& c = GetParam();
    if (c.codec == 6 && !G729Available()) GTEST_SKIP() << "built without G.729";
    Start(c.codec);
    control.m_levelDialog.m_remoteMeter.SetPos(40);
    Receive(Datagram(c.payloadType, Codes(c.payloadBytes)));
    Tick();
    EXPECT_EQ(0, RemoteMeter());
    EXPECT_TRUE(Writes().empty());
    EXPECT_TRUE(log.Lines().empty()) << log.Lines()[0];
    EXPECT_EQ(1u, Link().counters.packetsReceived.load());
    EXPECT_EQ(0u, Link().counters.packetsPlayed.load());
    for (int i = 0; i < 5; ++i) EXPECT_EQ(0u, Link().playoutBuffers[i].InUse().load());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EmptyPayloadTest,
    ::testing::Values(EmptyCase{"NoCodec4", 4, 4, 0}, EmptyCase{"NoCodec5WithBytes", 5, 8, 480},
                      EmptyCase{"ALawEmpty", 2, 8, 0}, EmptyCase{"AdpcmEmpty", 3, 2, 0},
                      EmptyCase{"G729UnderOneFrame", 6, 18, 9}),
    [](const auto& info) { return std::string(info.param.name); });

// --- rejected datagrams ---------------------------------------------------------------------

TEST_F(ReceivePathTest, RejectedDatagramsAreLoggedCountedAndDropped) {
    Start(2);
    Receive(std::vector<std::uint8_t>{});
    Receive({0x40, 8, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0});  // version 1
    Receive(Datagram(96, Codes(10)));                   // payload type 96
    Receive(Datagram(8, Codes(480)), 0x0A000001);      // a stranger
    Tick(4);
    ASSERT_EQ((std::vector<std::string>{"recv Rtp data length equal 0!   ", "RTP Header is not valid!!!  ",
                                        "RTP Header payload type is not valid!!!  ",
                                        "Datagram from unexpected sender 10.0.0.1 dropped!   "}),
              log.Texts());
    EXPECT_EQ(0u, log.Lines()[0].find("recv Rtp data length equal 0!   "));
    const LinkCounters& n = Link().counters;
    EXPECT_EQ(1u, n.rejectedEmpty.load());
    EXPECT_EQ(1u, n.rejectedHeader.load());
    EXPECT_EQ(1u, n.rejectedPayloadType.load());
    EXPECT_EQ(1u, n.rejectedSender.load());
    EXPECT_EQ(0u, n.packetsReceived.load());
    EXPECT_TRUE(Writes().empty());
    EXPECT_EQ(0, RemoteMeter());
}

TEST_F(ReceivePathTest, TheSenderIsCheckedBeforeTheHeader) {
    Start(2);
    Receive({0x40, 8}, 0x0A000002);
    Tick();
    EXPECT_EQ(std::vector<std::string>{"Datagram from unexpected sender 10.0.0.2 dropped!   "},
              log.Texts());
}

TEST_F(ReceivePathTest, AReceiverCodecWithoutADecoderDropsEveryDatagram) {
    Start(7);
    Receive(Datagram(8, Codes(480)));
    Tick();
    control.SetCodecType(6);
    Receive(Datagram(18, Codes(60)));
    Tick();
    std::vector<std::string> expected = {"Codec currently is not support!!!  "};
    if (!G729Available()) expected.push_back("Codec currently is not support!!!  ");
    ASSERT_EQ(expected, log.Texts());
    EXPECT_EQ(0u, log.Lines()[0].find("Codec currently is not support!!!  "));
    EXPECT_EQ(static_cast<std::uint32_t>(expected.size()), Link().counters.rejectedCodec.load());
    EXPECT_EQ(G729Available() ? 1u : 0u, Writes().size());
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
    EXPECT_EQ((std::vector<std::string>{
                  "waveOutOpen(WAVE_MAPPER, 8000Hz 1ch 16bit, function)",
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
    const std::pair<SHORT, int> cases[] = {{60, 960},   {120, 1920}, {1, 16},     {0, 16},
                                           {121, 1920}, {-1, 1920},  {-32768, 1920}, {20, 320}};
    for (const auto& [packTime, bytes] : cases) {
        fake::Calls().Clear();
        control.SetPackTime(packTime);
        ASSERT_EQ(TRUE, control.StartAudio());
        const auto prepares = fake::Calls().Filtered({"waveOutPrepareHeader"});
        ASSERT_EQ(5u, prepares.size());
        EXPECT_EQ("waveOutPrepareHeader(#4, " + std::to_string(bytes) + ")", prepares[4]) << packTime;
        control.EndAudio();
    }
}

TEST_F(ReceivePathTest, DeviceMessagesAreLoggedAndDoneFreesTheBuffer) {
    log.Clear();
    PlayoutCallback(nullptr, WOM_OPEN, 0, 0, 0);
    PlayoutCallback(nullptr, WOM_CLOSE, 0, 0, 0);
    PlayoutCallback(nullptr, WIM_DATA, 0, 0, 0);
    ASSERT_EQ((std::vector<std::string>{"Audio out device opened!   ", "Audio out device closed!   ",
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

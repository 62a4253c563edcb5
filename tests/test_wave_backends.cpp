// Wave devices: the scriptable fake that the logic tests stand on, and the WAV-file and null
// backends run for real (paced by the clock; waits are bounded by condition variables).
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "platform/fake/fake_wave.h"
#include "platform/wave.h"

namespace qv {
namespace {

WAVEFORMATEX Mono8k() {
    WAVEFORMATEX f{};
    f.wFormatTag = WAVE_FORMAT_PCM;
    f.nChannels = 1;
    f.nSamplesPerSec = 8000;
    f.nAvgBytesPerSec = 16000;
    f.nBlockAlign = 2;
    f.wBitsPerSample = 16;
    return f;
}

// ---------------------------------------------------------------------------------------
// The fake.

struct FakeEvents {
    std::vector<UINT> messages;
    std::vector<WAVEHDR*> headers;
    std::vector<DWORD> recorded;
};
FakeEvents* g_events = nullptr;
fake::CFakeWave* g_requeueTo = nullptr;

void FakeInProc(HWAVEIN h, UINT msg, DWORD_PTR, DWORD_PTR p1, DWORD_PTR) {
    auto* hdr = reinterpret_cast<WAVEHDR*>(p1);
    g_events->messages.push_back(msg);
    g_events->headers.push_back(hdr);
    g_events->recorded.push_back(hdr ? hdr->dwBytesRecorded : 0);
    if (msg == WIM_DATA && g_requeueTo) g_requeueTo->waveInAddBuffer(h, hdr, sizeof(WAVEHDR));
}

void FakeOutProc(HWAVEOUT, UINT msg, DWORD_PTR, DWORD_PTR p1, DWORD_PTR) {
    g_events->messages.push_back(msg);
    g_events->headers.push_back(reinterpret_cast<WAVEHDR*>(p1));
}

class FakeWaveTest : public ::testing::Test {
protected:
    void SetUp() override {
        fake::Calls().Clear();
        g_events = &m_events;
        g_requeueTo = nullptr;
        for (std::size_t i = 0; i < m_hdr.size(); ++i) {
            m_hdr[i] = WAVEHDR{};
            m_hdr[i].lpData = m_buf[i].data();
            m_hdr[i].dwBufferLength = 960;
        }
    }
    void TearDown() override {
        g_events = nullptr;
        g_requeueTo = nullptr;
    }
    HWAVEIN OpenIn() {
        HWAVEIN h = nullptr;
        const WAVEFORMATEX f = Mono8k();
        EXPECT_EQ(m_wave.waveInOpen(&h, WAVE_MAPPER, &f, reinterpret_cast<DWORD_PTR>(&FakeInProc),
                                    0, CALLBACK_FUNCTION),
                  MMSYSERR_NOERROR);
        return h;
    }
    fake::CFakeWave m_wave;
    FakeEvents m_events;
    std::array<WAVEHDR, 5> m_hdr{};
    std::array<std::array<char, 1920>, 5> m_buf{};
};

TEST_F(FakeWaveTest, CaptureRoundTripLogsAndDelivers) {
    HWAVEIN h = OpenIn();
    for (auto& hdr : m_hdr) {
        ASSERT_EQ(m_wave.waveInPrepareHeader(h, &hdr, sizeof(WAVEHDR)), MMSYSERR_NOERROR);
        ASSERT_EQ(m_wave.waveInAddBuffer(h, &hdr, sizeof(WAVEHDR)), MMSYSERR_NOERROR);
    }
    EXPECT_FALSE(m_wave.DeliverCaptureConstant(7)) << "not started";
    ASSERT_EQ(m_wave.waveInStart(h), MMSYSERR_NOERROR);
    g_requeueTo = &m_wave;
    EXPECT_TRUE(m_wave.DeliverCaptureConstant(1000, 960));
    EXPECT_EQ(m_wave.QueuedCaptureCount(), 5u);  // given straight back
    const auto log = fake::Calls().Entries();
    ASSERT_GE(log.size(), 13u);
    EXPECT_EQ(log[0], "waveInOpen(WAVE_MAPPER, 8000Hz 1ch 16bit, function)");
    EXPECT_EQ(log[1], "waveInPrepareHeader(#0, 960)");
    EXPECT_EQ(log[2], "waveInAddBuffer(#0)");
    EXPECT_EQ(log[11], "waveInStart()");
    EXPECT_EQ(log[12], "waveInAddBuffer(#0)");
    ASSERT_EQ(m_events.messages.size(), 2u);
    EXPECT_EQ(m_events.messages[0], WIM_OPEN);
    EXPECT_EQ(m_events.messages[1], WIM_DATA);
    EXPECT_EQ(m_events.headers[1], &m_hdr[0]);
    EXPECT_EQ(m_events.recorded[1], 960u);
    std::int16_t first;
    std::memcpy(&first, m_hdr[0].lpData, 2);
    EXPECT_EQ(first, 1000);
}

TEST_F(FakeWaveTest, ResetReturnsQueuedEmptyAndCloseRefusesQueued) {
    HWAVEIN h = OpenIn();
    for (int i = 0; i < 3; ++i) {
        m_wave.waveInPrepareHeader(h, &m_hdr[i], sizeof(WAVEHDR));
        m_wave.waveInAddBuffer(h, &m_hdr[i], sizeof(WAVEHDR));
    }
    EXPECT_EQ(m_wave.waveInClose(h), WAVERR_STILLPLAYING);
    EXPECT_EQ(m_wave.waveInUnprepareHeader(h, &m_hdr[0], sizeof(WAVEHDR)), WAVERR_STILLPLAYING);
    m_events = {};
    EXPECT_EQ(m_wave.waveInReset(h), MMSYSERR_NOERROR);
    ASSERT_EQ(m_events.messages.size(), 3u);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(m_events.messages[i], WIM_DATA);
        EXPECT_EQ(m_events.headers[i], &m_hdr[i]);
        EXPECT_EQ(m_events.recorded[i], 0u);
        EXPECT_TRUE(m_hdr[i].dwFlags & WHDR_DONE);
    }
    EXPECT_EQ(m_wave.waveInUnprepareHeader(h, &m_hdr[0], sizeof(WAVEHDR)), MMSYSERR_NOERROR);
    EXPECT_EQ(m_wave.waveInClose(h), MMSYSERR_NOERROR);
    EXPECT_EQ(m_events.messages.back(), WIM_CLOSE);
    EXPECT_FALSE(m_wave.CaptureOpen());
    EXPECT_EQ(m_wave.waveInStart(h), MMSYSERR_INVALHANDLE);
    EXPECT_EQ(fake::Calls().Entries().back(), "waveInStart(invalid handle)");
}

TEST_F(FakeWaveTest, InjectedFailureAndChecks) {
    m_wave.Failures().Fail("waveInAddBuffer", MMSYSERR_NOMEM, 2);
    HWAVEIN h = OpenIn();
    EXPECT_EQ(m_wave.waveInAddBuffer(h, &m_hdr[0], sizeof(WAVEHDR)), WAVERR_UNPREPARED);
    m_wave.waveInPrepareHeader(h, &m_hdr[0], sizeof(WAVEHDR));
    m_wave.waveInPrepareHeader(h, &m_hdr[1], sizeof(WAVEHDR));
    EXPECT_EQ(m_wave.waveInAddBuffer(h, &m_hdr[0], sizeof(WAVEHDR)), MMSYSERR_NOMEM);
    EXPECT_EQ(m_wave.QueuedCaptureCount(), 0u);
    EXPECT_EQ(m_wave.waveInAddBuffer(h, &m_hdr[0], sizeof(WAVEHDR)), MMSYSERR_NOERROR);
    EXPECT_EQ(m_wave.waveInAddBuffer(h, &m_hdr[0], sizeof(WAVEHDR)), WAVERR_STILLPLAYING);
    EXPECT_EQ(m_wave.waveInPrepareHeader(h, &m_hdr[1], 32 - 1), MMSYSERR_INVALPARAM);

    WAVEFORMATEX bad = Mono8k();
    bad.nAvgBytesPerSec = 8000;
    HWAVEIN h2 = nullptr;
    EXPECT_EQ(m_wave.waveInOpen(&h2, WAVE_MAPPER, &bad, 0, 0, CALLBACK_NULL), WAVERR_BADFORMAT);
    EXPECT_EQ(h2, nullptr);
    m_wave.Failures().Fail("waveOutOpen", MMSYSERR_ALLOCATED);
    HWAVEOUT ho = nullptr;
    const WAVEFORMATEX f = Mono8k();
    EXPECT_EQ(m_wave.waveOutOpen(&ho, WAVE_MAPPER, &f, 0, 0, CALLBACK_NULL), MMSYSERR_ALLOCATED);
    EXPECT_FALSE(m_wave.PlayoutOpen());
}

TEST_F(FakeWaveTest, PlayoutCompletesInOrderAndResetReturnsRest) {
    HWAVEOUT h = nullptr;
    const WAVEFORMATEX f = Mono8k();
    ASSERT_EQ(m_wave.waveOutOpen(&h, WAVE_MAPPER, &f, reinterpret_cast<DWORD_PTR>(&FakeOutProc),
                                 0, CALLBACK_FUNCTION),
              MMSYSERR_NOERROR);
    EXPECT_EQ(m_wave.PlayoutHandle(), h);
    for (int i = 0; i < 3; ++i) {
        m_wave.waveOutPrepareHeader(h, &m_hdr[i], sizeof(WAVEHDR));
        m_buf[i][0] = static_cast<char>(i + 1);
    }
    m_hdr[2].dwBufferLength = 480;
    for (int i = 2; i >= 0; --i) m_wave.waveOutWrite(h, &m_hdr[i], sizeof(WAVEHDR));
    EXPECT_EQ(fake::Calls().Entries()[4], "waveOutWrite(#2, 480)");
    EXPECT_TRUE(m_wave.CompletePlayout());
    ASSERT_EQ(m_wave.Played().size(), 1u);
    EXPECT_EQ(m_wave.Played()[0].index, 2);
    EXPECT_EQ(m_wave.Played()[0].bytes.size(), 480u);
    EXPECT_EQ(m_wave.Played()[0].bytes[0], 3);
    m_events = {};
    EXPECT_EQ(m_wave.waveOutReset(h), MMSYSERR_NOERROR);
    ASSERT_EQ(m_events.messages.size(), 2u);
    EXPECT_EQ(m_events.headers[0], &m_hdr[1]);
    EXPECT_EQ(m_events.headers[1], &m_hdr[0]);
    EXPECT_FALSE(m_wave.CompletePlayout());
    EXPECT_EQ(m_wave.Played().size(), 1u);
    EXPECT_EQ(m_wave.waveOutClose(h), MMSYSERR_NOERROR);
    EXPECT_EQ(m_events.messages.back(), WOM_CLOSE);
}

}  // namespace
}  // namespace qv

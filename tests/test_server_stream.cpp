// The sound-server backends' shared pieces without a server: the ring between the server's
// thread and the device thread, a device over a stand-in server (buffers complete on the
// server's clock, the playback position), the call's stream volume (kept, applied, outside
// changes reported, our own echoes not), its mixer device, and the device names of the servers.
#include <gtest/gtest.h>

#include <cmath>
#include <condition_variable>
#include <cstring>
#include <limits>
#include <mutex>
#include <numeric>
#include <thread>
#include <vector>

#include "platform/linux/server_io.h"
#include "platform/linux/server_stream.h"
#include "platform/select.h"

namespace qv {
namespace {

using serverdev::CByteRing;
using serverdev::CStreamVolume;

TEST(ByteRingTest, KeepsOrderAcrossTheWrapAndTakesOnlyWhatFits) {
    CByteRing ring(10);
    std::vector<char> in(64);
    std::iota(in.begin(), in.end(), 1);
    std::vector<char> out;
    std::size_t written = 0;
    // Writes and reads of uneven sizes walk the positions round the end many times.
    const struct {
        std::size_t write, read, expectWritten, expectRead;
    } steps[] = {{7, 3, 7, 3}, {7, 9, 6, 9}, {4, 4, 4, 4}, {12, 5, 9, 5}, {0, 8, 0, 5}};
    for (const auto& s : steps) {
        EXPECT_EQ(ring.Write(in.data() + written, s.write), s.expectWritten);
        written += s.expectWritten;
        std::vector<char> got(s.read);
        EXPECT_EQ(ring.Read(got.data(), s.read), s.expectRead);
        out.insert(out.end(), got.begin(), got.begin() + static_cast<long>(s.expectRead));
    }
    ASSERT_EQ(out.size(), written);
    EXPECT_TRUE(std::equal(out.begin(), out.end(), in.begin()));
    EXPECT_EQ(ring.Fill(), 0u);
}

TEST(ByteRingTest, ZerosAndDiscard) {
    CByteRing ring(8);
    ring.Write("abcdef", 6);
    char buf[8];
    ring.Read(buf, 4);
    EXPECT_EQ(ring.WriteZeros(20), 6u);  // room for 6: two held, eight in all
    EXPECT_EQ(ring.Fill(), 8u);
    ASSERT_EQ(ring.Read(buf, 8), 8u);
    EXPECT_EQ(std::memcmp(buf, "ef\0\0\0\0\0\0", 8), 0);
    ring.Write("xyz", 3);
    ring.Discard();
    EXPECT_EQ(ring.Fill(), 0u);
    EXPECT_EQ(ring.Read(buf, 8), 0u);
}

// A server that cycles only when the test says: its thread is the test's.
class CStandInServer final : public serverdev::CServerIo {
public:
    // A 10 ms playback target, topped up under 5 ms, a buffer complete at 20 ms left; no
    // stall limit the test would meet.
    CStandInServer(bool capture, CStandInServer** self)
        : CServerIo(capture, "Stand-in", {10, 5, 600000, 20}) {
        *self = this;
    }
    ~CStandInServer() override { Close(); }
    void ApplyLevel(double) override {}
    void Begin() override {
        CServerIo::Begin();
        begun.store(true);
    }
    std::atomic<bool> begun{false};

    // Once the close begins, the server's thread cycles on its own, `bytes` a cycle, until
    // the stream is torn down.
    void CycleWhileClosing(std::size_t bytes) {
        m_cycler = std::thread([this, bytes] {
            while (!m_closing.load()) std::this_thread::yield();
            while (!m_tornDown.load()) {
                Take(bytes);
                std::this_thread::yield();
            }
        });
    }
    void Close() override {
        m_closing.store(true);
        CServerIo::Close();
    }

    // One playback cycle: takes `bytes`.
    std::vector<char> Take(std::size_t bytes) {
        std::vector<char> out(bytes);
        Playback(out.data(), bytes);
        Cycle();
        return out;
    }
    void Give(const std::vector<char>& audio) {
        Captured(audio.data(), audio.size());
        Cycle();
    }
    // The device thread has put `bytes` in the ring (or taken them out): it runs apart.
    bool AwaitHeld(std::size_t bytes) const {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (Held() != bytes)
            if (std::chrono::steady_clock::now() > until)
                return false;
            else
                std::this_thread::yield();
        return true;
    }

private:
    bool Connect(std::chrono::nanoseconds, std::string*) override { return true; }
    bool Answers(std::string*) override { return true; }
    void Teardown() override {
        m_tornDown.store(true);
        if (m_cycler.joinable()) m_cycler.join();
    }
    std::atomic<bool> m_closing{false}, m_tornDown{false};
    std::thread m_cycler;
};

// Buffers the device has handed back, in order.
struct CCompletions {
    static void Proc(void*, UINT msg, DWORD_PTR instance, DWORD_PTR p1, DWORD_PTR) {
        if (msg != WOM_DONE && msg != WIM_DATA) return;
        auto* self = reinterpret_cast<CCompletions*>(instance);
        std::lock_guard<std::mutex> lock(self->mutex);
        self->done.push_back(reinterpret_cast<WAVEHDR*>(p1));
        self->cv.notify_all();
    }
    bool AwaitCount(std::size_t n) {
        std::unique_lock<std::mutex> lock(mutex);
        return cv.wait_for(lock, std::chrono::seconds(5), [&] { return done.size() >= n; });
    }
    std::size_t Count() {
        std::lock_guard<std::mutex> lock(mutex);
        return done.size();
    }
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<WAVEHDR*> done;
};

constexpr std::size_t kBytesPerMs = 16;  // 8 kHz, 16-bit mono

std::vector<char> Pattern(std::size_t bytes) {
    std::vector<char> v(bytes);
    for (std::size_t i = 0; i < bytes; ++i) v[i] = static_cast<char>(1 + i % 251);
    return v;
}

// A buffer is complete when all but a little has played on the server's clock, and the
// position says what has left the ring for the server (never less than 0: the silence
// ahead of the audio is not the call's), 0 again after a reset.
TEST(ServerDeviceTest, PlaybackCompletesOnTheServersClockAndTellsItsPosition) {
    CStandInServer* server = nullptr;
    auto devices = wavedev::MakeStreamWaveDevices(
        [] { return wavedev::MakeNullIo(true); },
        [&] { return std::make_unique<CStandInServer>(false, &server); });
    CCompletions completions;
    const WAVEFORMATEX format = PcmFormat(8000, 1, 16);
    HWAVEOUT h = nullptr;
    ASSERT_EQ(devices->waveOutOpen(&h, WAVE_MAPPER, &format,
                                   reinterpret_cast<DWORD_PTR>(&CCompletions::Proc),
                                   reinterpret_cast<DWORD_PTR>(&completions), CALLBACK_FUNCTION),
              MMSYSERR_NOERROR);
    ASSERT_NE(server, nullptr);
    const auto position = [&](UINT unit) {
        MMTIME t{};
        t.wType = unit;
        EXPECT_EQ(devices->waveOutGetPosition(h, &t, sizeof t), MMSYSERR_NOERROR);
        return t.wType == TIME_SAMPLES ? t.u.sample : t.u.cb;
    };
    EXPECT_EQ(position(TIME_BYTES), 0u);

    std::vector<char> audio = Pattern(60 * kBytesPerMs);
    WAVEHDR hdr{};
    hdr.lpData = audio.data();
    hdr.dwBufferLength = static_cast<DWORD>(audio.size());
    ASSERT_EQ(devices->waveOutPrepareHeader(h, &hdr, sizeof hdr), MMSYSERR_NOERROR);
    ASSERT_EQ(devices->waveOutWrite(h, &hdr, sizeof hdr), MMSYSERR_NOERROR);
    // The target's silence goes first, then the buffer.
    ASSERT_TRUE(server->AwaitHeld(70 * kBytesPerMs));
    EXPECT_EQ(position(TIME_BYTES), 0u);

    std::vector<char> heard;
    const struct {
        unsigned takeMs, playedMs;
        bool complete;
    } cycles[] = {
        {10, 0, false},  // the silence ahead of the call's audio
        {20, 20, false},
        {20, 40, true},  // all but 20 ms has gone: the buffer is complete
        {20, 60, true},
    };
    for (const auto& c : cycles) {
        const std::vector<char> got = server->Take(c.takeMs * kBytesPerMs);
        heard.insert(heard.end(), got.begin(), got.end());
        if (c.complete)
            EXPECT_TRUE(completions.AwaitCount(1)) << c.takeMs << "/" << c.playedMs;
        else
            EXPECT_EQ(completions.Count(), 0u) << c.takeMs << "/" << c.playedMs;
        EXPECT_EQ(position(TIME_BYTES), c.playedMs * kBytesPerMs) << c.takeMs << "/" << c.playedMs;
        EXPECT_EQ(position(TIME_SAMPLES), c.playedMs * 8) << c.takeMs << "/" << c.playedMs;
    }
    ASSERT_EQ(heard.size(), 70 * kBytesPerMs);
    EXPECT_TRUE(std::all_of(heard.begin(), heard.begin() + 10 * kBytesPerMs,
                            [](char c) { return c == 0; }));
    EXPECT_TRUE(std::equal(audio.begin(), audio.end(), heard.begin() + 10 * kBytesPerMs));

    // Units other than bytes and samples are answered in bytes, as the original does.
    MMTIME ms{};
    ms.wType = TIME_MS;
    EXPECT_EQ(devices->waveOutGetPosition(h, &ms, sizeof ms), MMSYSERR_NOERROR);
    EXPECT_EQ(ms.wType, TIME_BYTES);
    EXPECT_EQ(ms.u.cb, 60 * kBytesPerMs);
    EXPECT_EQ(devices->waveOutGetPosition(h, nullptr, sizeof ms), MMSYSERR_INVALPARAM);
    EXPECT_EQ(devices->waveOutGetPosition(h, &ms, sizeof ms - 1), MMSYSERR_INVALPARAM);

    // A reset waits for the server's thread to flush the ring: it cycles meanwhile.
    std::atomic<bool> resetting{true};
    std::thread cycling([&] {
        while (resetting.load()) server->Take(kBytesPerMs);
    });
    EXPECT_EQ(devices->waveOutReset(h), MMSYSERR_NOERROR);
    resetting.store(false);
    cycling.join();
    EXPECT_EQ(position(TIME_BYTES), 0u);

    EXPECT_EQ(devices->waveOutUnprepareHeader(h, &hdr, sizeof hdr), MMSYSERR_NOERROR);
    EXPECT_EQ(devices->waveOutClose(h), MMSYSERR_NOERROR);
    EXPECT_EQ(devices->waveOutGetPosition(h, &ms, sizeof ms), MMSYSERR_INVALHANDLE);
}

// A ring that ran dry (or all but) because its writer came late keeps that lateness and a
// margin more from then on (so the same load finds audio in it), at least a margin more
// each time, at most 60 ms; a long pause is not lateness. The position leaves the headroom out, as
// it does the server's own buffer; the buffer completes with the headroom still to play; the end of
// the audio at the close is not an underrun.
TEST(ServerDeviceTest, ARingThatRanDryKeepsHeadroomFromThenOn) {
    CStandInServer* server = nullptr;
    auto devices = wavedev::MakeStreamWaveDevices(
        [] { return wavedev::MakeNullIo(true); },
        [&] { return std::make_unique<CStandInServer>(false, &server); });
    CCompletions completions;
    const WAVEFORMATEX format = PcmFormat(8000, 1, 16);
    HWAVEOUT h = nullptr;
    ASSERT_EQ(devices->waveOutOpen(&h, WAVE_MAPPER, &format,
                                   reinterpret_cast<DWORD_PTR>(&CCompletions::Proc),
                                   reinterpret_cast<DWORD_PTR>(&completions), CALLBACK_FUNCTION),
              MMSYSERR_NOERROR);
    const auto playedMs = [&] {
        MMTIME t{};
        t.wType = TIME_BYTES;
        EXPECT_EQ(devices->waveOutGetPosition(h, &t, sizeof t), MMSYSERR_NOERROR);
        return t.u.cb / kBytesPerMs;
    };
    std::vector<char> audio = Pattern(60 * kBytesPerMs);
    WAVEHDR hdr{};
    hdr.lpData = audio.data();
    hdr.dwBufferLength = static_cast<DWORD>(audio.size());
    ASSERT_EQ(devices->waveOutPrepareHeader(h, &hdr, sizeof hdr), MMSYSERR_NOERROR);
    const struct {
        unsigned dryMs;       // the ring ran dry this long before the buffer came
        unsigned headroomMs;  // the headroom then kept
        unsigned keepMs;      // what the ring still holds of it when the next one comes
    } episodes[] = {{0, 0, 0},   {200, 0, 0}, {20, 30, 0},
                    {10, 40, 2}, {0, 50, 0},  // all but dry: topped up
                    {100, 60, 0}};
    testing::internal::CaptureStderr();
    std::size_t written = 0;
    unsigned kept = 0;
    for (const auto& e : episodes) {
        for (unsigned ms = 0; ms < e.dryMs; ms += 10) server->Take(10 * kBytesPerMs);
        const std::size_t done = completions.Count();
        ASSERT_EQ(devices->waveOutWrite(h, &hdr, sizeof hdr), MMSYSERR_NOERROR);
        written += 60;
        const unsigned silenceMs = 10 + e.headroomMs - kept;
        ASSERT_TRUE(server->AwaitHeld((kept + silenceMs + 60) * kBytesPerMs)) << e.dryMs;
        if (kept) server->Take(kept * kBytesPerMs);
        EXPECT_EQ(server->Take(silenceMs * kBytesPerMs),
                  std::vector<char>(silenceMs * kBytesPerMs, 0));
        EXPECT_EQ(playedMs(), std::max<std::size_t>(written - 60 + e.headroomMs, written - 60))
            << e.dryMs;
        std::vector<char> heard;
        for (unsigned left = 60; left > e.keepMs;) {
            if (left <= 20 + e.headroomMs)
                EXPECT_TRUE(completions.AwaitCount(done + 1)) << e.dryMs;
            else
                EXPECT_EQ(completions.Count(), done) << e.dryMs << "/" << left;
            const unsigned take = std::min(10u, left - e.keepMs);
            const std::vector<char> got = server->Take(take * kBytesPerMs);
            heard.insert(heard.end(), got.begin(), got.end());
            left -= take;
        }
        EXPECT_TRUE(std::equal(heard.begin(), heard.end(), audio.begin())) << e.dryMs;
        // What the ring keeps within the headroom is left out of what it holds.
        EXPECT_EQ(playedMs(), written - e.keepMs + std::min(e.keepMs, e.headroomMs)) << e.dryMs;
        kept = e.keepMs;
    }
    // Late once more, then closed with the buffer still in the ring: the server plays it out.
    for (int i = 0; i < 3; ++i) server->Take(10 * kBytesPerMs);
    ASSERT_EQ(devices->waveOutWrite(h, &hdr, sizeof hdr), MMSYSERR_NOERROR);
    ASSERT_TRUE(server->AwaitHeld(130 * kBytesPerMs));
    for (int i = 0; i < 5; ++i) server->Take(10 * kBytesPerMs);
    EXPECT_TRUE(completions.AwaitCount(std::size(episodes) + 1));
    EXPECT_EQ(devices->waveOutUnprepareHeader(h, &hdr, sizeof hdr), MMSYSERR_NOERROR);
    server->CycleWhileClosing(kBytesPerMs);
    EXPECT_EQ(devices->waveOutClose(h), MMSYSERR_NOERROR);
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_NE(said.find("ran dry for 20 ms; keeping 30 ms more from now on"), std::string::npos)
        << said;
    EXPECT_EQ(said.find("keeping", said.find("keeping") + 1), std::string::npos) << said;
    // Five underruns (the pause's among them), none at the close; the headroom reached.
    EXPECT_NE(said.find(" 5 underruns, 0 overruns, 1 top-ups, 0 reconnects"), std::string::npos)
        << said;
    EXPECT_NE(said.find("headroom 60 ms"), std::string::npos) << said;
}

// A capture buffer is complete once the server has handed over the whole of it, however
// many cycles that takes, and not before.
TEST(ServerDeviceTest, CaptureCompletesWhenTheWholeBufferHasCome) {
    CStandInServer* server = nullptr;
    auto devices = wavedev::MakeStreamWaveDevices(
        [&] { return std::make_unique<CStandInServer>(true, &server); },
        [] { return wavedev::MakeNullIo(false); });
    CCompletions completions;
    const WAVEFORMATEX format = PcmFormat(8000, 1, 16);
    HWAVEIN h = nullptr;
    ASSERT_EQ(devices->waveInOpen(&h, WAVE_MAPPER, &format,
                                  reinterpret_cast<DWORD_PTR>(&CCompletions::Proc),
                                  reinterpret_cast<DWORD_PTR>(&completions), CALLBACK_FUNCTION),
              MMSYSERR_NOERROR);
    std::vector<char> buffer(60 * kBytesPerMs);
    WAVEHDR hdr{};
    hdr.lpData = buffer.data();
    hdr.dwBufferLength = static_cast<DWORD>(buffer.size());
    ASSERT_EQ(devices->waveInPrepareHeader(h, &hdr, sizeof hdr), MMSYSERR_NOERROR);
    ASSERT_EQ(devices->waveInAddBuffer(h, &hdr, sizeof hdr), MMSYSERR_NOERROR);
    ASSERT_EQ(devices->waveInStart(h), MMSYSERR_NOERROR);
    // The start discards what came before it.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!server->begun.load() && std::chrono::steady_clock::now() < until)
        std::this_thread::yield();
    ASSERT_TRUE(server->begun.load());
    const std::vector<char> said = Pattern(70 * kBytesPerMs);
    std::size_t at = 0;
    for (; at < 50 * kBytesPerMs; at += 10 * kBytesPerMs)
        server->Give({said.begin() + static_cast<long>(at),
                      said.begin() + static_cast<long>(at + 10 * kBytesPerMs)});
    EXPECT_EQ(completions.Count(), 0u);
    server->Give({said.begin() + static_cast<long>(at), said.end()});  // the last 10 ms and more
    ASSERT_TRUE(completions.AwaitCount(1));
    EXPECT_EQ(hdr.dwBytesRecorded, buffer.size());
    EXPECT_TRUE(std::equal(buffer.begin(), buffer.end(), said.begin()));
    EXPECT_TRUE(server->AwaitHeld(10 * kBytesPerMs));  // the rest waits for the next buffer
    EXPECT_EQ(devices->waveInReset(h), MMSYSERR_NOERROR);
    EXPECT_EQ(devices->waveInUnprepareHeader(h, &hdr, sizeof hdr), MMSYSERR_NOERROR);
    EXPECT_EQ(devices->waveInClose(h), MMSYSERR_NOERROR);
}

class CRecordingTarget : public CStreamVolume::ITarget {
public:
    void ApplyLevel(double level) override { levels.push_back(level); }
    std::vector<double> levels;
};

// Counts the watcher's reports; waits for them (they come on the volume's own thread).
class CReports {
public:
    std::function<void()> Callback() {
        return [this] {
            std::lock_guard<std::mutex> lock(m_mutex);
            ++m_count;
            m_cv.notify_all();
        };
    }
    bool WaitFor(int count) {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_cv.wait_for(lock, std::chrono::seconds(5), [&] { return m_count >= count; });
    }
    int Count() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_count;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    int m_count = 0;
};

TEST(StreamVolumeTest, KeptWithoutAStreamAndAppliedToTheOpenOne) {
    CStreamVolume v;
    CRecordingTarget stream;
    v.Set(49151);  // the call's 75 % comes before the stream opens
    EXPECT_TRUE(stream.levels.empty());
    v.Attach(&stream);
    EXPECT_NEAR(v.Level(), 0.75, 1e-4);
    v.Set(52428);
    v.Set(70000);  // beyond the bounds: the most
    ASSERT_EQ(stream.levels.size(), 2u);
    EXPECT_NEAR(stream.levels[0], 0.8, 1e-4);
    EXPECT_EQ(stream.levels[1], 1.0);
    v.Detach(&stream);
    v.Set(0);
    EXPECT_EQ(stream.levels.size(), 2u);
    EXPECT_EQ(v.Value(), 0u);
}

TEST(StreamVolumeTest, OutsideChangesAreReportedAndOurOwnEchoesAreNot) {
    CStreamVolume v;
    CReports reports;
    v.StartWatching(reports.Callback());
    v.Set(49151);
    v.Reported(49151 / 65535.0);  // the server tells back what we set
    v.Reported(0.4);              // pactl, wpctl: another program
    ASSERT_TRUE(reports.WaitFor(1));
    EXPECT_EQ(v.Value(), CStreamVolume::ValueOfLevel(0.4));
    v.Reported(0.4);  // said again: no news
    v.StopWatching();
    EXPECT_EQ(reports.Count(), 1);
    v.Reported(0.9);  // not watched any more: kept, not reported
    EXPECT_EQ(reports.Count(), 1);
    EXPECT_EQ(v.Value(), CStreamVolume::ValueOfLevel(0.9));
}

TEST(StreamVolumeTest, LevelsMapOntoTheMixerRange) {
    const struct {
        double level;
        std::uint32_t value;
    } cases[] = {
        {0.0, 0},
        {-0.5, 0},
        {std::numeric_limits<double>::quiet_NaN(), 0},
        {0.75, 49151},
        {1.0, 65535},
        {1.7, 65535},
        // a cube taken and its root read back (PipeWire's float) lands on the value
        {std::cbrt(static_cast<double>(static_cast<float>(std::pow(49151 / 65535.0, 3)))), 49151}};
    for (const auto& c : cases) EXPECT_EQ(CStreamVolume::ValueOfLevel(c.level), c.value) << c.level;
}

TEST(StreamVolumeTest, TheMixerDeviceReadsAndWritesTheStreams) {
    CMixerTable table;
    const UINT id = table.AddDevice(serverdev::MakeStreamVolumeDevice(true, true, "Streams"));
    table.SetWaveMixers(static_cast<int>(id), static_cast<int>(id));
    CRecordingTarget mic, speaker;
    serverdev::CaptureStreamVolume().Attach(&mic);
    serverdev::PlaybackStreamVolume().Attach(&speaker);
    HMIXER h = nullptr;
    ASSERT_EQ(table.mixerOpen(&h, id, 0, 0, 0), MMSYSERR_NOERROR);
    // The microphone and wave-out lines each carry one volume control.
    for (const DWORD type :
         {MIXERLINE_COMPONENTTYPE_SRC_MICROPHONE, MIXERLINE_COMPONENTTYPE_SRC_WAVEOUT}) {
        MIXERLINEA line{};
        line.cbStruct = sizeof line;
        line.dwComponentType = type;
        ASSERT_EQ(table.mixerGetLineInfoA(reinterpret_cast<HMIXEROBJ>(h), &line,
                                          MIXER_OBJECTF_HMIXER | MIXER_GETLINEINFOF_COMPONENTTYPE),
                  MMSYSERR_NOERROR);
        MIXERCONTROLA control{};
        control.cbStruct = sizeof control;
        MIXERLINECONTROLSA controls{};
        controls.cbStruct = sizeof controls;
        controls.dwLineID = line.dwLineID;
        controls.dwControlType = MIXERCONTROL_CONTROLTYPE_VOLUME;
        controls.cControls = 1;
        controls.cbmxctrl = sizeof control;
        controls.pamxctrl = &control;
        ASSERT_EQ(
            table.mixerGetLineControlsA(reinterpret_cast<HMIXEROBJ>(h), &controls,
                                        MIXER_OBJECTF_HMIXER | MIXER_GETLINECONTROLSF_ONEBYTYPE),
            MMSYSERR_NOERROR);
        MIXERCONTROLDETAILS_UNSIGNED value{32768};
        MIXERCONTROLDETAILS details{};
        details.cbStruct = sizeof details;
        details.dwControlID = control.dwControlID;
        details.cChannels = 1;
        details.cbDetails = sizeof value;
        details.paDetails = &value;
        ASSERT_EQ(table.mixerSetControlDetails(reinterpret_cast<HMIXEROBJ>(h), &details,
                                               MIXER_OBJECTF_HMIXER),
                  MMSYSERR_NOERROR);
        auto& stream = type == MIXERLINE_COMPONENTTYPE_SRC_MICROPHONE ? mic : speaker;
        ASSERT_EQ(stream.levels.size(), 1u);
        EXPECT_NEAR(stream.levels[0], 0.5, 1e-4);
        // What another program set is what the line reads.
        (type == MIXERLINE_COMPONENTTYPE_SRC_MICROPHONE ? serverdev::CaptureStreamVolume()
                                                        : serverdev::PlaybackStreamVolume())
            .Reported(0.25);
        value.dwValue = 0;
        ASSERT_EQ(table.mixerGetControlDetailsA(reinterpret_cast<HMIXEROBJ>(h), &details,
                                                MIXER_OBJECTF_HMIXER),
                  MMSYSERR_NOERROR);
        EXPECT_EQ(value.dwValue, CStreamVolume::ValueOfLevel(0.25));
    }
    table.mixerClose(h);
    serverdev::CaptureStreamVolume().Detach(&mic);
    serverdev::PlaybackStreamVolume().Detach(&speaker);
}

TEST(ServerDeviceNamesTest, OptionsNameTheServersAndPluginsAreKnown) {
    const struct {
        const char* text;
        DeviceSpec::Kind kind;
        const char* name;
    } good[] = {{"default", DeviceSpec::Kind::Default, ""},
                {"pipewire", DeviceSpec::Kind::PipeWire, ""},
                {"pipewire:alsa_output.pci-0000_00_1f.3.analog-stereo", DeviceSpec::Kind::PipeWire,
                 "alsa_output.pci-0000_00_1f.3.analog-stereo"},
                {"pulse", DeviceSpec::Kind::Pulse, ""},
                {"pulse:spk.monitor", DeviceSpec::Kind::Pulse, "spk.monitor"},
                {"alsa:pulse", DeviceSpec::Kind::Alsa, "pulse"}};
    for (const auto& c : good) {
        DeviceSpec spec;
        std::string error;
        ASSERT_TRUE(ParseDeviceSpec(c.text, &spec, &error)) << c.text << ": " << error;
        EXPECT_EQ(spec.kind, c.kind) << c.text;
        EXPECT_EQ(spec.name, c.name) << c.text;
    }
    DeviceSpec spec;
    std::string error;
    EXPECT_FALSE(ParseDeviceSpec("pipewire:", &spec, &error));
    EXPECT_NE(error.find("pipewire:NODE"), std::string::npos) << error;

    for (const char* plugin : {"lavrate", "samplerate_best", "speexrate_medium", "jack", "oss",
                               "upmix", "vdownmix", "lavrate:foo"})
        EXPECT_TRUE(IsAlsaPluginPcm(plugin)) << plugin;
    for (const char* pcm : {"default", "pulse", "pipewire", "hw:CARD=PCH,DEV=0", "sysdefault",
                            "front:CARD=PCH,DEV=0", "jackson", "osscar"})
        EXPECT_FALSE(IsAlsaPluginPcm(pcm)) << pcm;
}

}  // namespace
}  // namespace qv

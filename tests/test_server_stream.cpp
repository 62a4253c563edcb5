// The sound-server backends' shared pieces without a server: the ring between the server's
// thread and the device thread, the call's stream volume (kept, applied, outside changes
// reported, our own echoes not), its mixer device, and the device names of the servers.
#include <gtest/gtest.h>

#include <cmath>
#include <condition_variable>
#include <cstring>
#include <limits>
#include <mutex>
#include <numeric>
#include <vector>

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

// Mixer volume lines against the fake mixer: the microphone search, the usable and unusable
// line states, percent-to-mixer-unit scaling over any range, stereo lines, change notices,
// replacement and release of the line objects, and the lines the control logs.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

#include "control/quorvel_ctrl.h"
#include "platform/fake/fake_mixer.h"
#include "platform/fake/fake_socket_wait.h"
#include "platform/fake/fake_sockets.h"
#include "platform/fake/fake_timer.h"
#include "platform/fake/fake_wave.h"
#include "platform/linux/mixer_devices.h"
#include "platform/select.h"
#include "platform/soft_volume.h"
#include "support/test_support.h"
#include "volume/volume_line.h"

namespace qv {
namespace {

using Line = CMixerTable::Line;
using fake::CFakeMixer;

// Each volume control has its own id, so a recorded write or notice can be traced to one line.
constexpr DWORD kLineInVolume = 10;
constexpr DWORD kMicVolume = 11;
constexpr DWORD kCdVolume = 12;
constexpr DWORD kWaveOutVolume = 21;

// Builds a line with a single volume control whose starting value is lo, the bottom of its range.
// Tests that need a different earlier level build their line by hand.
Line Source(DWORD type, DWORD volumeId, DWORD lo = 0, DWORD hi = 65535, DWORD flags = 0,
            DWORD channels = 1) {
    return CFakeMixer::MakeLine(type, channels, {CFakeMixer::Volume(volumeId, lo, hi, lo, flags)});
}
Line Mic(DWORD id = kMicVolume, DWORD lo = 0, DWORD hi = 65535, DWORD flags = 0, DWORD ch = 1) {
    return Source(MIXERLINE_COMPONENTTYPE_SRC_MICROPHONE, id, lo, hi, flags, ch);
}
// Stereo unless told otherwise, so a write to the speaker line carries two values where the
// microphone's carries one.
Line WaveOut(DWORD lo = 0, DWORD hi = 65535, DWORD flags = 0, DWORD ch = 2) {
    return Source(MIXERLINE_COMPONENTTYPE_SRC_WAVEOUT, kWaveOutVolume, lo, hi, flags, ch);
}
Line LineIn() {
    return Source(MIXERLINE_COMPONENTTYPE_SRC_LINE, kLineInVolume);
}
Line Cd() {
    return Source(MIXERLINE_COMPONENTTYPE_SRC_COMPACTDISC, kCdVolume);
}

// Installs fakes for the whole platform and puts one control on top of them. The fakes are
// declared before m_scope, so they exist when their addresses are taken and outlive both the scope
// and the control.
class VolumeLinesTest : public ::testing::Test {
protected:
    VolumeLinesTest() : m_scope(Fakes()) {
        // Drains what an earlier test left queued, since some tests check the exact number of
        // messages pumped.
        while (PumpMessages() > 0) {
        }
        // Taken before the control exists, so any window created later, the control's own
        // included, counts in MixerWindows().
        m_baseWindows = LiveWindowCount();
        control = std::make_unique<CQuorvelCtrl>();
        // Drops whatever the control's construction recorded, so tests can compare the complete
        // call list from here on.
        fake::Calls().Clear();
    }
    ~VolumeLinesTest() override {
        // The control goes while the fakes are still installed, because releasing its lines calls
        // into the mixer. The pump then clears leftover messages for the next test.
        control.reset();
        while (PumpMessages() > 0) {
        }
    }

    Platform Fakes() {
        Platform p;
        p.sockets = &sockets;
        p.timer = &timer;
        p.socketWait = &socketWait;
        p.wave = &wave;
        p.mixer = &mixer;
        return p;
    }

    // Line-in, microphone, CD under wave-in; wave-out under the speakers.
    void StandardMixer() { mixer.AddCaptureAndPlayback({LineIn(), Mic(), Cd()}, {WaveOut()}); }

    // Runs InitVolumeLines and delivers the notices its writes caused, then forgets the calls.
    BOOL Init() {
        const BOOL ok = control->InitVolumeLines();
        // A write to a control causes change notices, which wait in the queue. Delivering them
        // here keeps them out of later counts.
        while (PumpMessages() > 0) {
        }
        return ok;
    }
    // Separate from Init so that a test can still inspect the calls and writes of the start
    // itself, and clear them when only later ones matter.
    void Forget() {
        fake::Calls().Clear();
        mixer.ClearWrites();
        log.Clear();
    }
    std::vector<std::string> MixerCalls() const {
        std::vector<std::string> out;
        for (const auto& e : fake::Calls().Names())
            if (e.rfind("mixer", 0) == 0) out.push_back(e);
        return out;
    }
    // Counts windows above the fixture's baseline. A test that also creates the control's window
    // must subtract that one itself.
    int MixerWindows() const { return LiveWindowCount() - m_baseWindows; }

    fake::CFakeSockets sockets;
    fake::CFakeTimer timer;
    fake::CFakeSocketWait socketWait;
    fake::CFakeWave wave;
    CFakeMixer mixer;
    ScopedPlatform m_scope;
    test::LogCapture log;
    std::unique_ptr<CQuorvelCtrl> control;
    int m_baseWindows = 0;
};

// --- the microphone search ------------------------------------------------------------------
struct SearchCase {
    const char* name;
    // Listed in mixer order: the position in this vector is the source index the search reports.
    std::vector<DWORD> sourceTypes;
    std::uint32_t expected;  // 0xFFFFFFFF: none
};

class MicrophoneSearchTest : public VolumeLinesTest,
                             public ::testing::WithParamInterface<SearchCase> {};

TEST_P(MicrophoneSearchTest, FirstMicInSourceOrderWins) {
    std::vector<Line> sources;
    // Each source gets its own control id, so two microphones differ only by id and position.
    DWORD id = 30;
    for (DWORD t : GetParam().sourceTypes) sources.push_back(Source(t, id++));
    mixer.AddCaptureAndPlayback(sources, {WaveOut()});
    std::uint32_t index = 0xFFFFFFFF;
    // The walk succeeds even when no microphone is found. Absence shows only in the index, which
    // keeps the 0xFFFFFFFF set before the call.
    EXPECT_TRUE(ForEachWaveInSource(&FindMicrophoneSource, reinterpret_cast<DWORD_PTR>(&index)));
    EXPECT_EQ(GetParam().expected, index);
    // The walk stops at the microphone: one source read per index up to it.
    const auto calls = MixerCalls();
    const auto reads = std::count(calls.begin(), calls.end(), "mixerGetLineInfoA");
    // The leading 1 is the read of the wave-in destination. With the microphone at index 1 that
    // makes 1 + 2 = 3 reads; with two sources and no microphone it is 1 + 2 = 3 as well, and with
    // no sources just 1.
    const std::size_t expectedReads =
        1 + (GetParam().expected == 0xFFFFFFFF ? GetParam().sourceTypes.size()
                                               : GetParam().expected + 1);
    EXPECT_EQ(static_cast<long>(expectedReads), reads);
    // Stopping early at the microphone must still close the mixer the walk opened.
    EXPECT_EQ(0, mixer.OpenHandleCount());
}

INSTANTIATE_TEST_SUITE_P(
    Sources, MicrophoneSearchTest,
    ::testing::Values(
        SearchCase{"LineMicCd",
                   {MIXERLINE_COMPONENTTYPE_SRC_LINE, MIXERLINE_COMPONENTTYPE_SRC_MICROPHONE,
                    MIXERLINE_COMPONENTTYPE_SRC_COMPACTDISC},
                   1},
        SearchCase{"TwoMicrophones",
                   {MIXERLINE_COMPONENTTYPE_SRC_LINE, MIXERLINE_COMPONENTTYPE_SRC_MICROPHONE,
                    MIXERLINE_COMPONENTTYPE_SRC_MICROPHONE},
                   1},
        SearchCase{"MicrophoneFirst", {MIXERLINE_COMPONENTTYPE_SRC_MICROPHONE}, 0},
        SearchCase{"None",
                   {MIXERLINE_COMPONENTTYPE_SRC_LINE, MIXERLINE_COMPONENTTYPE_SRC_COMPACTDISC},
                   0xFFFFFFFF},
        SearchCase{"NoSources", {}, 0xFFFFFFFF}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(VolumeLinesTest, TheMicrophoneLineIsTheSourceFoundAtItsIndex) {
    StandardMixer();
    ASSERT_EQ(TRUE, Init());
    ASSERT_TRUE(control->m_pMicLine);
    EXPECT_EQ(1u, control->m_pMicLine->SourceIndex());
    EXPECT_EQ(kMicVolume, control->m_pMicLine->ControlId());
    EXPECT_EQ(0x00010001u, control->m_pMicLine->LineId());  // source 1 of destination 1
    EXPECT_EQ(kWaveOutVolume, control->m_pSpeakerLine->ControlId());
    EXPECT_TRUE(log.Lines().empty());
}

// --- how a line object finds and opens its mixer --------------------------------------------
TEST_F(VolumeLinesTest, ALineFindsItsMixerByTheDefaultDeviceAndWatchesIt) {
    StandardMixer();
    CWaveOutVolume line;
    EXPECT_EQ((std::vector<std::string>{
                  "mixerGetNumDevs()", "waveOutOpen(WAVE_MAPPER, 22050Hz 1ch 16bit, null)",
                  "mixerGetID(HWAVEOUT)", "waveOutClose()", "mixerOpen(0, window)",
                  "mixerGetLineInfoA(COMPONENTTYPE 0x1008)",
                  "mixerGetLineControlsA(ONEBYTYPE 0x00000000 VOLUME)"}),
              fake::Calls().Entries());
    // Constructing the object registers it as the target for its kind's notices, without any help
    // from the control.
    EXPECT_EQ(&line, WaveOutVolumeTarget());
    EXPECT_EQ(2u, line.Channels());
    EXPECT_EQ(65535, line.GetMaxValue());
    EXPECT_EQ(65535, line.GetSteps());
}

// Each kind's hidden notification window, by its own class and title.
TEST_F(VolumeLinesTest, EachKindWatchesItsMixerThroughAHiddenWindowOfItsOwn) {
    StandardMixer();
    // Index 1 is the microphone in the standard mixer, after line-in at 0.
    CInputVolume mic(1);
    CWaveOutVolume speaker;
    const std::pair<HWND, std::pair<const char*, const char*>> windows[] = {
        {mic.Window(), {"Input Volume Msg Wnd Class", "Input Volume Msg Wnd"}},
        {speaker.Window(), {"Wave Output Volume Msg Wnd Class", "Wave Output Volume Msg Wnd"}},
    };
    for (const auto& [window, names] : windows) {
        SCOPED_TRACE(names.second);
        WindowInfo info;
        // The class name and title must differ between the kinds, as each kind hands its notices
        // to its own target object.
        ASSERT_TRUE(GetWindowInfo(window, &info));
        EXPECT_EQ(names.first, info.className);
        EXPECT_EQ(names.second, info.text);
        EXPECT_EQ(WS_POPUP | WS_DISABLED, info.style);
        EXPECT_FALSE(info.visible);
        EXPECT_EQ(nullptr, GetParent(window));
    }
    EXPECT_EQ(&mic, InputVolumeTarget());
}

// Each way the walk of the wave-in sources can fail, and what it leaves open (nothing).
struct WalkFailure {
    // The call to fail, and which occurrence of it counting from 1, so that a walk can be broken
    // part of the way through.
    const char* op;
    int nth;
};

class WalkFailureTest : public VolumeLinesTest,
                        public ::testing::WithParamInterface<WalkFailure> {};

TEST_P(WalkFailureTest, IsLoggedAndMakesNoLineObject) {
    StandardMixer();
    // waveInOpen belongs to the fake wave device, the other operations to the fake mixer, and each
    // fake keeps its own failure list.
    if (std::string(GetParam().op) == "waveInOpen")
        wave.Failures().Fail(GetParam().op, MMSYSERR_ALLOCATED, GetParam().nth);
    else
        mixer.Failures().Fail(GetParam().op, MMSYSERR_ERROR, GetParam().nth);
    EXPECT_EQ(FALSE, Init());
    EXPECT_EQ(std::vector<std::string>{"FAILURE: Could not enumerate the input lines!  "},
              log.Texts());
    EXPECT_FALSE(control->m_pMicLine);
    EXPECT_FALSE(control->m_pSpeakerLine);
    // Depending on the step, the wave device or the mixer is already open when the failure comes,
    // and both must be closed on the way out.
    EXPECT_EQ(0, mixer.OpenHandleCount());
    EXPECT_FALSE(wave.CaptureOpen());
    EXPECT_TRUE(mixer.Writes().empty());
}

// Failing the third mixerGetLineInfoA lets the destination and line-in be read and breaks the walk
// at the microphone, with the mixer open and sources already visited.
INSTANTIATE_TEST_SUITE_P(
    Steps, WalkFailureTest,
    ::testing::Values(WalkFailure{"waveInOpen", 1}, WalkFailure{"mixerGetID", 1},
                      WalkFailure{"mixerOpen", 1}, WalkFailure{"mixerGetLineInfoA", 1},
                      WalkFailure{"mixerGetLineInfoA", 3}),
    [](const auto& info) { return std::string(info.param.op) + std::to_string(info.param.nth); });

TEST_F(VolumeLinesTest, WithoutAnyMixerTheWalkFailsAfterAskingTheDevice) {
    // The fake has been given no lines here, so there is no mixer for the capture device to lead
    // to.
    EXPECT_EQ(FALSE, Init());
    EXPECT_EQ(std::vector<std::string>{"FAILURE: Could not enumerate the input lines!  "},
              log.Texts());
    EXPECT_FALSE(wave.CaptureOpen());
}

TEST_F(VolumeLinesTest, WithoutAMicrophoneNoLineIsMadeAndTheMicVolumeTouchesNothing) {
    mixer.AddCaptureAndPlayback({LineIn(), Cd()}, {WaveOut()});
    EXPECT_EQ(FALSE, Init());
    EXPECT_EQ(std::vector<std::string>{"Error: mic volume'ing is not available!  "}, log.Texts());
    EXPECT_FALSE(control->m_pMicLine);
    // The speaker line is not attempted without a microphone, even though this mixer has a usable
    // wave-out.
    EXPECT_FALSE(control->m_pSpeakerLine);
    Forget();
    // Setting a volume without a line is reported as success and makes no call. Callers cannot
    // tell from the result that nothing changed.
    EXPECT_EQ(TRUE, control->SetMicVolume(50));
    EXPECT_EQ(TRUE, control->SetSpkVolume(50));
    EXPECT_TRUE(fake::Calls().Entries().empty());
}

TEST_F(VolumeLinesTest, ADisabledMicrophoneVolumeKeepsTheLineHeldButUnusable) {
    mixer.AddCaptureAndPlayback({Mic(kMicVolume, 0, 65535, MIXERCONTROL_CONTROLF_DISABLED)},
                                {WaveOut()});
    EXPECT_EQ(FALSE, Init());
    EXPECT_EQ(std::vector<std::string>{"Error: mic volume adjustment is not available!  "},
              log.Texts());
    // The object is kept although the start failed, so a non-null pointer does not mean a usable
    // volume. HasVolumeControl() is what tells the two apart.
    ASSERT_TRUE(control->m_pMicLine);
    const CInputVolume& mic = *control->m_pMicLine;
    EXPECT_FALSE(mic.HasVolumeControl());
    EXPECT_TRUE(mic.IsOpen());
    EXPECT_TRUE(mic.IsLineReady());
    // Without a usable control the getters answer -1, which is no valid level, instead of an old
    // or zero value.
    EXPECT_EQ(-1, mic.GetSteps());
    EXPECT_EQ(-1, mic.GetMinValue());
    EXPECT_EQ(-1, mic.GetMaxValue());
    EXPECT_EQ(-1, mic.GetValue());
    EXPECT_EQ(&mic, InputVolumeTarget());
    EXPECT_FALSE(control->m_pSpeakerLine);
    EXPECT_EQ(1, mixer.OpenHandleCount());  // its mixer stays open until it is released
    Forget();
    control->SetMicVolume(50);
    // Bypassing the control's own check shows that the line object refuses the write by itself.
    control->m_pMicLine->SetValue(100);
    EXPECT_TRUE(fake::Calls().Entries().empty());
}

TEST_F(VolumeLinesTest, AMicrophoneLineWithoutVolumeControlReadsZeroedFields) {
    mixer.AddCaptureAndPlayback(
        {CFakeMixer::MakeLine(MIXERLINE_COMPONENTTYPE_SRC_MICROPHONE, 1, {})}, {WaveOut()});
    EXPECT_EQ(FALSE, Init());
    ASSERT_TRUE(control->m_pMicLine);
    EXPECT_FALSE(control->m_pMicLine->HasVolumeControl());
    // With no control found there is no id to hold, and it must read as 0 rather than leftover
    // memory.
    EXPECT_EQ(0u, control->m_pMicLine->ControlId());
}

TEST_F(VolumeLinesTest, AFailedLineOpenLeavesNoWindowBehind) {
    StandardMixer();
    // The first mixerOpen is the walk's, so the second is the first one made by a line object.
    mixer.Failures().Fail("mixerOpen", MMSYSERR_ALLOCATED, 2);  // the microphone line's
    EXPECT_EQ(FALSE, Init());
    EXPECT_EQ(std::vector<std::string>{"Error: mic volume adjustment is not available!  "},
              log.Texts());
    ASSERT_TRUE(control->m_pMicLine);
    EXPECT_FALSE(control->m_pMicLine->IsOpen());
    // The failed object must withdraw as target and destroy its window, although the control goes
    // on holding it.
    EXPECT_EQ(nullptr, InputVolumeTarget());
    EXPECT_EQ(0, MixerWindows());
    EXPECT_EQ(0, mixer.OpenHandleCount());
}

TEST_F(VolumeLinesTest, AMicIndexBeyondTheSourcesFailsTheSearchAndClosesTheLine) {
    StandardMixer();
    // The standard mixer has sources 0 to 2, so 3 is the first index past the end. The mixer does
    // open, and the failed search has to undo that.
    CInputVolume line(3);
    EXPECT_FALSE(line.IsOpen());
    EXPECT_FALSE(line.HasVolumeControl());
    EXPECT_EQ(nullptr, InputVolumeTarget());
    EXPECT_EQ(nullptr, line.Window());
    EXPECT_EQ(0, MixerWindows());
    EXPECT_EQ(0, mixer.OpenHandleCount());
}

// --- starting the lines ---------------------------------------------------------------------
TEST_F(VolumeLinesTest, BothUsableLinesStartAtThreeQuartersMicrophoneFirst) {
    mixer.AddCaptureAndPlayback({LineIn(), Mic(kMicVolume, 100, 300)}, {WaveOut(0, 65535)});
    ASSERT_EQ(TRUE, Init());
    const auto writes = mixer.Writes();
    ASSERT_EQ(2u, writes.size());
    EXPECT_EQ(kMicVolume, writes[0].controlId);
    // 100 + (300 - 100) * 75 / 100 = 250: the minimum is added after scaling. For the speaker
    // 65535 * 75 / 100 is 49151.25, cut to 49151.
    EXPECT_EQ(std::vector<DWORD>{250}, writes[0].values);
    EXPECT_EQ(kWaveOutVolume, writes[1].controlId);
    EXPECT_EQ((std::vector<DWORD>{49151, 49151}), writes[1].values);
    EXPECT_EQ(std::vector<DWORD>{250}, mixer.ControlValues(kMicVolume));
}

TEST_F(VolumeLinesTest, AnUnusableSpeakerLineLeavesTheMicrophoneVolumeAsItWas) {
    for (bool disabled : {true, false}) {
        SCOPED_TRACE(disabled ? "disabled wave-out volume" : "no wave-out line");
        // Each round has a mixer of its own, destroyed at the end of the round. The scope is
        // declared after it and so ends first.
        CFakeMixer local;
        Platform p = CurrentPlatform();
        p.mixer = &local;
        ScopedPlatform scope(p);
        local.AddCaptureAndPlayback(
            {Mic()}, disabled ? std::vector<Line>{WaveOut(0, 65535, MIXERCONTROL_CONTROLF_DISABLED)}
                              : std::vector<Line>{});
        log.Clear();
        EXPECT_EQ(FALSE, control->InitVolumeLines());
        EXPECT_EQ(std::vector<std::string>{"Error: waveout volume'ing is not available!  "},
                  log.Texts());
        // The microphone was found usable, yet no level is written until the speaker line has
        // proved usable too.
        EXPECT_TRUE(local.Writes().empty());
        EXPECT_TRUE(control->m_pMicLine && control->m_pMicLine->HasVolumeControl());
        ASSERT_TRUE(control->m_pSpeakerLine);
        EXPECT_FALSE(control->m_pSpeakerLine->HasVolumeControl());
        // A disabled control leaves the mixer open behind the unusable object, while a missing
        // line closes it at once.
        EXPECT_EQ(disabled, control->m_pSpeakerLine->IsOpen());
        // The lines must be released before the local mixer goes out of scope, as they still hold
        // handles on it.
        control->FreeVolumeLines();
        EXPECT_EQ(0, local.OpenHandleCount());
    }
}

// --- percentages to mixer units --------------------------------------------------------------
struct ScaleCase {
    DWORD minimum, maximum;
    SHORT percent;
    // False means the percentage must be ignored without any mixer call; value is then unused.
    bool written;
    DWORD value;
};

class ScaleTest : public VolumeLinesTest, public ::testing::WithParamInterface<ScaleCase> {};

TEST_P(ScaleTest, MapsThePercentOntoTheRange) {
    const ScaleCase& c = GetParam();
    mixer.AddCaptureAndPlayback({Mic(kMicVolume, c.minimum, c.maximum)},
                                {WaveOut(c.minimum, c.maximum)});
    ASSERT_EQ(TRUE, Init());
    // Both lines get the same range, so one table checks the microphone's and the speaker's
    // scaling alike.
    for (bool mic : {true, false}) {
        Forget();
        // An ignored percentage also returns TRUE, so only the recorded writes show whether it
        // took effect.
        EXPECT_EQ(TRUE, mic ? control->SetMicVolume(c.percent) : control->SetSpkVolume(c.percent));
        const auto writes = mixer.Writes();
        if (!c.written) {
            EXPECT_TRUE(writes.empty());
            EXPECT_TRUE(fake::Calls().Entries().empty());
            continue;
        }
        ASSERT_EQ(1u, writes.size());
        EXPECT_EQ(mic ? kMicVolume : kWaveOutVolume, writes[0].controlId);
        EXPECT_EQ(c.value, writes[0].values[0]);
    }
}

// The limit applies to the scaled value and not to the percentage. On 0 to 50, 101 gives 50.5, cut
// to 50 and written, while 102 gives 51 and is dropped; on 0 to 65535, 101 already gives 66190.
// The ranges that reach 0xFFFFFFFF need arithmetic wider than 32 bits and an unsigned result,
// since 0x80000000 would be negative as a signed value.
INSTANTIATE_TEST_SUITE_P(
    Ranges, ScaleTest,
    ::testing::Values(ScaleCase{0, 65535, 0, true, 0}, ScaleCase{0, 65535, 50, true, 32767},
                      ScaleCase{0, 65535, 75, true, 49151}, ScaleCase{0, 65535, 100, true, 65535},
                      ScaleCase{0, 65535, 101, false, 0}, ScaleCase{0, 65535, -1, false, 0},
                      ScaleCase{0, 65535, 32767, false, 0}, ScaleCase{0, 65535, -32768, false, 0},
                      ScaleCase{0, 50, 101, true, 50}, ScaleCase{0, 50, 102, false, 0},
                      ScaleCase{100, 300, 50, true, 200},
                      // The widest range: (maximum - minimum) * p does not fit 32 bits.
                      ScaleCase{0, 0xFFFFFFFF, 50, true, 0x7FFFFFFF},
                      ScaleCase{0, 0xFFFFFFFF, 100, true, 0xFFFFFFFF},
                      ScaleCase{0x80000000, 0xFFFFFFFF, 100, true, 0xFFFFFFFF},
                      ScaleCase{0x80000000, 0xFFFFFFFF, 0, true, 0x80000000}),
    [](const auto& info) {
        const ScaleCase& c = info.param;
        // Test names cannot hold a minus sign, so -1 on 0 to 65535 becomes From0To65535AtMinus1.
        // The negation is done in int, where -32768 has a positive counterpart.
        return "From" + std::to_string(c.minimum) + "To" + std::to_string(c.maximum) + "At" +
               (c.percent < 0 ? "Minus" + std::to_string(-c.percent) : std::to_string(c.percent));
    });

TEST_F(VolumeLinesTest, AStereoLineGetsOneValueOnBothChannelsAndReportsItsFirst) {
    mixer.AddCaptureAndPlayback({Mic(kMicVolume, 0, 65535, 0, 2)}, {WaveOut()});
    ASSERT_EQ(TRUE, Init());
    Forget();
    control->SetMicVolume(20);
    ASSERT_EQ(1u, mixer.Writes().size());
    // 65535 * 20 / 100 is exactly 13107, written once for each channel in a single call.
    EXPECT_EQ((std::vector<DWORD>{13107, 13107}), mixer.Writes()[0].values);
    EXPECT_EQ("mixerSetControlDetails(11, 13107 13107)", fake::Calls().Entries().back());

    // Another program sets the channels apart: the first channel is the value.
    MIXERCONTROLDETAILS_UNSIGNED v[2] = {{1000}, {2000}};
    MIXERCONTROLDETAILS d{};
    d.cbStruct = sizeof d;
    d.dwControlID = kMicVolume;
    d.cChannels = 2;
    // The size of one channel's value, not of the whole array; cChannels says how many follow.
    d.cbDetails = 4;
    d.paDetails = v;
    // With flags 0 the object argument is a mixer number and not an open handle, so this write
    // goes to mixer 0 from outside the line objects.
    ASSERT_EQ(MMSYSERR_NOERROR,
              mixer.mixerSetControlDetails(reinterpret_cast<HMIXEROBJ>(std::uintptr_t{0}), &d, 0));
    EXPECT_EQ(1000, control->m_pMicLine->GetValue());
    EXPECT_EQ("mixerGetControlDetailsA(11, 2ch)", fake::Calls().Entries().back());
}

TEST_F(VolumeLinesTest, AFailedReadIsMinusOne) {
    StandardMixer();
    ASSERT_EQ(TRUE, Init());
    // Armed after the start, so only the read below meets the failure. The caller must treat -1 as
    // no value and not as a level.
    mixer.Failures().Fail("mixerGetControlDetailsA", MMSYSERR_ERROR);
    EXPECT_EQ(-1, control->m_pMicLine->GetValue());
}

// --- change notices -------------------------------------------------------------------------
std::vector<std::pair<std::uint32_t, std::uint32_t>> g_sunk;
// The sink is a plain function pointer and cannot capture anything, so it records into a global.
// Each test clears that before pumping.
void Sink(std::uint32_t value, std::uint32_t user) {
    g_sunk.emplace_back(value, user);
}

TEST_F(VolumeLinesTest, OnlyANoticeForItsOwnControlIsReadAndReachesTheSink) {
    StandardMixer();
    ASSERT_EQ(TRUE, Init());
    Forget();
    auto reads = [] {
        const auto n = fake::Calls().Names();
        return std::count(n.begin(), n.end(), "mixerGetControlDetailsA");
    };
    // A foreign control: nothing read.
    mixer.ChangeControl(kCdVolume, 5);
    EXPECT_EQ(0, reads());         // nothing happens before the owner thread pumps
    // Both lines watch the same mixer, so each window is told of every control. The lines
    // themselves filter by control id.
    EXPECT_EQ(2, PumpMessages());  // one notice per open line object
    EXPECT_EQ(0, reads());
    // Its own control: read once; without a sink nothing else happens.
    mixer.ChangeControl(kMicVolume, 7);
    PumpMessages();
    EXPECT_EQ(1, reads());
    EXPECT_TRUE(mixer.Writes().empty());
    // With a sink the value and the user value arrive.
    g_sunk.clear();
    // The user value comes back unchanged with each notice, which lets one function serve several
    // lines.
    control->m_pSpeakerLine->SetChangeSink(&Sink, 42);
    mixer.ChangeControl(kWaveOutVolume, 9000);
    PumpMessages();
    EXPECT_EQ((std::vector<std::pair<std::uint32_t, std::uint32_t>>{{9000, 42}}), g_sunk);
    // One read for the microphone's notice and one for the speaker's; the value given to the sink
    // needs no second read.
    EXPECT_EQ(2, reads());
}

// --- replacing and releasing -----------------------------------------------------------------
TEST_F(VolumeLinesTest, ASecondStartKeepsOneObjectOfEachKindOnTheNewTargets) {
    StandardMixer();
    ASSERT_EQ(TRUE, Init());
    const CInputVolume* firstMic = control->m_pMicLine.get();
    ASSERT_EQ(TRUE, Init());
    EXPECT_NE(nullptr, control->m_pMicLine.get());
    // Replacing a line must leave the newer object registered. An older one that cleared the
    // target as it went would cut off the notices.
    EXPECT_EQ(control->m_pMicLine.get(), InputVolumeTarget());
    EXPECT_EQ(control->m_pSpeakerLine.get(), WaveOutVolumeTarget());
    // One mixer handle for each line. Four would mean that the first pair was never closed.
    EXPECT_EQ(2, mixer.OpenHandleCount());
    EXPECT_EQ(2, MixerWindows());
    (void)firstMic;
}

TEST_F(VolumeLinesTest, AStartAfterAFailedStartLeavesOneObjectOfEachKind) {
    StandardMixer();
    control->CreateControlWindow(nullptr, RECT{0, 0, 200, 100});
    // The control's own window is counted here, so the differences below cover just the lines'
    // windows.
    const int withControl = MixerWindows();
    // The capture device's own open fails (the first two opens identify the mixer).
    wave.Failures().Fail("waveInOpen", MMSYSERR_ALLOCATED, 3);
    // This start fails after the volume lines have been made. The next one must replace or reuse
    // them and not add a second pair.
    EXPECT_EQ(FALSE, control->StartAudio());
    EXPECT_EQ(TRUE, control->StartAudio());
    EXPECT_TRUE(control->m_pMicLine && control->m_pMicLine->HasVolumeControl());
    EXPECT_EQ(control->m_pMicLine.get(), InputVolumeTarget());
    EXPECT_EQ(control->m_pSpeakerLine.get(), WaveOutVolumeTarget());
    EXPECT_EQ(2, mixer.OpenHandleCount());
    EXPECT_EQ(2, MixerWindows() - withControl);
    control->EndAudio();
    EXPECT_EQ(0, mixer.OpenHandleCount());
    EXPECT_EQ(0, MixerWindows() - withControl);
}

// What the lines held before a start goes back on every way out: the end, a start that fails
// after the lines were set (the capture or the playout device will not open), and the
// control's destruction while the link runs.
TEST_F(VolumeLinesTest, TheVolumesGoBackOnEveryWayOut) {
    // The open counts come from the steps before the device's own: waveInOpen is called by the
    // walk and by the microphone line, so capture is the third, while only the speaker line calls
    // waveOutOpen before playout, the second.
    const struct {
        const char* way;
        const char* failingOpen;  // the device's own open that fails, or null
        int nth;                  // which open of its kind that is: the first ones find the mixer
    } cases[] = {{"EndAudio", nullptr, 0},
                 {"a failed capture open", "waveInOpen", 3},
                 {"a failed playout open", "waveOutOpen", 2},
                 {"the control destroyed", nullptr, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.way);
        // Fresh fakes for each case, so that the failure counts and the starting levels of 1000
        // and 2000 do not carry over.
        CFakeMixer local;
        fake::CFakeWave localWave;
        Platform p = CurrentPlatform();
        p.mixer = &local;
        p.wave = &localWave;
        ScopedPlatform scope(p);
        local.AddCaptureAndPlayback(
            {LineIn(), CFakeMixer::MakeLine(MIXERLINE_COMPONENTTYPE_SRC_MICROPHONE, 1,
                                            {CFakeMixer::Volume(kMicVolume, 0, 65535, 1000)})},
            {CFakeMixer::MakeLine(MIXERLINE_COMPONENTTYPE_SRC_WAVEOUT, 2,
                                  {CFakeMixer::Volume(kWaveOutVolume, 0, 65535, 2000)})});
        auto ctl = std::make_unique<CQuorvelCtrl>();
        ctl->CreateControlWindow(nullptr, RECT{0, 0, 200, 100});
        if (c.failingOpen) localWave.Failures().Fail(c.failingOpen, MMSYSERR_ALLOCATED, c.nth);
        const BOOL started = ctl->StartAudio();
        EXPECT_EQ(c.failingOpen ? FALSE : TRUE, started);
        if (started) {
            // Shows that the start really moved the level from 1000 to 49151. Without this, the
            // 1000 found at the end would prove nothing.
            EXPECT_EQ(std::vector<DWORD>{49151}, local.ControlValues(kMicVolume));
            if (std::string(c.way) == "EndAudio") ctl->EndAudio();
        }
        // For the destroyed control this is the step that restores the volumes. After EndAudio it
        // also shows that destruction does not disturb what was already put back.
        ctl.reset();
        while (PumpMessages() > 0) {
        }
        EXPECT_EQ(std::vector<DWORD>{1000}, local.ControlValues(kMicVolume));
        // One starting value of 2000 covers both channels, and both must return to it.
        EXPECT_EQ((std::vector<DWORD>{2000, 2000}), local.ControlValues(kWaveOutVolume));
    }
}

TEST_F(VolumeLinesTest, AfterReleaseNothingIsLeftAndALateNoticeFindsNoTarget) {
    StandardMixer();
    ASSERT_EQ(TRUE, Init());
    EXPECT_EQ(2, MixerWindows());
    mixer.ChangeControl(kMicVolume, 1);  // queued, not yet delivered
    control->FreeVolumeLines();
    EXPECT_FALSE(control->m_pMicLine);
    EXPECT_FALSE(control->m_pSpeakerLine);
    EXPECT_EQ(0, MixerWindows());
    EXPECT_EQ(0, mixer.OpenHandleCount());
    EXPECT_EQ(nullptr, InputVolumeTarget());
    EXPECT_EQ(nullptr, WaveOutVolumeTarget());
    const auto names = fake::Calls().Names();
    EXPECT_EQ(3, std::count(names.begin(), names.end(), "mixerClose"));  // the walk, both lines
    Forget();
    // The queued notice went away with the window it was addressed to, so there is nothing to
    // dispatch.
    EXPECT_EQ(0, PumpMessages());
    mixer.ChangeControl(kMicVolume, 2);
    // With no mixer handle open there is no window to notify, so the change queues no message.
    EXPECT_EQ(0, PumpMessages());
    EXPECT_TRUE(fake::Calls().Entries().empty());
    EXPECT_EQ(TRUE, control->SetMicVolume(50));
    EXPECT_TRUE(fake::Calls().Entries().empty());
}

TEST_F(VolumeLinesTest, ANoticeToAnOlderWindowReachesTheNewerObject) {
    StandardMixer();
    CInputVolume older(1);
    CInputVolume newer(1);
    EXPECT_EQ(&newer, InputVolumeTarget());
    // The message carries no handle, only the control id. Dispatch goes through the kind's current
    // target and not through the window that received it.
    PostMessageA(older.Window(), MM_MIXM_CONTROL_CHANGE, 0, kMicVolume);
    g_sunk.clear();
    newer.SetChangeSink(&Sink, 1);
    older.SetChangeSink(&Sink, 2);
    PumpMessages();
    ASSERT_EQ(1u, g_sunk.size());
    // User value 1 belongs to the newer object, so the older one, though alive and with a sink of
    // its own, was not called.
    EXPECT_EQ(1u, g_sunk[0].second);
}

// --- the software mixer of the WAV and null devices -----------------------------------------
TEST(SoftwareMixerTest, TheSlidersScaleTheFileDevicesSamples) {
    DeviceSpec none;
    // The null device serves for both directions, so MakeMixer supplies a software mixer. The real
    // control then runs on it with the other parts faked.
    none.kind = DeviceSpec::Kind::Null;
    std::unique_ptr<IMixer> soft = MakeMixer(none, none);
    ASSERT_TRUE(soft);
    fake::CFakeSockets sockets;
    fake::CFakeTimer timer;
    fake::CFakeSocketWait socketWait;
    fake::CFakeWave wave;
    Platform p;
    p.sockets = &sockets;
    p.timer = &timer;
    p.socketWait = &socketWait;
    p.wave = &wave;
    p.mixer = soft.get();
    ScopedPlatform scope(p);
    {
        CQuorvelCtrl control;
        ASSERT_EQ(TRUE, control.InitVolumeLines());
        // The start's three quarters reaches the shared volumes directly: 65535 * 75 / 100 =
        // 49151.
        EXPECT_EQ(49151u, SoftVolumes().capture.load());
        EXPECT_EQ(49151u, SoftVolumes().playback.load());
        control.SetMicVolume(20);
        control.SetSpkVolume(100);
        EXPECT_EQ(13107u, SoftVolumes().capture.load());
        EXPECT_EQ(65535u, SoftVolumes().playback.load());
        // Reading through the line gives the stored level back, so the mixer and the shared
        // volumes hold the same value.
        EXPECT_EQ(13107, control.m_pMicLine->GetValue());
        control.FreeVolumeLines();
    }
    while (PumpMessages() > 0) {
    }
    // These volumes are shared by the whole process. Put back to full, they do not scale the
    // samples of tests that run later.
    SoftVolumes().capture = SoftwareVolumes::kMax;
    SoftVolumes().playback = SoftwareVolumes::kMax;
}

// Which ALSA element the volume lines drive: PCM over Master for the wave-out stream, Mic
// over Capture for the microphone; the one passed over is its destination's own volume.
TEST(AlsaMixerRoleTest, ThePreferredElementIsDrivenTheOtherIsTheDestination) {
    using R = mixerdev::ElementRole;
    // The two role lists run parallel to names: entry i is the role of element i in that
    // direction.
    struct Case {
        std::vector<std::string> names;
        std::vector<R> playback;
        std::vector<R> capture;
    };
    // A role depends on what else is present. Master alone is driven, but beside PCM it becomes
    // the destination's volume. Capture does the same beside Mic, and is driven when only Line
    // accompanies it.
    const Case cases[] = {
        {{"Master", "PCM", "Headphone"},
         {R::DestinationVolume, R::DrivenSource, R::OtherSource},
         {R::OtherSource, R::OtherSource, R::OtherSource}},
        {{"Master"}, {R::DrivenSource}, {R::OtherSource}},
        {{"PCM"}, {R::DrivenSource}, {R::OtherSource}},
        {{"Capture", "Mic", "Line"},
         {R::OtherSource, R::OtherSource, R::OtherSource},
         {R::DestinationVolume, R::DrivenSource, R::OtherSource}},
        {{"Line", "Capture"}, {R::OtherSource, R::OtherSource}, {R::OtherSource, R::DrivenSource}},
        {{"Mic"}, {R::OtherSource}, {R::DrivenSource}},
    };
    for (const auto& c : cases) {
        for (std::size_t i = 0; i < c.names.size(); ++i) {
            SCOPED_TRACE(c.names[i] + " among " + std::to_string(c.names.size()));
            // The whole list goes in with each name, because one name alone cannot settle the
            // role.
            EXPECT_EQ(c.playback[i], mixerdev::PlaybackElementRole(c.names[i], c.names));
            EXPECT_EQ(c.capture[i], mixerdev::CaptureElementRole(c.names[i], c.names));
        }
    }
}

// A named ALSA device's mixer is its card's control device.
TEST(AlsaMixerNameTest, APcmNameLeadsToItsCardsControlDevice) {
    // The device number is dropped and only the card is kept, given either by position or after
    // CARD=. A name without a card part, such as pulse, passes through unchanged, and hw: with
    // nothing after it falls back to default.
    const std::pair<const char*, const char*> cases[] = {
        {"hw:1,0", "hw:1"},
        {"plughw:0", "hw:0"},
        {"plughw:CARD=PCH,DEV=0", "hw:PCH"},
        {"sysdefault:CARD=Headset", "hw:Headset"},
        {"default", "default"},
        {"pulse", "pulse"},
        {"hw:", "default"},
    };
    for (const auto& [pcm, ctl] : cases) EXPECT_EQ(ctl, mixerdev::AlsaControlNameFor(pcm)) << pcm;
}

}  // namespace
}  // namespace qv

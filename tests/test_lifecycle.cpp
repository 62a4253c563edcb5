// Start and stop of the link: the order of the platform calls across the families, each
// failing step with its lines and what a failed start leaves behind (nothing), the random
// values of a run, and the timer never outliving the link or the control.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <set>

#include "control/quorvel_ctrl.h"
#include "link/link_state.h"
#include "platform/fake/fake_mixer.h"
#include "support/fake_platform.h"
#include "support/test_support.h"

namespace qv {
namespace {

// Names that pick the entries to keep from the call log. "time" covers timeBeginPeriod and
// timeEndPeriod, and "wave" covers both waveIn and waveOut calls. SetPropA and mixerClose are
// absent, so a test that wants them passes them to Sequence().
const std::vector<std::string> kFamilies = {
    "socket",      "WSASocketA",  "setsockopt", "bind", "ioctlsocket", "WSAIoctl",
    "WSAJoinLeaf", "closesocket", "time",       "wave", "WSAPoll"};

std::vector<std::string> Repeat(const std::string& name, int n) {
    return std::vector<std::string>(static_cast<std::size_t>(n), name);
}

std::vector<std::string> Concat(std::initializer_list<std::vector<std::string>> parts) {
    std::vector<std::string> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

class LifecycleTest : public ::testing::Test {
protected:
    // Both logs are emptied last, so a test sees only the calls and lines it causes itself, not
    // those of creating the window and setting the addresses.
    void SetUp() override {
        control.CreateControlWindow(nullptr, RECT{0, 0, 200, 100});
        control.SetLocalAddress("127.0.0.1", 5004);
        control.SetRemoteAddress("127.0.0.1", 5006);
        fake::Calls().Clear();
        log.Clear();
    }
    // The observer set by WatchProperty() captures this fixture, while the call log is reached
    // through a global function. It has to be removed here, before the members are destroyed, or a
    // later call would reach a dead object.
    void TearDown() override { fake::Calls().SetObserver(nullptr); }

    // A mixer with a usable microphone and wave-out line, so the link makes line objects.
    void UseMixer() {
        mixer.AddCaptureAndPlayback(
            {fake::CFakeMixer::MakeLine(MIXERLINE_COMPONENTTYPE_SRC_MICROPHONE, 1,
                                        {fake::CFakeMixer::Volume(11, 0, 65535)})},
            {fake::CFakeMixer::MakeLine(MIXERLINE_COMPONENTTYPE_SRC_WAVEOUT, 2,
                                        {fake::CFakeMixer::Volume(21, 0, 65535)})});
        // Only the mixer is exchanged: the copy keeps the other fakes of the current platform, so
        // their calls still reach the same log. The optional lets a test install this scope
        // midway, and it has to be in place before StartAudio().
        Platform p = CurrentPlatform();
        p.mixer = &mixer;
        withMixer.emplace(p);
    }
    // Puts "SetPropA(@, set)" or "SetPropA(@, null)" into the call log before the first call
    // that follows a change of the control's window property; NoteProperty() after the last.
    void WatchProperty() {
        // The present value is the baseline, so only changes made after this point are noted.
        property = GetPropA(control.GetSafeHwnd(), "@");
        fake::Calls().SetObserver([this] { NoteProperty(); });
    }
    // Changes are found by comparing, not by intercepting the call. Two changes between two logged
    // calls show up as their net effect, and setting the same value again is not seen.
    void NoteProperty() {
        void* now = GetPropA(control.GetSafeHwnd(), "@");
        if (now == property) return;
        // Stored before the entry is added, so that if adding it runs the observer again, the
        // comparison above finds no change and the nesting ends.
        property = now;
        fake::Calls().Add(now ? "SetPropA(@, set)" : "SetPropA(@, null)");
    }

    // The link's own lines, without what the mixer reports (its own tests cover that).
    std::vector<std::string> LinkLines() const {
        // The filter works on substrings, so any line containing "volume" is dropped, whoever
        // logged it. A test that expects such a line has to read log.Texts() itself.
        std::vector<std::string> out;
        for (const auto& t : log.Texts())
            if (t.find("input lines") == std::string::npos &&
                t.find("volume") == std::string::npos &&
                t.find("microphone or the waveout") == std::string::npos &&
                t.find("device opened") == std::string::npos &&
                t.find("device closed") == std::string::npos)
                out.push_back(t);
        return out;
    }
    // The link's own calls, in order: the mixer's short probes of the default devices (an
    // open at 22050 Hz without callback, closed at once) are its own business.
    static std::vector<std::string> Sequence(const std::vector<std::string>& more = {}) {
        std::vector<std::string> out;
        bool skipClose = false;
        // The extra names join the same filter call rather than a second one, which keeps the
        // result in the order in which the calls were made across families.
        std::vector<std::string> families = kFamilies;
        families.insert(families.end(), more.begin(), more.end());
        for (const auto& e : fake::Calls().Filtered(families)) {
            // The arguments are cut off: "SetPropA(@, null)" becomes "SetPropA". A test that cares
            // about arguments has to ask the call log directly.
            const std::string name = e.substr(0, e.find('('));
            if (name.rfind("wave", 0) == 0 && name.find("Open") != std::string::npos &&
                e.find("22050Hz") != std::string::npos) {
                skipClose = true;
                continue;
            }
            // Only a close that directly follows a dropped probe is dropped with it. The search is
            // case-sensitive, so "closesocket" never counts as such a close.
            if (skipClose && name.find("Close") != std::string::npos) {
                skipClose = false;
                continue;
            }
            // Any other call in between ends the pairing, so the close of a device the link really
            // opened stays in the result.
            skipClose = false;
            out.push_back(name);
        }
        return out;
    }

    // Members are destroyed in reverse order: the control goes first, while the log and the
    // platform still exist, then the scope that installed the mixer, then the mixer and the fakes.
    // Moving the control up would let its destructor run against fakes that are gone.
    test::CFakePlatform fakes;
    fake::CFakeMixer mixer;
    std::optional<ScopedPlatform> withMixer;
    void* property = nullptr;
    test::LogCapture log;
    CQuorvelCtrl control;
};

// The calls for an ordinary local address. A group address takes another path, which begins with
// WSASocketA and ends with WSAJoinLeaf.
const std::vector<std::string> kSocketUp = {"socket", "setsockopt", "bind", "ioctlsocket"};
const std::vector<std::string> kTimerUp = {"timeBeginPeriod", "WSAPollStart"};
// Five buffers, each prepared and queued before the next one is touched, hence the alternating
// pairs. Recording starts only once all five are queued.
const std::vector<std::string> kCaptureUp =
    Concat({{"waveInOpen"},
            {"waveInPrepareHeader", "waveInAddBuffer", "waveInPrepareHeader", "waveInAddBuffer",
             "waveInPrepareHeader", "waveInAddBuffer", "waveInPrepareHeader", "waveInAddBuffer",
             "waveInPrepareHeader", "waveInAddBuffer"},
            {"waveInStart"}});
// The five playout buffers are only prepared here. No waveOutWrite belongs to the start.
const std::vector<std::string> kPlayoutUp =
    Concat({{"waveOutOpen"}, Repeat("waveOutPrepareHeader", 5)});
// The reset has to come before the unprepare calls: it hands queued buffers back, and the wave API
// refuses to unprepare a buffer that is still queued.
const std::vector<std::string> kCaptureDown =
    Concat({{"waveInStop", "waveInReset"}, Repeat("waveInUnprepareHeader", 5), {"waveInClose"}});
const std::vector<std::string> kPlayoutDown =
    Concat({{"waveOutReset"}, Repeat("waveOutUnprepareHeader", 5), {"waveOutClose"}});

// The window property and the mixer lines are part of the order: the property is cleared
// before anything is released, and the lines go only after both devices are closed.
TEST_F(LifecycleTest, StartAndEndRunTheirStepsInOrder) {
    UseMixer();
    WatchProperty();
    ASSERT_EQ(TRUE, control.StartAudio());
    // SetPropA leads the list, so the window property is already set when the first socket call is
    // made.
    EXPECT_EQ(Concat({{"SetPropA"}, kSocketUp, kTimerUp, kCaptureUp, kPlayoutUp}),
              Sequence({"SetPropA"}));
    EXPECT_EQ(1, control.m_started);
    EXPECT_EQ(1, Link().transmitting.load());
    EXPECT_EQ(0, Link().captureStopped.load());
    EXPECT_EQ(1, Link().playoutReady.load());
    EXPECT_EQ(&control, GetPropA(control.GetSafeHwnd(), "@"));
    EXPECT_EQ(control.GetSafeHwnd(), Link().controlWindow.load());
    // The receive side waits on the link's socket instead of polling it on a timer.
    EXPECT_EQ(1u, fakes.socketWait.LiveWaits());
    EXPECT_TRUE(fakes.timer.Timers().empty());
    EXPECT_EQ(1u, fake::Calls()
                      .Filtered({"WSAPollStart(" + std::to_string(Link().udpSocket.load()) + ")"})
                      .size());

    // Shows that the line objects exist while the link runs. Without this, the null checks after
    // the stop would prove nothing.
    ASSERT_NE(nullptr, control.m_pMicLine);
    ASSERT_NE(nullptr, control.m_pSpeakerLine);
    fake::Calls().Clear();
    ASSERT_EQ(TRUE, control.EndAudio());
    // The observer runs only when a call is logged, so a change after the last call would be
    // missed without this look.
    NoteProperty();
    // The wait ends before its socket is closed, and both come before the devices go down. The
    // timer resolution taken first is given back last.
    EXPECT_EQ(Concat({{"SetPropA", "WSAPollStop", "closesocket"},
                      kCaptureDown,
                      kPlayoutDown,
                      {"mixerClose", "mixerClose", "timeEndPeriod"}}),
              Sequence({"SetPropA", "mixerClose"}));
    // Sequence() drops arguments, so this checks that the one change was a clearing and that the
    // property was not set again.
    EXPECT_EQ((std::vector<std::string>{"SetPropA(@, null)"}),
              fake::Calls().Filtered({"SetPropA"}));
    EXPECT_EQ(nullptr, control.m_pMicLine);
    EXPECT_EQ(nullptr, control.m_pSpeakerLine);
    EXPECT_EQ(0, control.m_started);
    EXPECT_EQ(0, Link().transmitting.load());
    EXPECT_EQ(INVALID_SOCKET, Link().udpSocket.load());
    EXPECT_EQ(nullptr, GetPropA(control.GetSafeHwnd(), "@"));
    EXPECT_EQ(0u, fakes.socketWait.LiveWaits());
    EXPECT_TRUE(fakes.timer.ActivePeriods().empty());
    // The streamed part is evaluated only when the expectation fails, so element 0 is never read
    // from an empty list.
    EXPECT_TRUE(LinkLines().empty()) << LinkLines()[0];
}

TEST_F(LifecycleTest, StartingTwiceOrEndingTwiceChangesNothing) {
    ASSERT_EQ(TRUE, control.StartAudio());
    const auto seq = Link().sequenceNumber.load();
    const auto ts = Link().timestamp.load();
    const auto ssrc = Link().ssrc.load();
    fake::Calls().Clear();
    EXPECT_EQ(TRUE, control.StartAudio());
    // All entries are looked at here, not just the link's families, so a second start may make no
    // logged call of any kind.
    EXPECT_TRUE(fake::Calls().Entries().empty());
    EXPECT_EQ(seq, Link().sequenceNumber.load());
    EXPECT_EQ(ts, Link().timestamp.load());
    EXPECT_EQ(ssrc, Link().ssrc.load());
    EXPECT_EQ(TRUE, control.EndAudio());
    fake::Calls().Clear();
    // The stop above did the work; these two find the link already stopped and still report TRUE.
    EXPECT_EQ(TRUE, control.EndAudio());
    EXPECT_EQ(TRUE, control.EndAudio());
    EXPECT_TRUE(fake::Calls().Entries().empty());
}

// Starts in quick succession (as members of one group started together) draw values that
// differ, within the ranges the link has always kept.
TEST_F(LifecycleTest, StartsInTheSameSecondDrawDifferentValuesInTheirRanges) {
    std::set<std::uint32_t> ssrcs, timestamps, sequences;
    constexpr int kStarts = 16;
    for (int i = 0; i < kStarts; ++i) {
        ASSERT_EQ(TRUE, control.StartAudio());
        const auto seq = Link().sequenceNumber.load();
        const auto ts = Link().timestamp.load();
        const auto ssrc = Link().ssrc.load();
        EXPECT_LE(seq, 32767);
        // The mask picks the top bit of each 16-bit half, so neither half may exceed 0x7FFF:
        // 0x7FFF7FFF passes, 0x00008000 does not.
        EXPECT_EQ(0u, ts & 0x80008000u);
        EXPECT_EQ(0u, ssrc & 0x80008000u);
        ssrcs.insert(ssrc);
        timestamps.insert(ts);
        sequences.insert(seq);
        // The stop is needed for the next draw, because a start on a running link keeps the old
        // values.
        control.EndAudio();
    }
    // These values have 30 free bits, so with an even draw a repeat among 16 (120 pairs) has odds
    // of about one in nine million, and full distinctness can be demanded.
    EXPECT_EQ(static_cast<std::size_t>(kStarts), ssrcs.size());
    EXPECT_EQ(static_cast<std::size_t>(kStarts), timestamps.size());
    // 15 bits: a repeat among 16 draws is rare (about 0.4 %), more than two is a broken source.
    EXPECT_GE(sequences.size(), static_cast<std::size_t>(kStarts - 2));
}

TEST_F(LifecycleTest, StopTransmissionBeforeStartHasNoLastingEffect) {
    control.StopAudioTrans();
    ASSERT_EQ(TRUE, control.StartAudio());
    // The start sets the flag to 1 again, whatever an earlier stop of transmission left in it.
    EXPECT_EQ(1, Link().transmitting.load());
    control.EndAudio();
}

struct FailingStep {
    // Serves three purposes: the key under which the failure is injected, the call looked up in
    // the log, and the name of the generated test. It must therefore be unique and contain only
    // characters allowed in a test name.
    const char* op;
    int code;
    // Compared in order: the failing step's own line comes first, then those of the callers that
    // give up because of it.
    std::vector<std::string> lines;
    std::vector<std::string> afterFailure;  // the calls from the failing one on
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// FailingStep. Without it a failing case would be printed as raw bytes.
void PrintTo(const FailingStep& step, std::ostream* os) {
    *os << step.op;
}

class LifecycleFailureTest : public LifecycleTest,
                             public ::testing::WithParamInterface<FailingStep> {};

TEST_P(LifecycleFailureTest, AFailedStartLogsAndLeavesNothing) {
    const FailingStep& step = GetParam();
    // rfind with position 0 is a prefix test. The name decides which fake gets the failure, and
    // whatever matches neither prefix goes to the wave fake, so a step of another family needs its
    // own branch.
    if (std::string(step.op).rfind("time", 0) == 0)
        fakes.timer.Failures().Fail(step.op, step.code);
    else if (std::string(step.op).rfind("WSAPoll", 0) == 0)
        fakes.socketWait.Failures().Fail(step.op, step.code);
    else
        fakes.wave.Failures().Fail(step.op, step.code);
    EXPECT_EQ(FALSE, control.StartAudio());
    EXPECT_EQ(step.lines, LinkLines());
    const auto calls = Sequence();
    const auto at = std::find(calls.begin(), calls.end(), step.op);
    // Makes sure the start got as far as the step meant to fail, before the calls from there on
    // are compared.
    ASSERT_NE(calls.end(), at);
    EXPECT_EQ(step.afterFailure, std::vector<std::string>(at, calls.end()));
    EXPECT_EQ(0, control.m_started);
    EXPECT_EQ(0, Link().transmitting.load());
    EXPECT_EQ(0u, fakes.socketWait.LiveWaits());
    EXPECT_TRUE(fakes.timer.ActivePeriods().empty());
    EXPECT_TRUE(fakes.sockets.OpenSockets().empty());
    EXPECT_FALSE(fakes.wave.CaptureOpen());
    EXPECT_FALSE(fakes.wave.PlayoutOpen());

    // The next start goes through.
    fakes.timer.Failures().Clear();
    fakes.socketWait.Failures().Clear();
    fakes.wave.Failures().Clear();
    EXPECT_EQ(TRUE, control.StartAudio());
    EXPECT_EQ(TRUE, control.EndAudio());
}

// Each case undoes just what had succeeded. A failed timeBeginPeriod is not matched by
// timeEndPeriod, a failed WSAPollStart has no WSAPollStop, and a failed waveOutOpen also takes
// down the capture that was already running.
INSTANTIATE_TEST_SUITE_P(
    /* each step */, LifecycleFailureTest,
    ::testing::Values(
        FailingStep{
            "timeBeginPeriod",
            static_cast<int>(TIMERR_NOCANDO),
            {"Unable to set system timer's resolution!   ", "Unable to start the system timer!   "},
            {"timeBeginPeriod", "closesocket"}},
        FailingStep{
            "WSAPollStart",
            0,
            {"Unable to start the system timer!   ", "Unable to start the system timer!   "},
            {"WSAPollStart", "closesocket", "timeEndPeriod"}},
        FailingStep{"waveInOpen",
                    static_cast<int>(MMSYSERR_NODRIVER),
                    {"Error to start audio in device!   ", "Unable to start the waveIn device!   ",
                     "Unable to start the system timer!   "},
                    {"waveInOpen", "WSAPollStop", "closesocket", "timeEndPeriod"}},
        FailingStep{
            "waveOutOpen",
            static_cast<int>(MMSYSERR_ALLOCATED),
            {"Error to start audio out device!   ", "Unable to start the waveOut device!   ",
             "Unable to start the system timer!   "},
            Concat(
                {{"waveOutOpen", "WSAPollStop", "closesocket"}, kCaptureDown, {"timeEndPeriod"}})}),
    [](const auto& info) { return std::string(info.param.op); });

TEST_F(LifecycleTest, ASocketFailureLeavesTheLinkRunningWithoutASocket) {
    fakes.sockets.Failures().Fail("bind", WSAEADDRINUSE);
    // Unlike the steps in the failure table, a socket error does not fail the start.
    EXPECT_EQ(TRUE, control.StartAudio());
    EXPECT_EQ(INVALID_SOCKET, Link().udpSocket.load());
    const auto lines = LinkLines();
    ASSERT_EQ(2u, lines.size());
    // The padding blanks after the error name are part of the logged text and have to match
    // exactly.
    EXPECT_EQ("bind failed(WSAEADDRINUSE       )!   ", lines[0]);
    EXPECT_EQ("Create udp socket error!", lines[1]);
    // The socket had been created before bind failed, so the start itself has to close it.
    EXPECT_TRUE(fakes.sockets.OpenSockets().empty());
    fake::Calls().Clear();
    EXPECT_EQ(TRUE, control.EndAudio());
    // No socket to close.
    const auto calls = Sequence();
    EXPECT_EQ(0, std::count(calls.begin(), calls.end(), std::string("closesocket")));
}

// Without a mixer the link runs without volume control, saying so after the mixer's own line.
TEST_F(LifecycleTest, AMixerFailureIsLoggedAndTheStartGoesOn) {
    ASSERT_EQ(TRUE, control.StartAudio());
    // LinkLines() cannot be used here, as its filter would remove both of the expected lines.
    std::vector<std::string> lines;
    for (const auto& t : log.Texts())
        if (t.find("device opened") == std::string::npos) lines.push_back(t);
    EXPECT_EQ((std::vector<std::string>{"FAILURE: Could not enumerate the input lines!  ",
                                        "Fail to init the microphone or the waveout line!   "}),
              lines);
    EXPECT_EQ(1, control.m_started);
    EXPECT_TRUE(fakes.wave.CaptureOpen());
    EXPECT_TRUE(fakes.wave.PlayoutOpen());
    control.EndAudio();
}

// A resolution that cannot be given back is reported, and the stop still kills the timer.
TEST_F(LifecycleTest, AFailureToGiveBackTheResolutionIsLoggedAndTheStopGoesOn) {
    ASSERT_EQ(TRUE, control.StartAudio());
    log.Clear();
    fake::Calls().Clear();
    // Injected after the start, so only the stop meets it.
    fakes.timer.Failures().Fail("timeEndPeriod", static_cast<int>(TIMERR_NOCANDO));
    EXPECT_EQ(TRUE, control.EndAudio());
    EXPECT_EQ(std::vector<std::string>{"Unable to clear system timer!   "}, LinkLines());
    const auto calls = Sequence();
    ASSERT_FALSE(calls.empty());
    // The failing call is the last one, so the wait, the socket and the devices have been dealt
    // with by the time it is reported.
    EXPECT_EQ("timeEndPeriod", calls.back());
    EXPECT_EQ(0u, fakes.socketWait.LiveWaits());
    EXPECT_EQ(0, control.m_started);
}

TEST_F(LifecycleTest, TheReceiveWaitRunsUntilTheStop) {
    ASSERT_EQ(TRUE, control.StartAudio());
    EXPECT_EQ(1, fakes.socketWait.Fire());
    control.EndAudio();
    EXPECT_EQ(0, fakes.socketWait.Fire());
}

TEST_F(LifecycleTest, DestroyingARunningControlStopsItsLink) {
    {
        // The inner scope ends this control's life without EndAudio(), so the calls compared below
        // come from its destructor alone.
        CQuorvelCtrl other;
        other.CreateControlWindow(nullptr, RECT{0, 0, 200, 100});
        ASSERT_EQ(TRUE, other.StartAudio());
        fake::Calls().Clear();
    }
    EXPECT_EQ(
        Concat({{"WSAPollStop", "closesocket"}, kCaptureDown, kPlayoutDown, {"timeEndPeriod"}}),
        Sequence());
    EXPECT_EQ(0u, fakes.socketWait.LiveWaits());
    // The link must not keep a pointer to the gain control once the control that ran it is gone.
    EXPECT_EQ(nullptr, Link().agc);
}

TEST_F(LifecycleTest, ASecondControlDoesNotRestartTheRunningLink) {
    ASSERT_EQ(TRUE, control.StartAudio());
    const auto ssrc = Link().ssrc.load();
    {
        CQuorvelCtrl other;
        other.CreateControlWindow(nullptr, RECT{0, 0, 200, 100});
        fake::Calls().Clear();
        // Both calls report success without touching the platform: the link state is shared, and a
        // control that did not start the link cannot stop it either.
        EXPECT_EQ(TRUE, other.StartAudio());
        EXPECT_EQ(TRUE, other.EndAudio());
        EXPECT_TRUE(Sequence().empty());
    }
    // The other control's destruction left the running link's gain control alone.
    EXPECT_NE(nullptr, Link().agc);
    EXPECT_EQ(ssrc, Link().ssrc.load());
    EXPECT_EQ(1u, fakes.socketWait.LiveWaits());
    control.EndAudio();
}

TEST_F(LifecycleTest, AGroupAddressJoinsTheGroup) {
    control.SetLocalAddress("239.1.2.3", 5004);
    ASSERT_EQ(TRUE, control.StartAudio());
    EXPECT_EQ(1, Link().multicast.load());
    const auto calls = Sequence();
    // Only the first six calls are compared, since the timer and device steps that follow are
    // checked by the ordinary start.
    EXPECT_EQ((std::vector<std::string>{"WSASocketA", "setsockopt", "bind", "ioctlsocket",
                                        "WSAIoctl", "WSAJoinLeaf"}),
              std::vector<std::string>(calls.begin(), calls.begin() + 6));
    control.EndAudio();
}

}  // namespace
}  // namespace qv

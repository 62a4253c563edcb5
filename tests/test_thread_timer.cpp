// The multimedia timer: the scriptable fake and the real thread timer.
#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "platform/fake/fake_timer.h"
#include "platform/timer.h"

namespace qv {
namespace {

std::vector<UINT> g_fired;
fake::CFakeTimer* g_killer = nullptr;

void Record(UINT id, UINT, DWORD_PTR, DWORD_PTR, DWORD_PTR) {
    g_fired.push_back(id);
    if (g_killer) g_killer->timeKillEvent(id);
}

TEST(FakeTimer, TicksLiveTimersAndForgetsKilledOnes) {
    fake::Calls().Clear();
    g_fired.clear();
    fake::CFakeTimer timer;
    EXPECT_EQ(timer.timeBeginPeriod(10), TIMERR_NOERROR);
    EXPECT_EQ(timer.timeBeginPeriod(0), TIMERR_NOCANDO);
    const UINT a = timer.timeSetEvent(10, 10, &Record, 0, TIME_PERIODIC);
    const UINT b = timer.timeSetEvent(10, 10, &Record, 0, TIME_PERIODIC);
    EXPECT_EQ(a, 1u);
    EXPECT_EQ(b, 2u);
    EXPECT_EQ(timer.Tick(2), 4);
    EXPECT_EQ(timer.timeKillEvent(a), TIMERR_NOERROR);
    EXPECT_EQ(timer.timeKillEvent(a), MMSYSERR_INVALPARAM);
    EXPECT_EQ(timer.Tick(), 1);
    EXPECT_EQ(g_fired, (std::vector<UINT>{1, 2, 1, 2, 2}));
    EXPECT_EQ(timer.LiveTimers(), 1u);
    EXPECT_EQ(timer.timeEndPeriod(10), TIMERR_NOERROR);
    EXPECT_EQ(timer.timeEndPeriod(10), TIMERR_NOCANDO);
    const auto log = fake::Calls().Entries();
    ASSERT_GE(log.size(), 3u);
    EXPECT_EQ(log[0], "timeBeginPeriod(10)");
    EXPECT_EQ(log[2], "timeSetEvent(10, 10, periodic)");
}

TEST(FakeTimer, FailsOnRequestAndCallbackMayKillItself) {
    g_fired.clear();
    fake::CFakeTimer timer;
    timer.Failures().Fail("timeSetEvent", 0, 1);
    EXPECT_EQ(timer.timeSetEvent(10, 10, &Record, 0, TIME_PERIODIC), 0u);
    const UINT id = timer.timeSetEvent(10, 10, &Record, 0, TIME_PERIODIC);
    EXPECT_NE(id, 0u);
    g_killer = &timer;
    EXPECT_EQ(timer.Tick(3), 1);
    g_killer = nullptr;
    EXPECT_EQ(timer.LiveTimers(), 0u);
    timer.Failures().Fail("timeBeginPeriod", TIMERR_NOCANDO);
    EXPECT_EQ(timer.timeBeginPeriod(10), TIMERR_NOCANDO);
}

}  // namespace
}  // namespace qv

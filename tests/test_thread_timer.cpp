// The multimedia timer: the scriptable fake and the real thread timer.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/fake/fake_timer.h"
#include "platform/select.h"
#include "platform/timer.h"

namespace qv {
namespace {

// These tests drive two timers through the same multimedia-timer calls. The fake has no clock of
// its own: a test calls Tick, and Record appends each fired id to g_fired, so the exact firing
// order can be compared. The thread timer runs CountTick in real time on a TickCounter passed as
// the user value, and the test waits on that counter's condition variable. Record works through
// globals, so each fake test clears g_fired before it starts a timer.
std::vector<UINT> g_fired;
// While this is null, Record only notes the id. When set, Record also kills the timer that is
// firing, from inside its own callback.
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
    // Two rounds over two live timers make four callbacks, in the order 1, 2, 1, 2. After timer 1
    // is killed, the single round below adds one more 2, which gives the five ids expected in
    // g_fired.
    EXPECT_EQ(timer.Tick(2), 4);
    EXPECT_EQ(timer.timeKillEvent(a), TIMERR_NOERROR);
    EXPECT_EQ(timer.timeKillEvent(a), MMSYSERR_INVALPARAM);
    EXPECT_EQ(timer.Tick(), 1);
    EXPECT_EQ(g_fired, (std::vector<UINT>{1, 2, 1, 2, 2}));
    EXPECT_EQ(timer.LiveTimers(), 1u);
    EXPECT_EQ(timer.timeEndPeriod(10), TIMERR_NOERROR);
    EXPECT_EQ(timer.timeEndPeriod(10), TIMERR_NOCANDO);
    const auto log = fake::Calls().Entries();
    // Entry 0 is the accepted timeBeginPeriod and entry 2 the first timeSetEvent, so the refused
    // timeBeginPeriod(0) between them is recorded as well.
    ASSERT_GE(log.size(), 3u);
    EXPECT_EQ(log[0], "timeBeginPeriod(10)");
    EXPECT_EQ(log[2], "timeSetEvent(10, 10, periodic)");
}

TEST(FakeTimer, FailsOnRequestAndCallbackMayKillItself) {
    g_fired.clear();
    fake::CFakeTimer timer;
    // The last argument picks which call fails: the first returns 0, the timer API's failure
    // value, and the second succeeds.
    timer.Failures().Fail("timeSetEvent", 0, 1);
    EXPECT_EQ(timer.timeSetEvent(10, 10, &Record, 0, TIME_PERIODIC), 0u);
    const UINT id = timer.timeSetEvent(10, 10, &Record, 0, TIME_PERIODIC);
    EXPECT_NE(id, 0u);
    g_killer = &timer;
    // Of three rounds only the first fires, because the callback kills the timer there and the
    // other two find nothing live.
    EXPECT_EQ(timer.Tick(3), 1);
    // The pointer refers to a local timer, so it must be cleared before the test ends or a later
    // Record would use a dead object.
    g_killer = nullptr;
    EXPECT_EQ(timer.LiveTimers(), 0u);
    timer.Failures().Fail("timeBeginPeriod", TIMERR_NOCANDO);
    EXPECT_EQ(timer.timeBeginPeriod(10), TIMERR_NOCANDO);
}

}  // namespace
}  // namespace qv

namespace qv {
namespace {

// Counts ticks and lets the test wait for a number of them without sleeping blind.
struct TickCounter {
    // Guards ticks, which the callback thread raises while the test thread waits on it.
    std::mutex mutex;
    std::condition_variable cv;
    int ticks = 0;
    std::atomic<bool> inCallback{false};
    std::atomic<int> afterKill{0};
    std::atomic<bool> killed{false};
    // Set before the timer starts and afterwards touched only by the callback.
    ITimer* killSelf = nullptr;
    UINT selfId = 0;

    // Returns false if n ticks have not come within ten seconds. The predicate compares with >=,
    // so ticks that arrived before the call count and a late waiter does not hang.
    bool WaitFor(int n) {
        std::unique_lock<std::mutex> lock(mutex);
        return cv.wait_for(lock, std::chrono::seconds(10), [&] { return ticks >= n; });
    }
};

void CountTick(UINT id, UINT, DWORD_PTR user, DWORD_PTR, DWORD_PTR) {
    auto* c = reinterpret_cast<TickCounter*>(user);
    c->inCallback = true;
    // The test sets killed only after timeKillEvent has returned, so this counts callbacks that
    // began too late.
    if (c->killed) ++c->afterKill;
    // ticks is read before this call's own increment, so 2 means the third callback. The count
    // therefore ends at 3 if the kill takes effect.
    if (c->killSelf && c->ticks == 2) {
        EXPECT_EQ(c->killSelf->timeKillEvent(id), TIMERR_NOERROR);
        c->killSelf = nullptr;
    }
    {
        std::lock_guard<std::mutex> lock(c->mutex);
        ++c->ticks;
    }
    // The waiter is woken before the pause below, so a test that kills right after WaitFor is
    // likely to do it while this callback is still running.
    c->cv.notify_all();
    // Linger so that a kill arriving now has to wait for this callback to finish.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    c->inCallback = false;
}

TEST(ThreadTimer, PeriodicTicksUntilKilledAndKillWaitsForCallback) {
    TickCounter c, other;
    auto timer = MakeThreadTimer();
    ASSERT_TRUE(timer);
    const UINT id =
        timer->timeSetEvent(5, 5, &CountTick, reinterpret_cast<DWORD_PTR>(&c), TIME_PERIODIC);
    ASSERT_NE(id, 0u);
    ASSERT_TRUE(c.WaitFor(5));
    EXPECT_EQ(timer->timeKillEvent(id), TIMERR_NOERROR);
    c.killed = true;
    EXPECT_FALSE(c.inCallback.load()) << "kill returned while the callback was running";
    int ticksAtKill;
    {
        std::lock_guard<std::mutex> lock(c.mutex);
        ticksAtKill = c.ticks;
    }
    // Another timer's ticks serve as the clock: the killed one must stay silent meanwhile.
    const UINT id2 =
        timer->timeSetEvent(5, 5, &CountTick, reinterpret_cast<DWORD_PTR>(&other), TIME_PERIODIC);
    // A fresh id matters for the second kill of id below: if the number were reused, that call
    // would stop the new timer instead of being refused.
    ASSERT_NE(id2, id);
    ASSERT_TRUE(other.WaitFor(5));
    EXPECT_EQ(c.afterKill.load(), 0);
    EXPECT_EQ(c.ticks, ticksAtKill);
    EXPECT_EQ(timer->timeKillEvent(id), MMSYSERR_INVALPARAM);
    EXPECT_EQ(timer->timeKillEvent(id2), TIMERR_NOERROR);
}

TEST(ThreadTimer, CallbackMayKillItsOwnTimer) {
    TickCounter c, other;  // outlive the timer, which joins the self-killed thread
    auto timer = MakeThreadTimer();
    // Must be set before timeSetEvent, since the callback may run as soon as the timer exists.
    c.killSelf = timer.get();
    const UINT id =
        timer->timeSetEvent(2, 2, &CountTick, reinterpret_cast<DWORD_PTR>(&c), TIME_PERIODIC);
    ASSERT_NE(id, 0u);
    ASSERT_TRUE(c.WaitFor(3));
    const UINT id2 =
        timer->timeSetEvent(2, 2, &CountTick, reinterpret_cast<DWORD_PTR>(&other), TIME_PERIODIC);
    // Ten ticks of a second timer give the self-killed one time to fire again if it were still
    // alive.
    ASSERT_TRUE(other.WaitFor(10));
    timer->timeKillEvent(id2);
    std::lock_guard<std::mutex> lock(c.mutex);
    EXPECT_EQ(c.ticks, 3) << "ticked again after killing itself";
}

TEST(ThreadTimer, OneShotFiresOnceAndArgumentsAreChecked) {
    TickCounter once, clock;
    auto timer = MakeThreadTimer();
    const UINT a =
        timer->timeSetEvent(1, 1, &CountTick, reinterpret_cast<DWORD_PTR>(&once), TIME_ONESHOT);
    ASSERT_NE(a, 0u);
    const UINT b =
        timer->timeSetEvent(2, 2, &CountTick, reinterpret_cast<DWORD_PTR>(&clock), TIME_PERIODIC);
    ASSERT_TRUE(once.WaitFor(1));
    // The periodic timer is the clock here: by its tenth tick a one-shot of 1 ms that repeated
    // would have shown a second tick.
    ASSERT_TRUE(clock.WaitFor(10));
    EXPECT_EQ(once.ticks, 1);
    timer->timeKillEvent(b);

    // A zero delay and a null callback are both refused with id 0, and no timer starts.
    EXPECT_EQ(timer->timeSetEvent(0, 0, &CountTick, 0, TIME_PERIODIC), 0u);
    EXPECT_EQ(timer->timeSetEvent(10, 10, nullptr, 0, TIME_PERIODIC), 0u);
    EXPECT_EQ(timer->timeBeginPeriod(0), TIMERR_NOCANDO);
    EXPECT_EQ(timer->timeBeginPeriod(1), TIMERR_NOERROR);
    EXPECT_EQ(timer->timeBeginPeriod(1000), TIMERR_NOERROR);
    // Each end needs a begin with the same value. 10 lies between the two open periods, 1 and
    // 1000, but matches neither, so it is refused. The open ones can then be ended one by one.
    EXPECT_EQ(timer->timeEndPeriod(10), TIMERR_NOCANDO) << "ended without a begin";
    EXPECT_EQ(timer->timeEndPeriod(1000), TIMERR_NOERROR);
    EXPECT_EQ(timer->timeEndPeriod(1), TIMERR_NOERROR);
}

// A kill that waited for the next deadline would hang here for a quarter of an hour (and the
// test time out): the sleeping thread has to be woken.
TEST(ThreadTimer, KillDoesNotWaitOutALongPeriod) {
    TickCounter c;
    auto timer = MakeThreadTimer();
    for (UINT flags : {TIME_PERIODIC, TIME_ONESHOT}) {
        // The delay is 1,000,000 ms, almost 17 minutes. Both kinds are tried, as each must be
        // woken from its first sleep.
        const UINT id =
            timer->timeSetEvent(1000000, 10, &CountTick, reinterpret_cast<DWORD_PTR>(&c), flags);
        ASSERT_NE(id, 0u);
        EXPECT_EQ(timer->timeKillEvent(id), TIMERR_NOERROR);
    }
    EXPECT_EQ(c.ticks, 0) << "a kill is not a tick";
}

TEST(ThreadTimer, DestroyingTheTimerStopsEverything) {
    // Declared outside the inner scope so that it outlives the timer, whose thread writes to it
    // until the destructor has finished.
    TickCounter c;
    {
        auto timer = MakeThreadTimer();
        ASSERT_NE(
            timer->timeSetEvent(1, 1, &CountTick, reinterpret_cast<DWORD_PTR>(&c), TIME_PERIODIC),
            0u);
        ASSERT_TRUE(c.WaitFor(2));
    }
    EXPECT_FALSE(c.inCallback.load());
}

}  // namespace
}  // namespace qv

// The multimedia timer on Linux: one thread per timer, sleeping to absolute deadlines on the
// monotonic clock, so the period does not drift with the callback's run time.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/select.h"
#include "platform/timer.h"

namespace qv {
namespace {

using Clock = std::chrono::steady_clock;

constexpr UINT kMinPeriod = 1;
constexpr UINT kMaxPeriod = 1000000;

// One timer. Shared between the table and its thread, so a timer killed from its own
// callback can finish that callback after the table has let it go.
struct TimerEntry {
    UINT id = 0;
    std::chrono::milliseconds period{0};
    bool periodic = false;
    LPTIMECALLBACK callback = nullptr;
    DWORD_PTR user = 0;
    std::mutex mutex;
    std::condition_variable wake;
    bool stop = false;  // guarded by mutex
    std::thread thread;
};

void RunTimer(const std::shared_ptr<TimerEntry>& t) {
    std::unique_lock<std::mutex> lock(t->mutex);
    auto deadline = Clock::now() + t->period;
    for (;;) {
        // steady_clock waits are CLOCK_MONOTONIC waits (pthread_cond_clockwait).
        if (t->wake.wait_until(lock, deadline, [&] { return t->stop; })) return;
        lock.unlock();
        t->callback(t->id, 0, t->user, 0, 0);
        lock.lock();
        if (t->stop || !t->periodic) return;
        deadline += t->period;
        // Fallen more than a period behind (a suspended machine, a long callback): skip the
        // missed ticks instead of firing them in a burst, keeping the phase.
        const auto now = Clock::now();
        if (now - deadline > t->period) deadline += ((now - deadline) / t->period) * t->period;
    }
}

class CThreadTimer : public ITimer {
public:
    ~CThreadTimer() override {
        std::vector<UINT> ids;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            for (const auto& t : m_timers) ids.push_back(t->id);
        }
        for (UINT id : ids) timeKillEvent(id);
        JoinFinished();
    }

    MMRESULT timeBeginPeriod(UINT periodMs) override {
        if (periodMs < kMinPeriod || periodMs > kMaxPeriod) return TIMERR_NOCANDO;
        // Every timer already keeps its own period exactly; only the pairing is tracked.
        std::lock_guard<std::mutex> lock(m_mutex);
        m_periods.push_back(periodMs);
        return TIMERR_NOERROR;
    }

    MMRESULT timeEndPeriod(UINT periodMs) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto it = std::find(m_periods.begin(), m_periods.end(), periodMs);
        if (it == m_periods.end()) return TIMERR_NOCANDO;
        m_periods.erase(it);
        return TIMERR_NOERROR;
    }

    UINT timeSetEvent(UINT delayMs, UINT, LPTIMECALLBACK callback, DWORD_PTR user,
                      UINT flags) override {
        if (!callback || delayMs < kMinPeriod || delayMs > kMaxPeriod) return 0;
        try {
            auto t = std::make_shared<TimerEntry>();
            t->period = std::chrono::milliseconds(delayMs);
            t->periodic = (flags & TIME_PERIODIC) != 0;
            t->callback = callback;
            t->user = user;
            std::lock_guard<std::mutex> lock(m_mutex);
            t->id = m_nextId++;
            if (m_nextId == 0) m_nextId = 1;
            // The thread's lock on the entry keeps it from reading fields before they are set.
            std::unique_lock<std::mutex> entryLock(t->mutex);
            t->thread = std::thread([t] { RunTimer(t); });
            entryLock.unlock();
            m_timers.push_back(t);
            const UINT id = t->id;
            return id;
        } catch (...) {
            return 0;  // no thread or no memory: no timer
        }
    }

    MMRESULT timeKillEvent(UINT timerId) override {
        std::shared_ptr<TimerEntry> t;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            auto it = std::find_if(m_timers.begin(), m_timers.end(),
                                   [&](const auto& e) { return e->id == timerId; });
            if (it == m_timers.end()) return MMSYSERR_INVALPARAM;
            t = *it;
            m_timers.erase(it);
        }
        {
            std::lock_guard<std::mutex> lock(t->mutex);
            t->stop = true;
        }
        t->wake.notify_all();
        if (t->thread.get_id() == std::this_thread::get_id()) {
            // Killed from its own callback: the thread cannot join itself. It sees `stop` as
            // soon as the callback returns and ends; a later call or the destructor joins it,
            // so no timer thread outlives this object.
            std::lock_guard<std::mutex> lock(m_mutex);
            m_finishing.push_back(std::move(t));
            return TIMERR_NOERROR;
        }
        t->thread.join();
        JoinFinished();
        return TIMERR_NOERROR;
    }

private:
    // Joins the timers that killed themselves, except one still running the caller.
    void JoinFinished() {
        std::vector<std::shared_ptr<TimerEntry>> done;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            for (auto it = m_finishing.begin(); it != m_finishing.end();) {
                if ((*it)->thread.get_id() == std::this_thread::get_id()) {
                    ++it;
                    continue;
                }
                done.push_back(std::move(*it));
                it = m_finishing.erase(it);
            }
        }
        for (auto& t : done) t->thread.join();
    }

    std::mutex m_mutex;
    std::vector<std::shared_ptr<TimerEntry>> m_timers;
    std::vector<std::shared_ptr<TimerEntry>> m_finishing;  // killed from their own callback
    std::vector<UINT> m_periods;
    UINT m_nextId = 1;
};

}  // namespace

std::unique_ptr<ITimer> MakeThreadTimer() { return std::make_unique<CThreadTimer>(); }

}  // namespace qv

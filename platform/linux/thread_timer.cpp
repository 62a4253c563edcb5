// The multimedia timer on Linux: one thread per timer, blocked in read() on a timerfd that
// the kernel re-arms at absolute deadlines on the monotonic clock. A tick therefore costs
// one system call and one wake-up: no clock reading, no lock, no condition variable, and the
// period does not drift with the callback's run time. Ticks missed while a callback ran long
// (or the machine was suspended) come as one, keeping the phase. Killing a timer makes its
// timerfd expire at once, so the thread leaves promptly even in the middle of a long period.
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/select.h"
#include "platform/timer.h"

namespace qv {
namespace {

constexpr UINT kMinPeriod = 1;
constexpr UINT kMaxPeriod = 1000000;

// One timer. Shared between the table and its thread, so a timer killed from its own
// callback can finish that callback after the table has let it go.
struct TimerEntry {
    UINT id = 0;
    bool periodic = false;
    LPTIMECALLBACK callback = nullptr;
    DWORD_PTR user = 0;
    int fd = -1;  // the timerfd; closed once the thread is gone
    std::atomic<bool> stop{false};
    std::thread thread;

    ~TimerEntry() {
        if (fd >= 0) close(fd);
    }
};

void RunTimer(TimerEntry* t) {
    for (;;) {
        std::uint64_t expirations = 0;
        const ssize_t r = read(t->fd, &expirations, sizeof expirations);
        if (r < 0 && errno == EINTR) continue;
        if (r != static_cast<ssize_t>(sizeof expirations)) return;  // the fd is broken: no timer
        if (t->stop.load(std::memory_order_acquire)) return;
        t->callback(t->id, 0, t->user, 0, 0);
        if (!t->periodic || t->stop.load(std::memory_order_acquire)) return;
    }
}

// Arms `fd` for `periodMs` from now, repeating when `periodic`.
bool Arm(int fd, UINT periodMs, bool periodic) {
    timespec now{};
    if (clock_gettime(CLOCK_MONOTONIC, &now) != 0) return false;
    const timespec period{static_cast<time_t>(periodMs / 1000),
                          static_cast<long>(periodMs % 1000) * 1000000L};
    itimerspec spec{};
    spec.it_value.tv_sec = now.tv_sec + period.tv_sec;
    spec.it_value.tv_nsec = now.tv_nsec + period.tv_nsec;
    if (spec.it_value.tv_nsec >= 1000000000L) {
        spec.it_value.tv_nsec -= 1000000000L;
        ++spec.it_value.tv_sec;
    }
    if (periodic) spec.it_interval = period;
    return timerfd_settime(fd, TFD_TIMER_ABSTIME, &spec, nullptr) == 0;
}

// Makes a sleeping timer thread wake now: the next read returns at once.
void Expire(int fd) {
    itimerspec soon{};
    soon.it_value.tv_nsec = 1;
    timerfd_settime(fd, 0, &soon, nullptr);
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
            t->periodic = (flags & TIME_PERIODIC) != 0;
            t->callback = callback;
            t->user = user;
            t->fd = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC);
            if (t->fd < 0 || !Arm(t->fd, delayMs, t->periodic)) return 0;
            // Held until the timer is in the table, so a first tick that kills its own timer
            // finds it there.
            std::lock_guard<std::mutex> lock(m_mutex);
            m_timers.reserve(m_timers.size() + 1);  // the push below cannot fail once it runs
            t->id = m_nextId++;
            if (m_nextId == 0) m_nextId = 1;
            t->thread = std::thread([t] { RunTimer(t.get()); });
            m_timers.push_back(t);
            return t->id;
        } catch (...) {
            return 0;  // no thread or no memory: no timer
        }
    }

    DWORD timeGetTime() override {
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        return static_cast<DWORD>(static_cast<std::uint64_t>(now.tv_sec) * 1000u +
                                  static_cast<std::uint64_t>(now.tv_nsec) / 1000000u);
    }

    BOOL QueryPerformanceCounter(std::int64_t* count) override {
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        *count = static_cast<std::int64_t>(now.tv_sec) * kPerformanceFrequency + now.tv_nsec / 100;
        return TRUE;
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
        t->stop.store(true, std::memory_order_release);
        Expire(t->fd);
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

std::unique_ptr<ITimer> MakeThreadTimer() {
    return std::make_unique<CThreadTimer>();
}

}  // namespace qv

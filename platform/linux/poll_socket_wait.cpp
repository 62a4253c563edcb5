// The socket wait on Linux: one thread per wait, blocked in ppoll() on the socket and an
// eventfd. A datagram or the callback's deadline wakes it; the stop writes the eventfd, so it
// leaves at once even from an endless wait. A socket that the poll finds closed (POLLNVAL) is
// not polled again, so a stop that closes the socket first cannot make it spin.
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <ctime>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/select.h"
#include "platform/socket_wait.h"

namespace qv {
namespace {

struct WaitEntry {
    UINT id = 0;
    SOCKET socket = INVALID_SOCKET;
    LPSOCKETWAITPROC callback = nullptr;
    DWORD_PTR user = 0;
    int wake = -1;  // eventfd
    std::atomic<bool> stop{false};
    std::thread thread;
    ~WaitEntry() {
        if (wake >= 0) close(wake);
    }
};

void RunWait(WaitEntry* w) {
    INT timeout = 0;  // the first pass runs at once
    int fd = w->socket;
    for (;;) {
        pollfd fds[2] = {{w->wake, POLLIN, 0}, {fd, POLLIN, 0}};
        const int count = fd >= 0 ? 2 : 1;
        timespec ts{};
        timespec* limit = nullptr;
        if (timeout >= 0) {
            ts.tv_sec = timeout / 1000;
            ts.tv_nsec = static_cast<long>(timeout % 1000) * 1000000L;
            limit = &ts;
        }
        const int r = ppoll(fds, static_cast<nfds_t>(count), limit, nullptr);
        if (r < 0 && errno != EINTR) return;  // a broken wait: no receive side
        if (w->stop.load(std::memory_order_acquire)) return;
        if (count == 2 && (fds[1].revents & POLLNVAL)) fd = -1;
        timeout = w->callback(w->user);
        if (w->stop.load(std::memory_order_acquire)) return;
    }
}

class CPollSocketWait : public ISocketWait {
public:
    ~CPollSocketWait() override {
        std::vector<std::shared_ptr<WaitEntry>> left;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            left.swap(m_waits);
        }
        for (auto& w : left) Finish(*w);
    }

    UINT WSAPollStart(SOCKET s, LPSOCKETWAITPROC callback, DWORD_PTR user) override {
        if (!callback) return 0;
        auto w = std::make_shared<WaitEntry>();
        w->socket = s >= 0 ? s : INVALID_SOCKET;
        w->callback = callback;
        w->user = user;
        w->wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (w->wake < 0) return 0;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            w->id = m_nextId++;
            if (m_nextId == 0) m_nextId = 1;
            m_waits.push_back(w);
        }
        try {
            w->thread = std::thread(RunWait, w.get());
        } catch (...) {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_waits.erase(std::find(m_waits.begin(), m_waits.end(), w));
            return 0;
        }
        return w->id;
    }

    MMRESULT WSAPollStop(UINT id) override {
        std::shared_ptr<WaitEntry> w;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            auto it = std::find_if(m_waits.begin(), m_waits.end(),
                                   [&](const auto& e) { return e->id == id; });
            if (it == m_waits.end()) return MMSYSERR_INVALPARAM;
            w = *it;
            m_waits.erase(it);
        }
        Finish(*w);
        return MMSYSERR_NOERROR;
    }

private:
    static void Finish(WaitEntry& w) {
        w.stop.store(true, std::memory_order_release);
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t n = write(w.wake, &one, sizeof one);
        if (w.thread.joinable() && w.thread.get_id() != std::this_thread::get_id())
            w.thread.join();
        else if (w.thread.joinable())
            w.thread.detach();
    }

    std::mutex m_mutex;
    std::vector<std::shared_ptr<WaitEntry>> m_waits;
    UINT m_nextId = 1;
};

}  // namespace

std::unique_ptr<ISocketWait> MakePollSocketWait() {
    return std::make_unique<CPollSocketWait>();
}

}  // namespace qv

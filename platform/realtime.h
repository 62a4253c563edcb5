// Which threads are running a real-time callback (capture, timer, playout).
//
// The link's callbacks mark themselves for their duration; code that may be called from them
// and from ordinary threads alike (diagnostic lines above all) asks, and on a marked thread
// takes its path that never blocks. Reading and setting the mark cost a thread-local access:
// no allocation, no lock, any thread.
#pragma once

namespace qv {

bool OnRealTimeThread();

// Marks the calling thread for the scope (nesting keeps the outer mark).
class CRealTimeScope {
public:
    CRealTimeScope();
    ~CRealTimeScope();
    CRealTimeScope(const CRealTimeScope&) = delete;
    CRealTimeScope& operator=(const CRealTimeScope&) = delete;

private:
    bool m_outer;
};

}  // namespace qv

#include "platform/realtime.h"

namespace qv {

namespace {
// Initial-exec: a constant-initialised flag in the thread's static block, so the first access
// on a new callback thread allocates nothing.
thread_local bool t_realTime __attribute__((tls_model("initial-exec"))) = false;
}  // namespace

bool OnRealTimeThread() {
    return t_realTime;
}

CRealTimeScope::CRealTimeScope() : m_outer(t_realTime) {
    t_realTime = true;
}

CRealTimeScope::~CRealTimeScope() {
    t_realTime = m_outer;
}

}  // namespace qv

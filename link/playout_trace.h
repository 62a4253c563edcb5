// The playout timeline for a host that asked for it: the receive thread appends each playout
// buffer event to a fixed ring, a host thread takes them out (QuorvelReadPlayoutTrace). One
// writer, one reader, no lock; events that find the ring full are counted, not waited for.
#pragma once
#include <cstdint>

#include "link/playout_buffer.h"

namespace qv {

void EnablePlayoutTrace(bool on);
bool PlayoutTraceEnabled();
// The receive thread's sink (a PlayoutTraceFn).
void AppendPlayoutTrace(void* user, const PlayoutEvent& event);
// Up to `most` events, oldest first; returns how many.
std::uint32_t ReadPlayoutTrace(PlayoutEvent* out, std::uint32_t most);
std::uint32_t PlayoutTraceLost();

}  // namespace qv

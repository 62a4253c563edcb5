// What a host says after a start that the link reported as good but that cannot carry
// audio: StartAudio returns TRUE for a link left without its socket (socket step, bind or
// group join failed) and for a codec type this build cannot code, and would then log one
// failure per packet. Hosts read the module's link state instead and stop at once.
//
// Who calls it: the hosts, on their user-interface thread, right after StartAudio.
#pragma once
#include <cstdint>
#include <string>

#include "quorvel/link_counters.h"

namespace qv::host {

// What the peer's RTCP reports say of this end's stream, for a status line: "peer hears:
// lost 1.2% (3), jitter 0.5 ms, rtt 1.1 ms", or in short "lost 1% rtt 1.1 ms"; "" until the
// first report about our stream came.
std::string PeerReportText(const QuorvelLinkCounters& c, bool shortForm);

// "" when the link of the module that made the latest control has its socket and can code
// its codec; otherwise one sentence saying what is wrong and what to do. `localIp` and
// `localPort` are the local endpoint the host gave: a failed bind is named by its endpoint
// and its cause (the port taken, an address of another machine, a port that needs rights).
std::string LinkStartProblem(const std::string& localIp, std::uint16_t localPort);

// Why binding `ip`:`port` as the link binds it fails now, in words with what to do; "" when
// it can be bound. Tries it with a socket of its own, closed at once.
std::string BindProblem(const std::string& ip, std::uint16_t port);

}  // namespace qv::host

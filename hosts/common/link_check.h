// What a host says after a start that the link reported as good but that cannot carry
// audio: StartAudio returns TRUE for a link left without its socket (socket step, bind or
// group join failed) and for a codec type this build cannot code, and would then log one
// failure per packet. Hosts read the module's link state instead and stop at once.
//
// Who calls it: the hosts, on their user-interface thread, right after StartAudio.
#pragma once
#include <string>

namespace qv::host {

// "" when the link of the module that made the latest control has its socket and can code
// its codec; otherwise one sentence saying what is wrong and what to do.
std::string LinkStartProblem();

}  // namespace qv::host

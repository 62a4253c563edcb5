#include "hosts/common/link_check.h"

#include "hosts/common/control_factory.h"

namespace qv::host {

std::string LinkStartProblem() {
    QuorvelLinkCounters c{};
    c.size = sizeof c;
    // A module older than these fields cannot tell: take its word.
    if (FAILED(GetModuleLinkCounters(&c)) || c.size < sizeof c) return std::string();
    if (!c.socketOpen)
        return "the link has no socket (the diagnostic line above says which step failed): "
               "give a local address of this machine and a free port, or for a group a "
               "multicast route (see README, Multicast on your machine)";
    if (!c.codecSupported)
        return "codec " + std::to_string(c.codecType) +
               (c.codecType == 6 ? " (G.729 Annex A) is not in this build" : " carries no audio") +
               ": use codec 1 (G.711 mu-law), 2 (A-law) or 3 (IMA ADPCM)";
    return std::string();
}

}  // namespace qv::host

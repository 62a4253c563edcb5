/*
 * Turns the link's counters and the system's socket errors into sentences for the user.
 * LinkStartProblem reads the counters of the latest module and looks at the socket before the
 * codec; only when the socket is missing does it call BindProblem, which tries the same bind again
 * to learn the cause. An empty string means there is nothing to tell. No state is kept between
 * calls.
 */
#include "hosts/common/link_check.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "hosts/common/control_factory.h"

namespace qv::host {

std::string PeerReportText(const QuorvelLinkCounters& c, bool shortForm) {
    if (c.peerReports == 0) return std::string();
    char rtt[32] = "rtt unknown";  // until a report answers one of our sender reports
    if (c.roundTripUs) std::snprintf(rtt, sizeof rtt, "rtt %.1f ms", c.roundTripUs / 1000.0);
    char text[112];
    // The loss comes in 256ths: 64 gives 64 * 100 / 256 = 25%. Jitter is in samples, 8 to the
    // millisecond, so 40 print as 5.0 ms.
    const double lost = c.peerFractionLost * 100.0 / 256.0;
    if (shortForm)
        std::snprintf(text, sizeof text, "lost %.0f%% %s", lost, rtt);
    else
        std::snprintf(text, sizeof text, "peer hears: lost %.1f%% (%d), jitter %.1f ms, %s", lost,
                      c.peerCumulativeLost, c.peerJitterSamples / 8.0, rtt);
    return text;
}

std::string BindProblem(const std::string& ip, std::uint16_t port) {
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(port);
    // Only dotted numeric addresses get past this; a host name is reported here, before a socket
    // is opened.
    if (inet_pton(AF_INET, ip.c_str(), &at.sin_addr) != 1) return ip + " is not an IPv4 address";
    // A group is bound as the link binds it: the port on every interface, shared.
    const bool group = (ntohl(at.sin_addr.s_addr) >> 28) == 0xE;
    const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) return std::string("no UDP socket: ") + std::strerror(errno);
    if (group) {
        const int on = 1;
        ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        at.sin_addr.s_addr = htonl(INADDR_ANY);
    }
    const int rc = ::bind(s, reinterpret_cast<const sockaddr*>(&at), sizeof at);
    // Saved before the close below, which may overwrite errno.
    const int error = errno;
    ::close(s);
    if (rc == 0) return std::string();
    const std::string p = std::to_string(port);
    const std::string endpoint = ip + ":" + p;
    switch (error) {
        case EADDRINUSE:
            return endpoint + " is already in use by another program; `ss -uanp 'sport = :" + p +
                   "'` shows which";
        case EADDRNOTAVAIL:
            return ip +
                   " is not an address of this machine (`ip -brief address` lists them): "
                   "give one of its addresses, or 0.0.0.0 for all";
        case EACCES:
            return "port " + p + " of " + ip +
                   " needs privileges this program does not have: " + "use a port from 1024 up";
        default:
            return "cannot bind " + endpoint + ": " + std::strerror(error);
    }
}

std::string LinkStartProblem(const std::string& localIp, std::uint16_t localPort) {
    QuorvelLinkCounters c{};
    c.size = sizeof c;
    // A module older than these fields cannot tell: take its word.
    if (FAILED(GetModuleLinkCounters(&c)) || c.size < sizeof c) return std::string();
    if (!c.socketOpen) {
        const std::string bind = BindProblem(localIp, localPort);
        if (!bind.empty()) return "the link has no socket: " + bind;
        // The trial bind worked, so address and port are not to blame and another step of the
        // start must be.
        return "the link has no socket (the diagnostic line above says which step failed): "
               "for a group give a multicast route (see README, Multicast on your machine)";
    }
    // Codec 6 is worded apart because its support depends on the build.
    if (!c.codecSupported)
        return "codec " + std::to_string(c.codecType) +
               (c.codecType == 6 ? " (G.729 Annex A) is not in this build" : " carries no audio") +
               ": use codec 1 (G.711 mu-law), 2 (A-law) or 3 (IMA ADPCM)";
    return std::string();
}

}  // namespace qv::host

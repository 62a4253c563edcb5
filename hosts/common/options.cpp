/*
 * Turns command-line text into range-checked numbers and IPv4 endpoints, writing the outputs only
 * on success.
 */
#include "hosts/common/options.h"

#include <cerrno>
#include <cstdlib>

#include "platform/sockets.h"

namespace qv::host {

bool ParseInt(const char* text, long low, long high, long* out) {
    // strtol would also take leading blanks and a sign: a number here is digits only.
    if (!text || *text < '0' || *text > '9') return false;
    char* end = nullptr;
    errno = 0;
    const long v = std::strtol(text, &end, 10);
    // errno catches a number too large for long, which strtol would clamp; *end catches trailing
    // text, as in 80x.
    if (errno != 0 || *end != '\0' || v < low || v > high) return false;
    *out = v;
    return true;
}

bool ParseEndpoint(const std::string& text, std::string* ip, std::uint16_t* port) {
    const std::size_t colon = text.rfind(':');
    if (colon == std::string::npos || colon == 0) return false;
    const std::string host = text.substr(0, colon);
    long p = 0;
    if (!ParseInt(text.c_str() + colon + 1, 1, 65535, &p)) return false;
    int parts = 0;
    // at may equal the size once, so a trailing dot yields an empty part that ParseInt refuses:
    // 1.2.3. fails on its fourth part.
    for (std::size_t at = 0; at <= host.size(); ++parts) {
        std::size_t dot = host.find('.', at);
        if (dot == std::string::npos) dot = host.size();
        const std::string part = host.substr(at, dot - at);
        long byte = 0;
        if ((part.size() > 1 && part[0] == '0') || !ParseInt(part.c_str(), 0, 255, &byte))
            return false;
        at = dot + 1;
    }
    // The loop takes any number of parts, so 1.2.3 gets here with a count of 3.
    if (parts != 4 || inet_addr(host.c_str()) == INADDR_NONE_) return false;
    *ip = host;
    *port = static_cast<std::uint16_t>(p);
    return true;
}

}  // namespace qv::host

// Command-line values the hosts share: plain decimal numbers and IPv4 endpoints. Pure
// functions, any thread.
#pragma once
#include <cstdint>
#include <string>

namespace qv::host {

// Digits only (no blanks, sign or base prefix), within low..high.
bool ParseInt(const char* text, long low, long high, long* out);

// "A.B.C.D:PORT": a dotted quad of four decimal numbers 0..255 without leading zeros (which
// the address conversion would read as octal) and a port 1..65535.
bool ParseEndpoint(const std::string& text, std::string* ip, std::uint16_t* port);

}  // namespace qv::host

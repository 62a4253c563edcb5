/*
 * Turns a socket error code into a fixed text by direct array lookup, with no search and no state
 * that changes. The table of codes and names is checked and spread into an index by the compiler,
 * so a lookup at run time is one range check and one read. Codes outside the range and codes in
 * its gaps both come back as the same unknown text.
 */
#include <array>
#include <string_view>

#include "diag/log.h"

namespace qv {
namespace {

// The text is a string literal, so a pointer copied into the index and handed to a caller stays
// valid.
struct NamedCode {
    std::int32_t code;
    const char* text;
};

// Each name is padded to the width of its group (10, 20 or 23 characters) so that logged names
// line up; the blanks are part of the text.
constexpr NamedCode kNamedCodes[] = {
    {10004, "WSAEINTR  "},
    {10009, "WSAEBADF  "},
    {10013, "WSAEACCES "},
    {10014, "WSAEFAULT "},
    {10022, "WSAEINVAL "},
    {10024, "WSAEMFILE "},
    {10035, "WSAEWOULDBLOCK      "},
    {10036, "WSAEINPROGRESS      "},
    {10037, "WSAEALREADY         "},
    {10038, "WSAENOTSOCK         "},
    {10039, "WSAEDESTADDRREQ     "},
    {10040, "WSAEMSGSIZE         "},
    {10041, "WSAEPROTOTYPE       "},
    {10042, "WSAENOPROTOOPT      "},
    {10043, "WSAEPROTONOSUPPORT  "},
    {10044, "WSAESOCKTNOSUPPORT  "},
    {10045, "WSAEOPNOTSUPP       "},
    {10046, "WSAEPFNOSUPPORT     "},
    {10047, "WSAEAFNOSUPPORT     "},
    {10048, "WSAEADDRINUSE       "},
    {10049, "WSAEADDRNOTAVAIL    "},
    {10050, "WSAENETDOWN         "},
    {10051, "WSAENETUNREACH      "},
    {10052, "WSAENETRESET        "},
    {10053, "WSAECONNABORTED     "},
    {10054, "WSAECONNRESET       "},
    {10055, "WSAENOBUFS          "},
    {10056, "WSAEISCONN          "},
    {10057, "WSAENOTCONN         "},
    {10058, "WSAESHUTDOWN        "},
    {10059, "WSAETOOMANYREFS     "},
    {10060, "WSAETIMEDOUT        "},
    {10061, "WSAECONNREFUSED     "},
    {10062, "WSAELOOP            "},
    {10063, "WSAENAMETOOLONG     "},
    {10064, "WSAEHOSTDOWN        "},
    {10065, "WSAEHOSTUNREACH     "},
    {10066, "WSAENOTEMPTY        "},
    {10067, "WSAEPROCLIM         "},
    {10068, "WSAEUSERS           "},
    {10069, "WSAEDQUOT           "},
    {10070, "WSAESTALE           "},
    {10071, "WSAEREMOTE          "},
    {10091, "WSASYSNOTREADY         "},
    {10092, "WSAVERNOTSUPPORTED     "},
    {10093, "WSANOTINITIALISED      "},
    {10101, "WSAEDISCON             "},
    {10102, "WSAENOMORE             "},
    {10103, "WSAECANCELLED          "},
    {10104, "WSAEINVALIDPROCTABLE   "},
    {10105, "WSAEINVALIDPROVIDER    "},
    {10106, "WSAEPROVIDERFAILEDINIT "},
    {10107, "WSASYSCALLFAILURE      "},
    {10108, "WSASERVICE_NOT_FOUND   "},
    {10109, "WSATYPE_NOT_FOUND      "},
    {10110, "WSA_E_NO_MORE          "},
    {10111, "WSA_E_CANCELLED        "},
    {10112, "WSAEREFUSED            "},
};

// These bounds size the index and must enclose the table's codes: a row outside them makes the
// constant evaluation of BuildIndex fail to compile.
constexpr std::int32_t kFirstCode = 10004;
constexpr std::int32_t kLastCode = 10112;
// Has 13 characters and no padding; the width check covers table rows only.
constexpr const char* kUnknown = "Unknown error";

// The group follows from the code alone: 10024 gives 10, 10035 and 10071 give 20, 10091 gives 23.
constexpr std::size_t PaddedWidth(std::int32_t code) {
    if (code < 10035) return 10;
    if (code <= 10071) return 20;
    return 23;
}

constexpr bool EveryNamePadded() {
    for (const NamedCode& named : kNamedCodes) {
        // The size includes the trailing blanks: "WSAEINTR" has 8 letters and needs two of them to
        // reach 10.
        if (std::string_view(named.text).size() != PaddedWidth(named.code)) return false;
    }
    return true;
}
// Adding or removing a row means changing this count too.
static_assert(std::size(kNamedCodes) == 58);
static_assert(EveryNamePadded());

using CodeIndex = std::array<const char*, kLastCode - kFirstCode + 1>;

constexpr CodeIndex BuildIndex() {
    CodeIndex index{};
    // Filled before the names go in, so a gap such as 10072 holds a printable text and not a null
    // pointer.
    for (const char*& slot : index) slot = kUnknown;
    // 10035 lands in slot 31; if a code were listed twice, the later row would win.
    for (const NamedCode& named : kNamedCodes) index[named.code - kFirstCode] = named.text;
    return index;
}

// Direct index over the whole range; unnamed slots hold the unknown text.
constexpr CodeIndex kByOffset = BuildIndex();

}  // namespace

const char* WsaErrorName(std::int32_t code) {
    // Tested before the subtraction, which keeps the offset within 0 to 108 and cannot overflow
    // for extreme values.
    if (code < kFirstCode || code > kLastCode) return kUnknown;
    return kByOffset[static_cast<std::size_t>(code - kFirstCode)];
}

}  // namespace qv

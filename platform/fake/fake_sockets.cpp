/*
 * Imitates datagram sockets with maps and queues in memory. Most calls build a log entry and pass
 * it to Enter, which records it and applies any requested failure; only then do they take m_mutex,
 * check the socket and the arguments, and change state. Inject fills the queues that recvfrom
 * empties, while sendto appends to a list the test reads through Sent, so nothing sent comes back
 * by itself. Errors are kept per thread and read with WSAGetLastError.
 */
#include "platform/fake/fake_sockets.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace qv::fake {

namespace {

// One value per thread, so a failure on a capture thread does not disturb what the test thread
// reads. Successful calls leave the old value in place, so it means something only right after a
// failure.
thread_local int t_lastError = 0;

// Sets the error and yields -1 in one step, so that callers can return its result directly. In
// functions that return a SOCKET, the -1 converts to INVALID_SOCKET.
int Fail(int code) {
    t_lastError = code;
    return SOCKET_ERROR;
}

std::string Hex(std::uint32_t v) {
    char b[16];
    std::snprintf(b, sizeof b, "0x%X", v);
    return b;
}

std::string Af(int af) {
    return af == AF_INET_ ? "AF_INET" : std::to_string(af);
}
std::string Type(int type) {
    return type == SOCK_DGRAM_ ? "SOCK_DGRAM" : std::to_string(type);
}
std::string Protocol(int p) {
    return p == IPPROTO_UDP_ ? "IPPROTO_UDP" : std::to_string(p);
}

// Reads the value only when it is exactly 4 bytes long; for other sizes just the size is logged,
// for example <2 bytes>.
std::string IntArg(const void* value, std::uint32_t length) {
    if (!value) return "null";
    if (length != 4) {
        char b[32];
        std::snprintf(b, sizeof b, "<%u bytes>", length);
        return b;
    }
    std::int32_t v;
    // Copied rather than cast, because the caller's buffer need not be aligned for an int.
    std::memcpy(&v, value, 4);
    return std::to_string(v);
}

// The endpoint of a record, with anything unusual about the record itself appended.
std::string Endpoint(const SOCKADDR_IN* addr, int length) {
    if (!addr) return "null";
    std::string s = FormatEndpoint(ntohl(addr->sin_addr), ntohs(addr->sin_port));
    if (addr->sin_family != AF_INET_) s += ", family " + std::to_string(addr->sin_family);
    if (length != static_cast<int>(sizeof(SOCKADDR_IN))) s += ", len " + std::to_string(length);
    return s;
}

std::string JoinFlags(DWORD f) {
    switch (f) {
        case 0x01:
            return "JL_SENDER_ONLY";
        case JL_RECEIVER_ONLY:
            return "JL_RECEIVER_ONLY";
        case 0x04:
            return "JL_BOTH";
        // Values that match no single name land here, for example 0x03, logged as 0x3.
        default:
            return Hex(f);
    }
}

}  // namespace

std::string FormatEndpoint(std::uint32_t address, std::uint16_t port) {
    char b[32];
    std::snprintf(b, sizeof b, "%u.%u.%u.%u:%u", address >> 24, (address >> 16) & 0xFF,
                  (address >> 8) & 0xFF, address & 0xFF, static_cast<unsigned>(port));
    return b;
}

// Called before m_mutex is taken and before the arguments are checked. An injected failure
// therefore wins over errors such as WSAENOTSOCK, and the socket state is untouched when this
// returns true.
bool CFakeSockets::Enter(const char* op, std::string entry) {
    m_log.Add(std::move(entry));
    int code = 0;
    if (m_failures.ShouldFail(op, &code)) {
        t_lastError = code;
        return true;
    }
    return false;
}

// The caller holds m_mutex, as for the other Locked method. Closed sockets keep their record with
// open set to false, so finding an entry is not enough.
bool CFakeSockets::OpenLocked(SOCKET s) const {
    const auto it = m_sockets.find(s);
    return it != m_sockets.end() && it->second.open;
}

SOCKET CFakeSockets::NewSocketLocked(bool multipoint) {
    const SOCKET s = m_next++;
    // Indexing creates the record, and its defaults make the socket open, unbound and unconnected.
    Socket& sock = m_sockets[s];
    sock.info.multipoint = multipoint;
    return s;
}

void CFakeSockets::Inject(SOCKET s, const std::vector<std::uint8_t>& bytes,
                          std::uint32_t fromAddress, std::uint16_t fromPort, std::int64_t ageUs) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Makes a queue for the number without creating a socket record, so IsOpen stays false until
    // the number is handed out.
    m_queues[s].push_back({bytes, fromAddress, fromPort, ageUs});
}

void CFakeSockets::Inject(SOCKET s, const void* data, std::size_t length, std::uint32_t fromAddress,
                          std::uint16_t fromPort) {
    const auto* p = static_cast<const std::uint8_t*>(data);
    // Copies the bytes, so the caller's buffer may be reused at once. The age stays unknown.
    Inject(s, std::vector<std::uint8_t>(p, p + length), fromAddress, fromPort);
}

// Counts what is queued, including datagrams from strangers that a connected socket will drop on
// its next recvfrom.
std::size_t CFakeSockets::Pending(SOCKET s) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto it = m_queues.find(s);
    return it == m_queues.end() ? 0 : it->second.size();
}

std::vector<SentDatagram> CFakeSockets::Sent() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_sent;
}

void CFakeSockets::ClearSent() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_sent.clear();
}

void CFakeSockets::SetSendLimit(int bytes) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_sendLimit = bytes;
}

bool CFakeSockets::IsOpen(SOCKET s) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return OpenLocked(s);
}

std::vector<SOCKET> CFakeSockets::OpenSockets() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<SOCKET> out;
    // The map is ordered, so the numbers come out ascending, which is also the order of creation.
    for (const auto& [s, sock] : m_sockets)
        if (sock.open) out.push_back(s);
    return out;
}

FakeSocketInfo CFakeSockets::Info(SOCKET s) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto it = m_sockets.find(s);
    return it == m_sockets.end() ? FakeSocketInfo{} : it->second.info;
}

// Successful startups not yet matched by a cleanup, not the total ever made.
int CFakeSockets::StartupCount() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_startups;
}

// Does not use Enter, because the code is the return value here and the thread's last error stays
// unchanged.
int CFakeSockets::WSAStartup(WORD version, WSADATA* data) {
    m_log.Add("WSAStartup(" + Hex(version) + ")");
    int code = 0;
    if (m_failures.ShouldFail("WSAStartup", &code)) return code;
    if (!data) return WSAEFAULT;
    // Filled in before the version is judged, so a refused caller can still read the highest
    // version on offer.
    std::memset(data, 0, sizeof *data);
    data->wHighVersion = 0x0202;
    std::strcpy(data->szDescription, "fake sockets");
    std::strcpy(data->szSystemStatus, "Running");
    // The major version is in the low byte and the minor in the high byte: 0x0102 is 2.1.
    const int major = version & 0xFF;
    const int minor = (version >> 8) & 0xFF;
    if (major < 2) return WSAVERNOTSUPPORTED;
    // Grants the lower of the requested version and 2.2: 0x0102 (2.1) is returned as it is, 0x0003
    // (3.0) becomes 0x0202. Version 1.1 was refused above and is not counted.
    data->wVersion = (major > 2 || minor >= 2) ? WORD{0x0202} : version;
    std::lock_guard<std::mutex> lock(m_mutex);
    ++m_startups;
    return 0;
}

int CFakeSockets::WSACleanup() {
    if (Enter("WSACleanup", "WSACleanup()")) return SOCKET_ERROR;
    std::lock_guard<std::mutex> lock(m_mutex);
    // One cleanup too many fails instead of taking the count below zero. Reaching zero does not
    // close any socket.
    if (m_startups == 0) return Fail(WSANOTINITIALISED);
    --m_startups;
    return 0;
}

SOCKET CFakeSockets::socket(int af, int type, int protocol) {
    if (Enter("socket", "socket(" + Af(af) + ", " + Type(type) + ", " + Protocol(protocol) + ")"))
        return INVALID_SOCKET;
    // Only the address family is checked; type and protocol just appear in the log. A refused call
    // uses up no number, so the next socket still gets the one a test expects.
    if (af != AF_INET_) return Fail(WSAEAFNOSUPPORT);
    std::lock_guard<std::mutex> lock(m_mutex);
    return NewSocketLocked(false);
}

SOCKET CFakeSockets::WSASocketA(int af, int type, int protocol, void* protocolInfo, UINT group,
                                DWORD flags) {
    if (Enter("WSASocketA", "WSASocketA(" + Af(af) + ", " + Type(type) + ", " + Protocol(protocol) +
                                ", " + (protocolInfo ? "info" : "null") + ", " +
                                std::to_string(group) + ", " + Hex(flags) + ")"))
        return INVALID_SOCKET;
    if (af != AF_INET_) return Fail(WSAEAFNOSUPPORT);
    std::lock_guard<std::mutex> lock(m_mutex);
    // The multipoint mark is the only difference from a socket made by socket(); the flags are
    // logged but not stored.
    return NewSocketLocked(true);
}

int CFakeSockets::setsockopt(SOCKET s, int level, int name, const char* value, int length) {
    const std::string lv = level == SOL_SOCKET_ ? "SOL_SOCKET" : std::to_string(level);
    const std::string nm = name == SO_REUSEADDR_          ? "SO_REUSEADDR"
                           : name == SO_EXCLUSIVEADDRUSE_ ? "SO_EXCLUSIVEADDRUSE"
                                                          : std::to_string(name);
    if (Enter("setsockopt", "setsockopt(" + std::to_string(s) + ", " + lv + ", " + nm + ", " +
                                IntArg(value, static_cast<std::uint32_t>(length)) + ")"))
        return SOCKET_ERROR;
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!OpenLocked(s)) return Fail(WSAENOTSOCK);
    if (!value || length < 4) return Fail(WSAEFAULT);
    // Only these two options are remembered. Others succeed without effect and can be seen only in
    // the call log.
    if (level == SOL_SOCKET_ && name == SO_REUSEADDR_) {
        std::int32_t v;
        std::memcpy(&v, value, 4);
        m_sockets[s].info.reuse = v != 0;
    } else if (level == SOL_SOCKET_ && name == SO_EXCLUSIVEADDRUSE_) {
        std::int32_t v;
        std::memcpy(&v, value, 4);
        m_sockets[s].info.exclusive = v != 0;
    }
    return 0;
}

int CFakeSockets::bind(SOCKET s, const SOCKADDR_IN* addr, int length) {
    if (Enter("bind", "bind(" + std::to_string(s) + ", " + Endpoint(addr, length) + ")"))
        return SOCKET_ERROR;
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!OpenLocked(s)) return Fail(WSAENOTSOCK);
    if (!addr || length < static_cast<int>(sizeof(SOCKADDR_IN))) return Fail(WSAEFAULT);
    // OpenLocked has shown that the record exists, so indexing finds it and inserts nothing.
    auto& info = m_sockets[s].info;
    // A socket binds once; a second bind fails and keeps the first address. Addresses are not
    // compared between sockets, and port 0 is stored as 0 with no port picked.
    if (info.bound) return Fail(WSAEINVAL);
    info.bound = true;
    info.boundAddress = ntohl(addr->sin_addr);
    info.boundPort = ntohs(addr->sin_port);
    return 0;
}

int CFakeSockets::connect(SOCKET s, const SOCKADDR_IN* addr, int length) {
    if (Enter("connect", "connect(" + std::to_string(s) + ", " + Endpoint(addr, length) + ")"))
        return SOCKET_ERROR;
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!OpenLocked(s)) return Fail(WSAENOTSOCK);
    if (!addr || length < static_cast<int>(sizeof(SOCKADDR_IN))) return Fail(WSAEFAULT);
    auto& info = m_sockets[s].info;
    info.peerAddress = ntohl(addr->sin_addr);
    info.peerPort = ntohs(addr->sin_port);
    info.connected = info.peerAddress != 0 || info.peerPort != 0;
    return 0;
}

int CFakeSockets::ioctlsocket(SOCKET s, long cmd, DWORD* arg) {
    const std::string c = cmd == FIONBIO_ ? "FIONBIO" : Hex(static_cast<std::uint32_t>(cmd));
    if (Enter("ioctlsocket", "ioctlsocket(" + std::to_string(s) + ", " + c + ", " +
                                 (arg ? std::to_string(*arg) : std::string("null")) + ")"))
        return SOCKET_ERROR;
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!OpenLocked(s)) return Fail(WSAENOTSOCK);
    if (!arg) return Fail(WSAEFAULT);
    if (cmd != FIONBIO_) return Fail(WSAEINVAL);
    // Recorded for the test only: recvfrom returns at once whatever the mode.
    m_sockets[s].info.nonBlocking = *arg != 0;
    return 0;
}

int CFakeSockets::WSAIoctl(SOCKET s, DWORD code, const void* in, DWORD inLength, void* out,
                           DWORD outLength, DWORD* returned, void* overlapped, void* completion) {
    std::string e = "WSAIoctl(" + std::to_string(s) + ", " +
                    (code == SIO_MULTICAST_SCOPE ? std::string("SIO_MULTICAST_SCOPE")
                     : code == SIO_DATAGRAM_AGE  ? std::string("SIO_DATAGRAM_AGE")
                                                 : Hex(code));
    // The age query takes no input, so its input is logged only if some is passed. For other codes
    // the input is always logged, as null when absent.
    if (code != SIO_DATAGRAM_AGE || in || inLength) e += ", " + IntArg(in, inLength);
    if (out || outLength) e += ", out " + std::to_string(outLength) + " bytes";
    if (overlapped) e += ", overlapped";
    if (completion) e += ", completion";
    if (Enter("WSAIoctl", e + ")")) return SOCKET_ERROR;
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!OpenLocked(s)) return Fail(WSAENOTSOCK);
    if (code == SIO_DATAGRAM_AGE) {
        if (!out || outLength < 8) return Fail(WSAEFAULT);
        const std::int64_t age = m_sockets[s].lastAgeUs;
        // Negative until a datagram with a known age has been read. The value belongs to the last
        // one read, so ask right after recvfrom, before the next read replaces it.
        if (age < 0) return Fail(WSAEWOULDBLOCK);
        std::memcpy(out, &age, 8);
        if (returned) *returned = 8;
        return 0;
    }
    if (code != SIO_MULTICAST_SCOPE) return Fail(WSAEINVAL);
    if (!in || inLength < 4) return Fail(WSAEFAULT);
    std::int32_t ttl;
    std::memcpy(&ttl, in, 4);
    m_sockets[s].info.multicastScope = ttl;
    if (returned) *returned = 0;
    return 0;
}

SOCKET CFakeSockets::WSAJoinLeaf(SOCKET s, const SOCKADDR_IN* addr, int length, void* callerData,
                                 void* calleeData, void* sqos, void* gqos, DWORD flags) {
    std::string e = "WSAJoinLeaf(" + std::to_string(s) + ", " + Endpoint(addr, length) + ", " +
                    JoinFlags(flags);
    if (callerData) e += ", callerData";
    if (calleeData) e += ", calleeData";
    if (sqos) e += ", sqos";
    if (gqos) e += ", gqos";
    if (Enter("WSAJoinLeaf", e + ")")) return INVALID_SOCKET;
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!OpenLocked(s)) return Fail(WSAENOTSOCK);
    if (!addr || length < static_cast<int>(sizeof(SOCKADDR_IN))) return Fail(WSAEFAULT);
    // A sender-only join succeeds but adds no group. Joining the same group twice lists it twice.
    if (flags == JL_RECEIVER_ONLY || flags == 0x04)
        m_sockets[s].info.groups.push_back(ntohl(addr->sin_addr));
    // The result is the same socket, not a new one, so there is only one number to close.
    return s;
}

int CFakeSockets::sendto(SOCKET s, const char* buf, int length, int flags, const SOCKADDR_IN* to,
                         int toLength) {
    std::string e = "sendto(" + std::to_string(s) + ", " + std::to_string(length) + " bytes, " +
                    Endpoint(to, toLength);
    if (flags) e += ", flags " + std::to_string(flags);
    if (Enter("sendto", e + ")")) return SOCKET_ERROR;
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!OpenLocked(s)) return Fail(WSAENOTSOCK);
    // A null buffer is accepted with length 0, which sends an empty datagram.
    if (length < 0 || (!buf && length > 0) || !to ||
        toLength < static_cast<int>(sizeof(SOCKADDR_IN)))
        return Fail(WSAEFAULT);
    // With a limit of 10, a 40-byte send records and returns 10 without an error, which lets a
    // test exercise short sends. Without a limit the whole length is reported.
    const int n = m_sendLimit >= 0 ? std::min(length, m_sendLimit) : length;
    const auto* p = reinterpret_cast<const std::uint8_t*>(buf);
    m_sent.push_back(
        {s, std::vector<std::uint8_t>(p, p + n), ntohl(to->sin_addr), ntohs(to->sin_port)});
    return n;
}

int CFakeSockets::recvfrom(SOCKET s, char* buf, int length, int flags, SOCKADDR_IN* from,
                           int* fromLength) {
    std::string e = "recvfrom(" + std::to_string(s) + ", " + std::to_string(length);
    if (flags) e += ", flags " + std::to_string(flags);
    if (Enter("recvfrom", e + ")")) return SOCKET_ERROR;
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!OpenLocked(s)) return Fail(WSAENOTSOCK);
    if (length < 0 || (!buf && length > 0)) return Fail(WSAEFAULT);
    // Checked before the queue is touched, so a bad address buffer costs no datagram.
    if (from && (!fromLength || *fromLength < static_cast<int>(sizeof(SOCKADDR_IN))))
        return Fail(WSAEFAULT);
    auto& q = m_queues[s];
    const FakeSocketInfo& info = m_sockets[s].info;
    // Drops datagrams from other senders until the peer's is in front; both address and port must
    // match. They are lost for good, even if the socket is disconnected later.
    while (info.connected && !q.empty() &&
           (q.front().address != info.peerAddress || q.front().port != info.peerPort))
        q.pop_front();
    if (q.empty()) return Fail(WSAEWOULDBLOCK);
    // Moved out before pop_front destroys the element that the front reference names.
    const Datagram d = std::move(q.front());
    q.pop_front();
    // Set before the size check, so the age of a truncated datagram can be queried too.
    m_sockets[s].lastAgeUs = d.ageUs;
    const int size = static_cast<int>(d.bytes.size());
    if (size > 0 && length > 0) std::memcpy(buf, d.bytes.data(), std::min(size, length));
    if (from) {
        *from = MakeSockAddr(d.address, d.port);
        *fromLength = static_cast<int>(sizeof(SOCKADDR_IN));
    }
    // The head and the sender are already delivered at this point. A 2000-byte datagram read into
    // 1932 bytes copies 1932 and then fails; an exact fit succeeds. An empty datagram returns 0,
    // which does not mean the socket was closed.
    if (size > length) return Fail(WSAEMSGSIZE);
    return size;
}

int CFakeSockets::closesocket(SOCKET s) {
    if (Enter("closesocket", "closesocket(" + std::to_string(s) + ")")) return SOCKET_ERROR;
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!OpenLocked(s)) return Fail(WSAENOTSOCK);
    // The record stays so that Info still works after the close, while unread datagrams are
    // discarded. A second close fails with WSAENOTSOCK.
    m_sockets[s].open = false;
    m_queues.erase(s);
    return 0;
}

// Reading the error does not reset it.
int CFakeSockets::WSAGetLastError() {
    return t_lastError;
}

}  // namespace qv::fake

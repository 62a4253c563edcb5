// Sockets family on POSIX sockets (IPv4 UDP only: what the link uses).
//
// Threads: set-up and close run on the user-interface thread; sendto runs on the capture
// callback thread and recvfrom on the timer thread. Those two allocate nothing, take no lock and
// never block on a non-blocking socket: they convert the address on the stack, make one system
// call and map errno. The last error is kept per thread, as Windows does.
//
// A SOCKET is the file descriptor itself; 0 is never handed out (an fd 0 is moved elsewhere) so
// that the link's "0 or -1 means none" test holds.
#include "platform/linux/posix_sockets.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <memory>

#include "platform/select.h"
#include "platform/sockets.h"

namespace qv {

namespace {

constexpr int kWsaESocktNoSupport = 10044;
constexpr int kWsaSysCallFailure = 10107;

// The flags a send or receive may carry; MSG_OOB (1), MSG_PEEK (2) and MSG_DONTROUTE (4) have
// the same values on both systems.
constexpr int kWinMsgFlags = 0x1 | 0x2 | 0x4;

constexpr DWORD kJlSenderOnly = 0x01;
constexpr DWORD kJlBoth = 0x04;

constexpr DWORD kWsaSocketFlags =
    WSA_FLAG_OVERLAPPED | WSA_FLAG_MULTIPOINT_C_LEAF | WSA_FLAG_MULTIPOINT_D_LEAF;

// initial-exec keeps the slot in static TLS even when this code sits in a dlopen()ed module, so
// the first access on a real-time thread never allocates.
thread_local int t_lastError __attribute__((tls_model("initial-exec"))) = 0;

int Fail(int wsaCode) {
    t_lastError = wsaCode;
    return SOCKET_ERROR;
}

int FailErrno() {
    return Fail(WsaErrorFromErrno(errno));
}

// Converts the 16-byte record; fields are already in network byte order.
bool ToPosix(const SOCKADDR_IN* addr, int length, sockaddr_in* out) {
    if (!addr || length < static_cast<int>(sizeof(SOCKADDR_IN))) {
        t_lastError = WSAEFAULT;
        return false;
    }
    if (addr->sin_family != AF_INET_) {
        t_lastError = WSAEAFNOSUPPORT;
        return false;
    }
    std::memset(out, 0, sizeof *out);
    out->sin_family = AF_INET;
    out->sin_port = addr->sin_port;
    out->sin_addr.s_addr = addr->sin_addr;
    return true;
}

bool IsOurSocketValue(SOCKET s) {
    return s > 0;
}

class CPosixSockets final : public ISockets {
public:
    ~CPosixSockets() override = default;

    int WSAStartup(WORD version, WSADATA* data) override {
        if (!data) return WSAEFAULT;
        const int major = version & 0xFF;
        const int minor = (version >> 8) & 0xFF;
        std::memset(data, 0, sizeof *data);
        data->wHighVersion = 0x0202;
        std::strcpy(data->szDescription, "POSIX sockets");
        std::strcpy(data->szSystemStatus, "Running");
        if (major < 2) return WSAVERNOTSUPPORTED;
        // The version in use is the lower of the one asked for and 2.2.
        data->wVersion = (major > 2 || minor >= 2) ? WORD{0x0202} : version;
        m_startups.fetch_add(1, std::memory_order_relaxed);
        return 0;
    }

    int WSACleanup() override {
        int n = m_startups.load(std::memory_order_relaxed);
        do {
            if (n <= 0) return Fail(WSANOTINITIALISED);
        } while (!m_startups.compare_exchange_weak(n, n - 1, std::memory_order_relaxed));
        return 0;
    }

    SOCKET socket(int af, int type, int protocol) override {
        if (af != AF_INET_) return Fail(WSAEAFNOSUPPORT);
        if (type != SOCK_DGRAM_) return Fail(kWsaESocktNoSupport);
        if (protocol != 0 && protocol != IPPROTO_UDP_) return Fail(WSAEPROTONOSUPPORT);
        int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
        if (fd < 0) return FailErrno();
        if (fd == 0) {
            // 0 means "no socket" to the link; keep the descriptor off it.
            const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 1);
            const int saved = errno;
            ::close(fd);
            if (moved < 0) return Fail(WsaErrorFromErrno(saved));
            fd = moved;
        }
        // A socket hears only the groups that it joined itself, as on Windows. Linux would
        // otherwise hand it every group that any socket of the host joined on its port: two
        // conversations on one port would hear each other.
        const int all = 0;
        ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_ALL, &all, sizeof all);
        return fd;
    }

    // A multipoint leaf is an ordinary UDP socket here: the group is joined by WSAJoinLeaf, and
    // overlapped I/O is never used by the link, so the flags need no further set-up.
    SOCKET WSASocketA(int af, int type, int protocol, void* protocolInfo, UINT group,
                      DWORD flags) override {
        if (protocolInfo || group != 0 || (flags & ~kWsaSocketFlags) != 0) return Fail(WSAEINVAL);
        return socket(af, type, protocol);
    }

    int setsockopt(SOCKET s, int level, int name, const char* value, int length) override {
        if (!IsOurSocketValue(s)) return Fail(WSAENOTSOCK);
        if (level != SOL_SOCKET_ || (name != SO_REUSEADDR_ && name != SO_EXCLUSIVEADDRUSE_))
            return Fail(WSAENOPROTOOPT);
        if (!value || length < static_cast<int>(sizeof(int))) return Fail(WSAEFAULT);
        int on;
        std::memcpy(&on, value, sizeof on);
        on = on ? 1 : 0;
        if (name == SO_EXCLUSIVEADDRUSE_) {
            // Linux binds exclusively when neither reuse option is on: then a second bind of
            // the port by any socket fails with EADDRINUSE.
            if (!on) return 0;
            const int off = 0;
            if (::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &off, sizeof off) != 0 ||
                ::setsockopt(s, SOL_SOCKET, SO_REUSEPORT, &off, sizeof off) != 0)
                return FailErrno();
            return 0;
        }
        if (::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) return FailErrno();
        // Windows lets two sockets with address reuse bind the same unicast port; Linux needs
        // SO_REUSEPORT for that (SO_REUSEADDR alone only covers multicast groups).
        if (::setsockopt(s, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) != 0) return FailErrno();
        return 0;
    }

    int bind(SOCKET s, const SOCKADDR_IN* addr, int length) override {
        if (!IsOurSocketValue(s)) return Fail(WSAENOTSOCK);
        sockaddr_in a;
        if (!ToPosix(addr, length, &a)) return SOCKET_ERROR;
        // Linux lets a socket bind the limited broadcast address, where it would hear only
        // broadcasts; Windows refuses it as an address the host does not own. The link relies
        // on that refusal for a local address text that did not parse (INADDR_NONE).
        if (a.sin_addr.s_addr == htonl(INADDR_BROADCAST)) return Fail(WSAEADDRNOTAVAIL);
        if (::bind(s, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) return FailErrno();
        return 0;
    }

    // The kernel then drops every other sender's datagrams before they reach the queue.
    int connect(SOCKET s, const SOCKADDR_IN* addr, int length) override {
        if (!IsOurSocketValue(s)) return Fail(WSAENOTSOCK);
        sockaddr_in a;
        if (!ToPosix(addr, length, &a)) return SOCKET_ERROR;
        if (a.sin_addr.s_addr == htonl(INADDR_ANY) && a.sin_port == 0) {
            sockaddr none{};
            none.sa_family = AF_UNSPEC;
            if (::connect(s, &none, sizeof none) != 0) return FailErrno();
            return 0;
        }
        if (::connect(s, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) return FailErrno();
        return 0;
    }

    int ioctlsocket(SOCKET s, long cmd, DWORD* arg) override {
        if (!IsOurSocketValue(s)) return Fail(WSAENOTSOCK);
        if (cmd != FIONBIO_) return Fail(WSAEINVAL);
        if (!arg) return Fail(WSAEFAULT);
        const int flags = ::fcntl(s, F_GETFL);
        if (flags < 0) return FailErrno();
        const int wanted = *arg ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
        if (wanted != flags && ::fcntl(s, F_SETFL, wanted) != 0) return FailErrno();
        return 0;
    }

    int WSAIoctl(SOCKET s, DWORD code, const void* in, DWORD inLength, void* out, DWORD outLength,
                 DWORD* returned, void* overlapped, void* completion) override {
        if (!IsOurSocketValue(s)) return Fail(WSAENOTSOCK);
        if (code == SIO_DATAGRAM_AGE) return DatagramAge(s, out, outLength, returned);
        if (code != SIO_MULTICAST_SCOPE) return Fail(WSAEINVAL);
        // No overlapped I/O on this backend.
        if (overlapped || completion) return Fail(WSAEOPNOTSUPP);
        if (!in || inLength < sizeof(int)) return Fail(WSAEFAULT);
        int ttl;
        std::memcpy(&ttl, in, sizeof ttl);
        if (::setsockopt(s, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl) != 0)
            return FailErrno();
        if (returned) *returned = 0;
        return 0;
    }

    // SIOCGSTAMPNS: the receive time of the last datagram read, in the realtime clock; the
    // first call switches the socket's stamping on (and finds none). Stamping by ioctl, not
    // SO_TIMESTAMPNS, whose stamps go only to recvmsg's control data.
    int DatagramAge(SOCKET s, void* out, DWORD outLength, DWORD* returned) {
        if (!out || outLength < sizeof(std::int64_t)) return Fail(WSAEFAULT);
        timespec stamp{}, now{};
        if (::ioctl(s, SIOCGSTAMPNS, &stamp) != 0) return Fail(WSAEWOULDBLOCK);
        ::clock_gettime(CLOCK_REALTIME, &now);
        const std::int64_t age =
            (now.tv_sec - stamp.tv_sec) * 1000000 + (now.tv_nsec - stamp.tv_nsec) / 1000;
        // A stepped clock makes the age meaningless: then none is known.
        if (age < 0 || age > 60 * 1000000) return Fail(WSAEWOULDBLOCK);
        std::memcpy(out, &age, sizeof age);
        if (returned) *returned = sizeof age;
        return 0;
    }

    // IP multicast carries no connect data or QoS; those arguments are not used. Joining as a
    // receiver is a membership on the interface that the route to the group picks.
    SOCKET WSAJoinLeaf(SOCKET s, const SOCKADDR_IN* addr, int length, void* /*callerData*/,
                       void* /*calleeData*/, void* /*sqos*/, void* /*gqos*/, DWORD flags) override {
        if (!IsOurSocketValue(s)) return Fail(WSAENOTSOCK);
        if (flags != JL_RECEIVER_ONLY && flags != kJlSenderOnly && flags != kJlBoth)
            return Fail(WSAEINVAL);
        sockaddr_in a;
        if (!ToPosix(addr, length, &a)) return INVALID_SOCKET;
        if (flags == kJlSenderOnly) return s;  // sending to a group needs no membership
        ip_mreq m;
        std::memset(&m, 0, sizeof m);
        m.imr_multiaddr = a.sin_addr;
        m.imr_interface.s_addr = htonl(INADDR_ANY);
        if (::setsockopt(s, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m) != 0) return FailErrno();
        return s;
    }

    int sendto(SOCKET s, const char* buf, int length, int flags, const SOCKADDR_IN* to,
               int toLength) override {
        if (!IsOurSocketValue(s)) return Fail(WSAENOTSOCK);
        if (length < 0 || (!buf && length > 0)) return Fail(WSAEFAULT);
        if (flags & ~kWinMsgFlags) return Fail(WSAEOPNOTSUPP);
        sockaddr_in a;
        if (!ToPosix(to, toLength, &a)) return SOCKET_ERROR;
        const ssize_t n = ::sendto(s, buf, static_cast<std::size_t>(length), flags | MSG_NOSIGNAL,
                                   reinterpret_cast<const sockaddr*>(&a), sizeof a);
        if (n < 0) return FailErrno();
        return static_cast<int>(n);
    }

    int recvfrom(SOCKET s, char* buf, int length, int flags, SOCKADDR_IN* from,
                 int* fromLength) override {
        if (!IsOurSocketValue(s)) return Fail(WSAENOTSOCK);
        if (length < 0 || (!buf && length > 0)) return Fail(WSAEFAULT);
        if (from && (!fromLength || *fromLength < static_cast<int>(sizeof(SOCKADDR_IN))))
            return Fail(WSAEFAULT);
        if (flags & ~kWinMsgFlags) return Fail(WSAEOPNOTSUPP);
        sockaddr_in a;
        socklen_t aLength = sizeof a;
        std::memset(&a, 0, sizeof a);
        // MSG_TRUNC makes the kernel report the datagram's full size, so that a datagram larger
        // than the buffer is an error (its head is in the buffer, the rest is gone), as on
        // Windows, instead of a silently cut packet.
        const ssize_t n = ::recvfrom(s, buf, static_cast<std::size_t>(length), flags | MSG_TRUNC,
                                     reinterpret_cast<sockaddr*>(&a), &aLength);
        // Nothing waiting is the common answer (every poll of an idle link): no table walk.
        if (n < 0) return Fail(errno == EWOULDBLOCK ? WSAEWOULDBLOCK : WsaErrorFromErrno(errno));
        if (from) {
            *from = MakeSockAddr(ntohl(a.sin_addr.s_addr), ntohs(a.sin_port));
            *fromLength = static_cast<int>(sizeof(SOCKADDR_IN));
        }
        if (n > length) return Fail(WSAEMSGSIZE);
        return static_cast<int>(n);
    }

    int closesocket(SOCKET s) override {
        if (!IsOurSocketValue(s)) return Fail(WSAENOTSOCK);
        // Never close a descriptor that is not a socket (a stale handle must not take a file
        // or a pipe with it).
        struct stat st;
        if (::fstat(s, &st) != 0 || !S_ISSOCK(st.st_mode)) return Fail(WSAENOTSOCK);
        // On Linux the descriptor is released even when close reports EINTR.
        if (::close(s) != 0 && errno != EINTR) return FailErrno();
        return 0;
    }

    int WSAGetLastError() override { return t_lastError; }

private:
    std::atomic<int> m_startups{0};
};

}  // namespace

namespace {

struct ErrnoCode {
    int errnoValue;
    int wsaCode;
};

// errno values with their Winsock counterparts. EAGAIN is EWOULDBLOCK and ENOTSUP is
// EOPNOTSUPP on Linux.
constexpr ErrnoCode kErrnoCodes[] = {
    {EINTR, WSAEINTR},
    {EBADF, WSAEBADF},
    {EACCES, WSAEACCES},
    {EPERM, WSAEACCES},  // a firewall rule refusing a send
    {EFAULT, WSAEFAULT},
    {EINVAL, WSAEINVAL},
    {EMFILE, WSAEMFILE},
    {ENFILE, WSAEMFILE},
    {EWOULDBLOCK, WSAEWOULDBLOCK},
    {EINPROGRESS, 10036},  // WSAEINPROGRESS
    {EALREADY, 10037},     // WSAEALREADY
    {ENOTSOCK, WSAENOTSOCK},
    {EDESTADDRREQ, 10039},  // WSAEDESTADDRREQ
    {EMSGSIZE, WSAEMSGSIZE},
    {EPROTOTYPE, 10041},  // WSAEPROTOTYPE
    {ENOPROTOOPT, WSAENOPROTOOPT},
    {EPROTONOSUPPORT, WSAEPROTONOSUPPORT},
    {ESOCKTNOSUPPORT, kWsaESocktNoSupport},
    {EOPNOTSUPP, WSAEOPNOTSUPP},
    {EPFNOSUPPORT, 10046},  // WSAEPFNOSUPPORT
    {EAFNOSUPPORT, WSAEAFNOSUPPORT},
    {EADDRINUSE, WSAEADDRINUSE},
    {EADDRNOTAVAIL, WSAEADDRNOTAVAIL},
    {ENETDOWN, WSAENETDOWN},
    {ENETUNREACH, WSAENETUNREACH},
    {ENODEV, WSAENETUNREACH},  // joining a group that no route leads to
    {ENETRESET, 10052},        // WSAENETRESET
    {ECONNABORTED, 10053},     // WSAECONNABORTED
    {ECONNRESET, WSAECONNRESET},
    {ENOBUFS, WSAENOBUFS},
    {ENOMEM, WSAENOBUFS},
    {EISCONN, 10056},    // WSAEISCONN
    {ENOTCONN, 10057},   // WSAENOTCONN
    {EPIPE, 10058},      // WSAESHUTDOWN
    {ETIMEDOUT, 10060},  // WSAETIMEDOUT
    {ECONNREFUSED, 10061},
    {ELOOP, 10062},         // WSAELOOP
    {ENAMETOOLONG, 10063},  // WSAENAMETOOLONG
    {EHOSTDOWN, 10064},     // WSAEHOSTDOWN
    {EHOSTUNREACH, WSAEHOSTUNREACH},
    {ENOTEMPTY, 10066},  // WSAENOTEMPTY
    {EDQUOT, 10069},     // WSAEDQUOT
    {ESTALE, 10070},     // WSAESTALE
    {EREMOTE, 10071},    // WSAEREMOTE
};

}  // namespace

int WsaErrorFromErrno(int e) {
    for (const ErrnoCode& c : kErrnoCodes)
        if (c.errnoValue == e) return c.wsaCode;
    return kWsaSysCallFailure;
}

std::unique_ptr<ISockets> MakePosixSockets() {
    return std::make_unique<CPosixSockets>();
}

}  // namespace qv

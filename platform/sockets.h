// Sockets family: the Windows Sockets 2 operations the link uses.
// Called from the user-interface thread (set-up, close), the capture callback (sendto) and
// the timer callback (recvfrom). sendto/recvfrom on a non-blocking socket never block.
#pragma once
#include "platform/wintypes.h"

namespace qv {

using SOCKET = std::int32_t;  // -1 is "no socket"; 0 is never handed out as a real socket
constexpr SOCKET INVALID_SOCKET = -1;
constexpr int SOCKET_ERROR = -1;

constexpr int AF_INET_ = 2;
constexpr int SOCK_DGRAM_ = 2;
constexpr int IPPROTO_UDP_ = 17;
constexpr int SOL_SOCKET_ = 0xFFFF;
constexpr int SO_REUSEADDR_ = 0x0004;
// The port belongs to this socket alone: no other socket, of any user, may bind it too.
constexpr int SO_EXCLUSIVEADDRUSE_ = ~SO_REUSEADDR_;
constexpr long FIONBIO_ = static_cast<long>(0x8004667EL);
constexpr DWORD SIO_MULTICAST_SCOPE = 0x8800000A;
// This platform's own WSAIoctl code: `out` (8 bytes) receives how many microseconds ago the
// kernel took in the datagram last read from the socket, so that a report's arrival is not
// when our thread came round to it. Fails with WSAEWOULDBLOCK when no time is known. The
// first call on a socket starts the kernel's stamping there: make one before the datagrams
// whose times are wanted come.
constexpr DWORD SIO_DATAGRAM_AGE = 0x880000F1;
constexpr DWORD WSA_FLAG_OVERLAPPED = 0x01;
constexpr DWORD WSA_FLAG_MULTIPOINT_C_LEAF = 0x04;
constexpr DWORD WSA_FLAG_MULTIPOINT_D_LEAF = 0x10;
constexpr DWORD JL_RECEIVER_ONLY = 0x02;
constexpr DWORD INADDR_ANY_ = 0;
constexpr DWORD INADDR_NONE_ = 0xFFFFFFFF;

// WSA error codes (values of the Windows Sockets API).
constexpr int WSAEINTR = 10004;
constexpr int WSAEBADF = 10009;
constexpr int WSAEACCES = 10013;
constexpr int WSAEFAULT = 10014;
constexpr int WSAEINVAL = 10022;
constexpr int WSAEMFILE = 10024;
constexpr int WSAEWOULDBLOCK = 10035;
constexpr int WSAENOTSOCK = 10038;
constexpr int WSAEMSGSIZE = 10040;
constexpr int WSAENOPROTOOPT = 10042;
constexpr int WSAEPROTONOSUPPORT = 10043;
constexpr int WSAEOPNOTSUPP = 10045;
constexpr int WSAEAFNOSUPPORT = 10047;
constexpr int WSAEADDRINUSE = 10048;
constexpr int WSAEADDRNOTAVAIL = 10049;
constexpr int WSAENETDOWN = 10050;
constexpr int WSAENETUNREACH = 10051;
constexpr int WSAECONNRESET = 10054;
constexpr int WSAECONNREFUSED = 10061;
constexpr int WSAENOBUFS = 10055;
constexpr int WSAEHOSTUNREACH = 10065;
constexpr int WSASYSNOTREADY = 10091;
constexpr int WSAVERNOTSUPPORTED = 10092;
constexpr int WSANOTINITIALISED = 10093;

// The 16-byte IPv4 socket address record; port and address in network byte order.
struct SOCKADDR_IN {
    std::int16_t sin_family;
    std::uint16_t sin_port;
    std::uint32_t sin_addr;
    char sin_zero[8];
};
static_assert(sizeof(SOCKADDR_IN) == 16);

struct WSADATA {
    WORD wVersion;
    WORD wHighVersion;
    char szDescription[257];
    char szSystemStatus[129];
};

// One interface for the family; the real backend is POSIX sockets, the fake records calls.
class ISockets {
public:
    virtual ~ISockets() = default;
    virtual int WSAStartup(WORD version, WSADATA* data) = 0;
    virtual int WSACleanup() = 0;
    virtual SOCKET socket(int af, int type, int protocol) = 0;
    virtual SOCKET WSASocketA(int af, int type, int protocol, void* protocolInfo, UINT group,
                              DWORD flags) = 0;
    virtual int setsockopt(SOCKET s, int level, int name, const char* value, int length) = 0;
    virtual int bind(SOCKET s, const SOCKADDR_IN* addr, int length) = 0;
    // On a datagram socket: sends default to `addr` and only its datagrams are received. An
    // all-zero address (INADDR_ANY, port 0) dissolves the association again.
    virtual int connect(SOCKET s, const SOCKADDR_IN* addr, int length) = 0;
    virtual int ioctlsocket(SOCKET s, long cmd, DWORD* arg) = 0;
    virtual int WSAIoctl(SOCKET s, DWORD code, const void* in, DWORD inLength, void* out,
                         DWORD outLength, DWORD* returned, void* overlapped, void* completion) = 0;
    virtual SOCKET WSAJoinLeaf(SOCKET s, const SOCKADDR_IN* addr, int length, void* callerData,
                               void* calleeData, void* sqos, void* gqos, DWORD flags) = 0;
    virtual int sendto(SOCKET s, const char* buf, int length, int flags, const SOCKADDR_IN* to,
                       int toLength) = 0;
    virtual int recvfrom(SOCKET s, char* buf, int length, int flags, SOCKADDR_IN* from,
                         int* fromLength) = 0;
    virtual int closesocket(SOCKET s) = 0;
    // Per calling thread, as on Windows.
    virtual int WSAGetLastError() = 0;
};

// The operations under their own names, forwarding to the current platform's backend.
int WSAStartup(WORD version, WSADATA* data);
int WSACleanup();
SOCKET socket(int af, int type, int protocol);
SOCKET WSASocketA(int af, int type, int protocol, void* protocolInfo, UINT group, DWORD flags);
int setsockopt(SOCKET s, int level, int name, const char* value, int length);
int bind(SOCKET s, const SOCKADDR_IN* addr, int length);
int connect(SOCKET s, const SOCKADDR_IN* addr, int length);
int ioctlsocket(SOCKET s, long cmd, DWORD* arg);
int WSAIoctl(SOCKET s, DWORD code, const void* in, DWORD inLength, void* out, DWORD outLength,
             DWORD* returned, void* overlapped, void* completion);
SOCKET WSAJoinLeaf(SOCKET s, const SOCKADDR_IN* addr, int length, void* callerData,
                   void* calleeData, void* sqos, void* gqos, DWORD flags);
int sendto(SOCKET s, const char* buf, int length, int flags, const SOCKADDR_IN* to, int toLength);
int recvfrom(SOCKET s, char* buf, int length, int flags, SOCKADDR_IN* from, int* fromLength);
int closesocket(SOCKET s);
int WSAGetLastError();

// Byte-order and address helpers: pure functions, no backend involved. The C library may
// define its own as macros; these declarations must not be rewritten by them.
#undef htons
#undef ntohs
#undef htonl
#undef ntohl
std::uint16_t htons(std::uint16_t v);
std::uint16_t ntohs(std::uint16_t v);
std::uint32_t htonl(std::uint32_t v);
std::uint32_t ntohl(std::uint32_t v);
// Dotted-quad text to an address in network byte order; INADDR_NONE_ when not an address.
std::uint32_t inet_addr(const char* text);
// The IPv4 endpoint of an address and a port given in host byte order.
SOCKADDR_IN MakeSockAddr(std::uint32_t address, std::uint16_t port);

}  // namespace qv

// Scriptable sockets for logic tests: records every call in the shared call log, fails on
// request, and moves datagrams through queues instead of a network.
//
// Entries read like the calls, with addresses as dotted quad:port, e.g.
//   socket(AF_INET, SOCK_DGRAM, 0)
//   WSASocketA(AF_INET, SOCK_DGRAM, IPPROTO_UDP, null, 0, 0x15)
//   setsockopt(3, SOL_SOCKET, SO_REUSEADDR, 1)
//   bind(3, 0.0.0.0:5004)
//   connect(3, 10.0.0.2:5006)
//   ioctlsocket(3, FIONBIO, 1)
//   WSAIoctl(3, SIO_MULTICAST_SCOPE, 16)
//   WSAIoctl(3, SIO_DATAGRAM_AGE, out 8 bytes)
//   WSAJoinLeaf(3, 239.1.2.3:5004, JL_RECEIVER_ONLY)
//   sendto(3, 40 bytes, 10.0.0.2:5006)
//   recvfrom(3, 1932)
//   closesocket(3)
// Arguments that the link always passes as null or zero appear only when they are not
// (", out 4 bytes", ", overlapped", ", len 8", ...), so a stray one shows up in a comparison.
// WSAGetLastError is a query and is not recorded.
//
// Failure injection: Failures().Fail("bind", WSAEADDRINUSE) makes every bind return -1 with
// WSAGetLastError 10048; Fail("setsockopt", code, 2) only the second one. A failing call is
// still recorded. WSAStartup returns the code itself, as the real call does.
//
// Sockets are numbered from 3 upwards and never reused. Operations on a number that is not
// open fail with WSAENOTSOCK. recvfrom never blocks: an empty queue gives -1 WSAEWOULDBLOCK,
// a datagram larger than the buffer gives its head and -1 WSAEMSGSIZE (the datagram is gone).
//
// Thread-safe: the capture and timer threads of a test call it while the test inspects it.
#pragma once
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/fake/call_log.h"
#include "platform/sockets.h"

namespace qv::fake {

struct SentDatagram {
    SOCKET socket;
    std::vector<std::uint8_t> bytes;  // what the call reported as sent
    std::uint32_t address;            // destination, host byte order
    std::uint16_t port;               // destination, host byte order
};

// What a test can see of one socket.
struct FakeSocketInfo {
    bool multipoint = false;  // made by WSASocketA
    bool reuse = false;       // SO_REUSEADDR set to a nonzero value
    bool exclusive = false;   // SO_EXCLUSIVEADDRUSE set to a nonzero value
    bool bound = false;
    std::uint32_t boundAddress = 0;  // host byte order
    std::uint16_t boundPort = 0;
    bool nonBlocking = false;
    // connect: only the peer's datagrams are read, as the kernel would queue no others.
    bool connected = false;
    std::uint32_t peerAddress = 0;  // host byte order
    std::uint16_t peerPort = 0;
    int multicastScope = -1;            // -1 until SIO_MULTICAST_SCOPE
    std::vector<std::uint32_t> groups;  // joined as receiver, host byte order
};

class CFakeSockets : public ISockets {
public:
    explicit CFakeSockets(CCallLog& log = Calls()) : m_log(log) {}

    CFailures& Failures() { return m_failures; }

    // Queues a datagram for recvfrom on `s` (also before `s` is made); the sender's address and
    // port are given in host byte order.
    // `ageUs`: what SIO_DATAGRAM_AGE says of it once read (how long it waited); by default
    // no time is known.
    void Inject(SOCKET s, const std::vector<std::uint8_t>& bytes, std::uint32_t fromAddress,
                std::uint16_t fromPort, std::int64_t ageUs = -1);
    void Inject(SOCKET s, const void* data, std::size_t length, std::uint32_t fromAddress,
                std::uint16_t fromPort);
    std::size_t Pending(SOCKET s) const;

    std::vector<SentDatagram> Sent() const;
    void ClearSent();
    // Makes sendto report (and record) at most `bytes` bytes; a negative value lifts the limit.
    void SetSendLimit(int bytes);

    bool IsOpen(SOCKET s) const;
    std::vector<SOCKET> OpenSockets() const;
    // Copy of a socket's state (open or closed since); a default record for an unknown number.
    FakeSocketInfo Info(SOCKET s) const;
    int StartupCount() const;

    // ISockets
    int WSAStartup(WORD version, WSADATA* data) override;
    int WSACleanup() override;
    SOCKET socket(int af, int type, int protocol) override;
    SOCKET WSASocketA(int af, int type, int protocol, void* protocolInfo, UINT group,
                      DWORD flags) override;
    int setsockopt(SOCKET s, int level, int name, const char* value, int length) override;
    int bind(SOCKET s, const SOCKADDR_IN* addr, int length) override;
    int connect(SOCKET s, const SOCKADDR_IN* addr, int length) override;
    int ioctlsocket(SOCKET s, long cmd, DWORD* arg) override;
    int WSAIoctl(SOCKET s, DWORD code, const void* in, DWORD inLength, void* out, DWORD outLength,
                 DWORD* returned, void* overlapped, void* completion) override;
    SOCKET WSAJoinLeaf(SOCKET s, const SOCKADDR_IN* addr, int length, void* callerData,
                       void* calleeData, void* sqos, void* gqos, DWORD flags) override;
    int sendto(SOCKET s, const char* buf, int length, int flags, const SOCKADDR_IN* to,
               int toLength) override;
    int recvfrom(SOCKET s, char* buf, int length, int flags, SOCKADDR_IN* from,
                 int* fromLength) override;
    int closesocket(SOCKET s) override;
    int WSAGetLastError() override;

private:
    struct Datagram {
        std::vector<std::uint8_t> bytes;
        std::uint32_t address;
        std::uint16_t port;
        std::int64_t ageUs;
    };
    struct Socket {
        bool open = true;
        FakeSocketInfo info;
        std::int64_t lastAgeUs = -1;  // of the datagram last read
    };

    // Records `entry`; returns true (and sets the thread's error) when `op` is to fail.
    bool Enter(const char* op, std::string entry);
    bool OpenLocked(SOCKET s) const;
    SOCKET NewSocketLocked(bool multipoint);

    CCallLog& m_log;
    CFailures m_failures;
    mutable std::mutex m_mutex;
    SOCKET m_next = 3;
    int m_startups = 0;
    int m_sendLimit = -1;
    std::map<SOCKET, Socket> m_sockets;
    std::map<SOCKET, std::deque<Datagram>> m_queues;
    std::vector<SentDatagram> m_sent;
};

// "a.b.c.d:port" of an address and port in host byte order.
std::string FormatEndpoint(std::uint32_t address, std::uint16_t port);

}  // namespace qv::fake

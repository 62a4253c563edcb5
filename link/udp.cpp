#include "link/udp.h"

#include "diag/log.h"
#include "link/capture.h"
#include "link/link_state.h"

namespace qv {

namespace {

// Whether the peer's port may still be latched; past the window the configured one holds.
bool LatchOpen(LinkState& link) {
    if (link.latchPending.load(std::memory_order_relaxed) == 0) return false;
    if (link.receive.nowSample < std::uint64_t{kLatchWindowMs} * 8) return true;
    link.latchPending.store(0, std::memory_order_relaxed);
    return false;
}

// After a step's failure has been logged (with the step's own error), the socket goes.
SOCKET CloseAfterFailure(SOCKET s) {
    closesocket(s);
    return INVALID_SOCKET;
}

const char* LastErrorName() {
    return WsaErrorName(WSAGetLastError());
}

}  // namespace

SOCKET CreateUdpSocket(std::uint32_t address, std::uint16_t port, int peerPortOffset) {
    const bool group = IsMulticastAddress(address);
    SOCKET s;
    if (group) {
        Link().multicast.store(1);
        s = WSASocketA(
            AF_INET_, SOCK_DGRAM_, IPPROTO_UDP_, nullptr, 0,
            WSA_FLAG_OVERLAPPED | WSA_FLAG_MULTIPOINT_C_LEAF | WSA_FLAG_MULTIPOINT_D_LEAF);
    } else {
        s = socket(AF_INET_, SOCK_DGRAM_, 0);
    }
    if (s == INVALID_SOCKET) {
        LogMessage("socket error(%s)!   %s(%d)", LastErrorName(), __FILE__, __LINE__);
        return INVALID_SOCKET;
    }

    const SOCKADDR_IN local = MakeSockAddr(address, port);

    // Members of a group share its port: that is what address reuse is for. A unicast port
    // belongs to its endpoint alone; with reuse any local user could bind it as well and take
    // the call's incoming datagrams.
    const int portOption = group ? SO_REUSEADDR_ : SO_EXCLUSIVEADDRUSE_;
    const std::int32_t on = 1;
    if (setsockopt(s, SOL_SOCKET_, portOption, reinterpret_cast<const char*>(&on), sizeof on) ==
        SOCKET_ERROR) {
        LogMessage("setsockopt failed(%s)!   %s(%d)", LastErrorName(), __FILE__, __LINE__);
        return CloseAfterFailure(s);
    }

    // A group socket is bound to the group itself: it then hears only datagrams sent to the
    // group, not plain unicast to its port from anyone (nor, with the platform's socket
    // hearing only its own memberships, another group on the same port).
    if (bind(s, &local, sizeof local) == SOCKET_ERROR) {
        LogMessage("bind failed(%s)!   %s(%d)", LastErrorName(), __FILE__, __LINE__);
        return CloseAfterFailure(s);
    }

    DWORD nonBlocking = 1;
    if (ioctlsocket(s, FIONBIO_, &nonBlocking) == SOCKET_ERROR) {
        LogMessage("ioctlsocket failed(%s)!   %s(%d)", LastErrorName(), __FILE__, __LINE__);
        return CloseAfterFailure(s);
    }

    if (!group) {
        ConnectToPeer(s, true, peerPortOffset);
        return s;
    }

    const std::int32_t scope = kMulticastScope;
    DWORD returned = 0;
    if (WSAIoctl(s, SIO_MULTICAST_SCOPE, &scope, sizeof scope, nullptr, 0, &returned, nullptr,
                 nullptr) == SOCKET_ERROR) {
        LogMessage("WSAIoctl(SIO_MULTICAST_SCOPE) failed(%s)!   %s(%d)", LastErrorName(), __FILE__,
                   __LINE__);
        return CloseAfterFailure(s);
    }

    // Only the failure value matters; the socket the call hands back is this one.
    if (WSAJoinLeaf(s, &local, sizeof local, nullptr, nullptr, nullptr, nullptr,
                    JL_RECEIVER_ONLY) == INVALID_SOCKET) {
        LogMessage("WSAJoinLeaf failed(%s)!   %s(%d)", LastErrorName(), __FILE__, __LINE__);
        return CloseAfterFailure(s);
    }

    return s;
}

std::uint16_t PeerPort() {
    LinkState& link = Link();
    const std::uint16_t latched = link.latchedPort.load(std::memory_order_relaxed);
    return latched != 0 ? latched : link.remotePort.load(std::memory_order_relaxed);
}

void ConnectToPeer(SOCKET s, bool fresh, int peerPortOffset) {
    LinkState& link = Link();
    const std::uint32_t remote = link.remoteAddress.load();
    const std::uint16_t port = PeerPort();
    SOCKADDR_IN peer{};
    peer.sin_family = AF_INET_;
    // Sending to a group, or to no peer at all: every sender stays heard (an all-zero address
    // dissolves an earlier association; a fresh socket has none). So while the peer's port
    // is still to be latched.
    if (!IsMulticastAddress(remote) && remote != INADDR_ANY_ && port != 0 &&
        link.latchPending.load() == 0) {
        peer.sin_port = htons(static_cast<std::uint16_t>(port + peerPortOffset));
        peer.sin_addr = htonl(remote);
    } else if (fresh) {
        return;
    }
    if (connect(s, &peer, sizeof peer) == SOCKET_ERROR)
        LogMessage("connect failed(%s)!   %s(%d)", LastErrorName(), __FILE__, __LINE__);
}

void ReconnectLinkSocket() {
    LinkState& link = Link();
    // A new peer: a port latched from the old one is not its port.
    link.latchedPort.store(0);
    const SOCKET s = link.udpSocket.load();
    if (IsSocket(s) && link.multicast.load() == 0) ConnectToPeer(s, false);
    // The report socket of RTCP on the next port follows the peer's next port.
    const SOCKET r = link.rtcpSocket.load();
    if (IsSocket(r) && link.multicast.load() == 0) ConnectToPeer(r, false, 1);
}

bool AcceptDatagramSender(const SOCKADDR_IN& from, int peerPortOffset) {
    LinkState& link = Link();
    const std::uint32_t remote = link.remoteAddress.load(std::memory_order_relaxed);
    // The socket's own kind, not the local address: that may change while the link runs and
    // acts only at the next start.
    if (link.multicast.load(std::memory_order_relaxed) != 0 || IsMulticastAddress(remote))
        return true;
    // No peer given (0.0.0.0, or port 0): the socket is not connected, and everyone is heard.
    const std::uint16_t port = link.remotePort.load(std::memory_order_relaxed);
    if (remote == INADDR_ANY_ || port == 0) return true;
    if (ntohl(from.sin_addr) != remote) return false;
    if (LatchOpen(link)) return true;  // any port of the peer's host, until one is latched
    return ntohs(from.sin_port) == static_cast<std::uint16_t>(PeerPort() + peerPortOffset);
}

void LatchDatagramSender(const SOCKADDR_IN& from) {
    LinkState& link = Link();
    if (!LatchOpen(link) || ntohl(from.sin_addr) != link.remoteAddress.load()) return;
    const std::uint16_t port = ntohs(from.sin_port);
    link.latchedPort.store(port);
    link.latchPending.store(0);
    // From now on the kernel drops the rest, the peer's other ports included.
    const SOCKET s = BeginSocketUse();
    if (IsSocket(s)) ConnectToPeer(s, false);
    EndSocketUse();
    const std::uint32_t a = ntohl(from.sin_addr);
    LogMessage("Peer latched at %u.%u.%u.%u:%u (symmetric RTP)!   %s(%d)", a >> 24,
               (a >> 16) & 0xFFu, (a >> 8) & 0xFFu, a & 0xFFu, static_cast<unsigned>(port),
               __FILE__, __LINE__);
}

}  // namespace qv

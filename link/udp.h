// The link's UDP socket: one non-blocking socket for both directions, bound to the local
// endpoint, or bound to the port on every interface and joined to the group when the local
// address is an IPv4 multicast group.
//
// CreateUdpSocket runs on the user-interface thread (the link's start). AcceptDatagramSender
// runs on the receive thread for every datagram read; it allocates nothing and takes no lock.
#pragma once
#include <cstdint>

#include "platform/sockets.h"

namespace qv {

constexpr int kMulticastScope = 16;  // time to live of datagrams sent to a group

// Makes the socket for `address`:`port` (host byte order) and sets Link().multicast when the
// address is a group. Returns the socket, or -1 after logging the failing step's line (the
// socket is closed when the failure came after its creation).
// `peerPortOffset` 1 makes RTCP's socket beside the link's: connected to the peer's next port.
SOCKET CreateUdpSocket(std::uint32_t address, std::uint16_t port, int peerPortOffset = 0);

// Associates a unicast socket with the peer (Link().remoteAddress and PeerPort()), so that
// the kernel drops every other sender's datagrams before they take room in the queue; with a
// group or no peer as the remote endpoint an earlier association is dissolved (a `fresh`
// socket has none, and is left alone). While symmetric RTP is pending the socket stays
// unassociated, since the peer's port is not known yet. A failure is logged
// and leaves the socket as it was: AcceptDatagramSender still refuses strangers.
void ConnectToPeer(SOCKET s, bool fresh, int peerPortOffset = 0);
// The same for the running link's socket after the peer changed (user-interface thread, the
// thread that alone closes the socket). A group socket and a link without a socket are left.
void ReconnectLinkSocket();

// Whether a datagram read from `from` may be processed. Between two unicast endpoints only the
// peer (Link().remoteAddress and remotePort) is heard. On a group socket (Link().multicast),
// or while sending to a group, every sender is a member and is accepted. Logs and counts
// nothing: the receive path reports the refusal.
// With symmetric RTP pending (Link().latchPending, the link's first kLatchWindowMs), any port
// of the peer's address is heard.
bool AcceptDatagramSender(const SOCKADDR_IN& from, int peerPortOffset = 0);

// Symmetric RTP: called by the receive path for a datagram that passed the RTP header check.
// The first one from the peer's address while the latch is pending makes its port the peer's
// (sent to and heard from), connects the socket to it and logs one line. Timer thread.
void LatchDatagramSender(const SOCKADDR_IN& from);
constexpr std::uint32_t kLatchWindowMs = 5000;

// The port the link sends to and hears the peer from: the latched one, else remotePort.
std::uint16_t PeerPort();

}  // namespace qv

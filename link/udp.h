// The link's UDP socket: one non-blocking socket for both directions, bound to the local
// endpoint, or bound to the port on every interface and joined to the group when the local
// address is an IPv4 multicast group.
//
// CreateUdpSocket runs on the user-interface thread (the link's start). AcceptDatagramSender
// runs on the timer thread for every datagram read; it allocates nothing and takes no lock.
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

// Associates a unicast socket with the peer (Link().remoteAddress and remotePort), so that
// the kernel drops every other sender's datagrams before they take room in the queue; with a
// group or no peer as the remote endpoint an earlier association is dissolved (a `fresh`
// socket has none, and is left alone). A failure is logged
// and leaves the socket as it was: AcceptDatagramSender still refuses strangers.
void ConnectToPeer(SOCKET s, bool fresh, int peerPortOffset = 0);
// The same for the running link's socket after the peer changed (user-interface thread, the
// thread that alone closes the socket). A group socket and a link without a socket are left.
void ReconnectLinkSocket();

// Whether a datagram read from `from` may be processed. Between two unicast endpoints only the
// peer (Link().remoteAddress and remotePort) is heard. On a group socket (Link().multicast),
// or while sending to a group, every sender is a member and is accepted. Logs and counts
// nothing: the receive path reports the refusal.
bool AcceptDatagramSender(const SOCKADDR_IN& from, int peerPortOffset = 0);

}  // namespace qv

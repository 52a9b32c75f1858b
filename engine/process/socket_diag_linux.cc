// Linux: an exact NETLINK_SOCK_DIAG lookup gives the socket's owner uid and inode.
#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>

#include <optional>
#include <string>

#include "engine/netlink/netlink_linux.h"
#include "engine/process/socket_diag.h"

namespace vantun {

// Looks up one IPv4 socket. `pid` stays 0 in the result, since the kernel's record has a uid and
// an inode but no process; ProcessTable finds that from the inode.
vantrelo::Result<SocketIdentity> querySocket(Network network, const packet::Endpoint& local,
                                             const packet::Endpoint& remote) {
  auto socket = netlink::Socket::open(0, NETLINK_SOCK_DIAG);
  if (!socket) return socket.error();
  inet_diag_req_v2 request{};
  request.sdiag_family = AF_INET;
  request.sdiag_protocol = network == Network::tcp ? IPPROTO_TCP : IPPROTO_UDP;
  request.idiag_states = ~0u;
  // The kernel's exact lookup takes TCP as (local, remote) and UDP as a received datagram's
  // (source = remote, destination = local).
  const packet::Endpoint& first = network == Network::tcp ? local : remote;
  // For local port 40000 and remote port 443, TCP sends sport 40000 and dport 443; UDP sends 443
  // and 40000.
  const packet::Endpoint& second = network == Network::tcp ? remote : local;
  // Ports and addresses are held in host order here, and the kernel expects network order.
  request.id.idiag_sport = htons(first.port);
  request.id.idiag_dport = htons(second.port);
  request.id.idiag_src[0] = htonl(first.address.value);
  request.id.idiag_dst[0] = htonl(second.address.value);
  // Both halves must be set: anything but "no cookie" is compared with the socket's own cookie.
  request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  netlink::Message message(SOCK_DIAG_BY_FAMILY, 0, request);
  std::optional<SocketIdentity> found;
  // An exact lookup (no dump flag) answers with one message, then the acknowledgment.
  auto failed = socket->query(message, [&](const nlmsghdr* answer) {
    if (answer->nlmsg_type != SOCK_DIAG_BY_FAMILY) return;
    const auto* record = netlink::familyHeader<inet_diag_msg>(answer);
    found = SocketIdentity{record->idiag_uid, record->idiag_inode};
  });
  // The record decides, not the query's status; an error is built only when no record came.
  if (found) return *found;
  if (failed)
    return vantrelo::Error{"no " + std::string(networkName(network)) + " socket " + local.text() +
                           " -> " + remote.text() + ": " + failed->text};
  return vantrelo::Error{"no socket " + local.text() + " -> " + remote.text()};
}

// Dumps the IPv4 TCP sockets in the chosen states and filters them by address here. An owner
// without a matching connection is absent from the map, and no matches at all give an empty map,
// not an error.
vantrelo::Result<OwnerCounts> countTcpOwners(packet::Ipv4Address local,
                                             packet::Ipv4Address except) {
  auto socket = netlink::Socket::open(0, NETLINK_SOCK_DIAG);
  if (!socket) return socket.error();
  inet_diag_req_v2 request{};
  request.sdiag_family = AF_INET;
  request.sdiag_protocol = IPPROTO_TCP;
  // The kernel's TCP states, numbered from 1 (ESTABLISHED) to 12.
  constexpr unsigned kTimeWait = 6, kClose = 7, kListen = 10;
  // 0x1ffe sets bits 1 to 12, one per state; clearing bits 6, 7 and 10 (0x4c0) leaves 0x1b3e.
  request.idiag_states = 0x1ffeu & ~(1u << kTimeWait | 1u << kClose | 1u << kListen);
  netlink::Message message(SOCK_DIAG_BY_FAMILY, 0, request);
  OwnerCounts counts;
  // Converted once to network order, so each record's raw addresses can be compared directly.
  const uint32_t wantedLocal = htonl(local.value), excluded = htonl(except.value);
  auto failed = socket->dump(message, [&](const nlmsghdr* answer) {
    if (answer->nlmsg_type != SOCK_DIAG_BY_FAMILY) return;
    const auto* record = netlink::familyHeader<inet_diag_msg>(answer);
    if (record->id.idiag_src[0] != wantedLocal || record->id.idiag_dst[0] == excluded) return;
    ++counts[record->idiag_uid];
  });
  // Counts gathered before a failure are discarded, because a partial dump would make owners look
  // smaller than they are.
  if (failed) return vantrelo::Error{"socket owners: " + failed->text};
  return counts;
}

}  // namespace vantun

// Linux: UDP_GRO coalesces a sender's datagrams on receive and says their size in a control
// message (5.0); UDP_SEGMENT in a control message cuts one send into datagrams of a size
// (4.18). EIO: a route through IPsec, or (before Linux 5.x) a device without checksum offload.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "engine/io/datagram_batch.h"

#ifndef UDP_SEGMENT
// Lets the file build against headers that lack the name. Whether the running kernel knows the
// option shows only when the call is made.
#define UDP_SEGMENT 103
#endif
#ifndef UDP_GRO
#define UDP_GRO 104
#endif

namespace vantun {

bool enableReceiveCoalescing(SocketHandle socket) {
  int on = 1;
  return ::setsockopt(socket, IPPROTO_UDP, UDP_GRO, &on, sizeof on) == 0;
}

ReceivedBatch receiveBatch(SocketHandle socket, std::span<uint8_t> buffer, std::error_code& error) {
  sockaddr_in from{};
  iovec part{buffer.data(), buffer.size()};
  // Room for one int, the segment size. The alignment matters because the CMSG macros access these
  // bytes as a cmsghdr.
  alignas(cmsghdr) uint8_t control[CMSG_SPACE(sizeof(int))];
  msghdr message{};
  message.msg_name = &from;
  message.msg_namelen = sizeof from;
  message.msg_iov = &part;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  ssize_t n;
  // A signal can interrupt the call before anything is read, so EINTR means try again. An empty
  // queue ends the loop with EAGAIN, which the caller gets as the error.
  do {
    n = ::recvmsg(socket, &message, MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    error = {errno, std::system_category()};
    return {};
  }
  error = {};
  ReceivedBatch batch;
  batch.size = static_cast<size_t>(n);
  if (message.msg_namelen >= sizeof from && from.sin_family == AF_INET)
    batch.from = {{ntohl(from.sin_addr.s_addr)}, ntohs(from.sin_port)};
  for (cmsghdr* c = CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(&message, c)) {
    if (c->cmsg_level == IPPROTO_UDP && c->cmsg_type == UDP_GRO &&
        c->cmsg_len >= CMSG_LEN(sizeof(int))) {
      int size;
      std::memcpy(&size, CMSG_DATA(c), sizeof size);
      // With 3000 bytes and a size of 1200, the buffer holds datagrams of 1200, 1200 and 600
      // bytes. A size that is not below the total means a single datagram, so segmentSize stays 0.
      if (size > 0 && static_cast<size_t>(size) < batch.size)
        batch.segmentSize = static_cast<size_t>(size);
    }
  }
  return batch;
}

std::error_code sendSegmented(SocketHandle socket, const packet::Endpoint& destination,
                              std::span<const uint8_t> payload, size_t segmentSize) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(destination.address.value);
  to.sin_port = htons(destination.port);
  // iovec has no const form; sendmsg only reads from the payload.
  iovec part{const_cast<uint8_t*>(payload.data()), payload.size()};
  alignas(cmsghdr) uint8_t control[CMSG_SPACE(sizeof(uint16_t))] = {};
  msghdr message{};
  message.msg_name = &to;
  message.msg_namelen = sizeof to;
  message.msg_iov = &part;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  cmsghdr* c = CMSG_FIRSTHDR(&message);
  c->cmsg_level = IPPROTO_UDP;
  c->cmsg_type = UDP_SEGMENT;
  // CMSG_LEN counts the header and the two data bytes without the trailing padding, which
  // CMSG_SPACE includes for the buffer.
  c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
  // The kernel takes this size as 16 bits, so segmentSize must not exceed 65535.
  auto size = static_cast<uint16_t>(segmentSize);
  std::memcpy(CMSG_DATA(c), &size, sizeof size);
  ssize_t n;
  do {
    n = ::sendmsg(socket, &message, MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  // A UDP send is taken whole or fails, so there is no partial count to report.
  if (n >= 0) return {};
  if (errno == EIO || errno == ENOPROTOOPT || errno == EOPNOTSUPP)
    return std::make_error_code(std::errc::operation_not_supported);
  // A segment longer than the path takes (EMSGSIZE), a run past the system's bounds (EINVAL).
  if (errno == EMSGSIZE || errno == EINVAL)
    return std::make_error_code(std::errc::invalid_argument);
  // Other errors keep their system code, including EAGAIN when the send buffer is full.
  return {errno, std::system_category()};
}

}  // namespace vantun

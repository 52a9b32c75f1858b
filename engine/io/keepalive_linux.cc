/*
 * Sets TCP options that let the kernel end a connection whose peer no longer answers. Each
 * function returns an error carrying the system's text if a call fails.
 */
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "engine/io/keepalive.h"

namespace vantun {

vantrelo::Status enableKeepalive(SocketHandle fd) {
  // A silent peer is given up after about 60 + 4 * 15 = 120 seconds.
  const int on = 1, idle = 60, interval = 15, count = 4;
  // Stops at the first failure, so errno is that call's; options already set stay set.
  if (::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) != 0 ||
      ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle) != 0 ||
      ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval) != 0 ||
      ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count) != 0) {
    return vantrelo::Error{std::string("keepalive: ") + std::strerror(errno)};
  }
  return vantrelo::ok();
}

vantrelo::Status limitUnacknowledged(SocketHandle fd, std::chrono::milliseconds bound) {
  // The option takes milliseconds as an unsigned int; 0 brings back the system's default.
  const unsigned int milliseconds = static_cast<unsigned int>(bound.count());
  if (::setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &milliseconds, sizeof milliseconds) != 0)
    return vantrelo::Error{std::string("user time-out: ") + std::strerror(errno)};
  return vantrelo::ok();
}

}  // namespace vantun

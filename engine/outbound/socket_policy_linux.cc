/*
 * Applies the routing mark and then the interface binding to one socket; the first step that
 * cannot be completed returns an error with the system's reason.
 */
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "engine/outbound/socket_policy.h"

namespace vantun {

vantrelo::Status SocketPolicy::apply(SocketHandle fd) const {
  int index;
  std::string name;
  uint32_t mark;
  {
    std::lock_guard lock(mutex_);
    // Index and name are copied under one lock, so both belong to the same update and the system
    // calls run unlocked.
    index = interfaceIndex_;
    name = interfaceName_;
    mark = mark_;
  }
  if (mark != 0 && ::setsockopt(fd, SOL_SOCKET, SO_MARK, &mark, sizeof mark) != 0) {
    return vantrelo::Error{std::string("socket mark: ") + std::strerror(errno)};
  }
  if (index == 0) return vantrelo::ok();
  // Any failure here, whatever its errno, leads to the attempt by name.
  if (::setsockopt(fd, SOL_SOCKET, SO_BINDTOIFINDEX, &index, sizeof index) == 0) {
    return vantrelo::ok();
  }
  // Kernels before 5.0 only know the name form.
  if (::setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, name.c_str(),
                   static_cast<socklen_t>(name.size())) != 0) {
    return vantrelo::Error{"bind to " + name + ": " + std::strerror(errno)};
  }
  return vantrelo::ok();
}

}  // namespace vantun

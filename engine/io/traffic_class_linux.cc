// Linux: IP_TOS sets the byte's upper six bits (the kernel keeps ECN's two for itself) and, from
// them, the socket's priority, which the device's queueing discipline sorts by.
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "engine/io/traffic_class.h"

namespace vantun {

vantrelo::Status setDscp(SocketHandle socket, uint8_t dscp) {
  if (dscp == 0) return vantrelo::ok();
  int tos = (dscp & 0x3f) << 2;
  if (::setsockopt(socket, IPPROTO_IP, IP_TOS, &tos, sizeof tos) != 0) {
    return vantrelo::Error{std::string("dscp: ") + std::strerror(errno)};
  }
  return vantrelo::ok();
}

}  // namespace vantun

// Windows: IP_UNICAST_IF (IPv6: IPV6_UNICAST_IF) makes the system send the socket's packets out of
// the given interface, by that interface's own routes, so the device's capture routes do not
// apply. The system has no socket mark; the interface binding alone keeps the engine's own
// traffic out of the device.
#include <winsock2.h>
#include <ws2ipdef.h>
#include <ws2tcpip.h>

#include "engine/outbound/socket_policy.h"
#include "engine/win/wide_text.h"

namespace vantun {

namespace {

int addressFamily(SOCKET socket) {
  WSAPROTOCOL_INFOW info{};
  int size = sizeof info;
  if (::getsockopt(socket, SOL_SOCKET, SO_PROTOCOL_INFOW, reinterpret_cast<char*>(&info), &size) !=
      0)
    return AF_UNSPEC;
  return info.iAddressFamily;
}

}  // namespace

vantrelo::Status SocketPolicy::apply(SocketHandle handle) const {
  int index;
  std::string name;
  {
    std::lock_guard lock(mutex_);
    index = interfaceIndex_;
    name = interfaceName_;
  }
  if (index <= 0) return vantrelo::ok();
  const auto socket = static_cast<SOCKET>(handle);
  int result;
  if (addressFamily(socket) == AF_INET6) {
    // IPv6 takes the index in host order.
    const DWORD value = static_cast<DWORD>(index);
    result = ::setsockopt(socket, IPPROTO_IPV6, IPV6_UNICAST_IF,
                          reinterpret_cast<const char*>(&value), sizeof value);
  } else {
    // IPv4 takes it in network order.
    const DWORD value = ::htonl(static_cast<u_long>(index));
    result = ::setsockopt(socket, IPPROTO_IP, IP_UNICAST_IF, reinterpret_cast<const char*>(&value),
                          sizeof value);
  }
  if (result != 0)
    return vantrelo::Error{
        win::errorText("bind to " + name, static_cast<unsigned long>(::WSAGetLastError()))};
  return vantrelo::ok();
}

}  // namespace vantun

// Windows: SIO_KEEPALIVE_VALS sets idle time and interval; the count of probes is the system's
// (10 since Vista), which only lengthens the wait for a vanished peer.
#include <winsock2.h>

#include <mstcpip.h>

#include "engine/io/keepalive.h"
#include "engine/win/wide_text.h"

namespace vantun {

vantrelo::Status enableKeepalive(SocketHandle socket) {
  tcp_keepalive settings{};
  settings.onoff = 1;
  settings.keepalivetime = 60 * 1000;
  settings.keepaliveinterval = 15 * 1000;
  DWORD returned = 0;
  if (::WSAIoctl(static_cast<SOCKET>(socket), SIO_KEEPALIVE_VALS, &settings, sizeof settings,
                 nullptr, 0, &returned, nullptr, nullptr) != 0) {
    return vantrelo::Error{
        win::errorText("keepalive", static_cast<unsigned long>(::WSAGetLastError()))};
  }
  return vantrelo::ok();
}

}  // namespace vantun

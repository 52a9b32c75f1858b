// Windows: SIO_KEEPALIVE_VALS sets idle time and interval; the count of probes is the system's
// (10 since Vista), which only lengthens the wait for a vanished peer. TCP_MAXRT bounds, in
// seconds, how long the connection retransmits before it gives up.
#include <winsock2.h>
#include <ws2ipdef.h>

#include <mstcpip.h>

#include <algorithm>

#include "engine/io/keepalive.h"
#include "engine/win/wide_text.h"

// ws2ipdef.h of the Windows SDK (since Vista); older mingw headers lack it.
#ifndef TCP_MAXRT
#define TCP_MAXRT 5
#endif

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

vantrelo::Status limitUnacknowledged(SocketHandle socket, std::chrono::milliseconds bound) {
  const DWORD seconds = static_cast<DWORD>(std::max<long long>(1, (bound.count() + 999) / 1000));
  if (::setsockopt(static_cast<SOCKET>(socket), IPPROTO_TCP, TCP_MAXRT,
                   reinterpret_cast<const char*>(&seconds), sizeof seconds) != 0) {
    return vantrelo::Error{
        win::errorText("retransmission bound", static_cast<unsigned long>(::WSAGetLastError()))};
  }
  return vantrelo::ok();
}

}  // namespace vantun

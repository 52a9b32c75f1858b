// Windows: the system's resolver through getaddrinfo (Winsock, started once for the process).
#include <winsock2.h>
#include <ws2tcpip.h>

#include <memory>

#include "app/session/addrinfo_addresses.h"
#include "app/session/host_lookup.h"
#include "platform/wide_text_windows.h"

namespace vantrelo::session {
namespace {

// Winsock stays started until the process ends; the result of the first start is kept.
int startWinsock() {
  static const int result = [] {
    WSADATA data{};
    return WSAStartup(MAKEWORD(2, 2), &data);
  }();
  return result;
}

}  // namespace

Result<std::vector<std::string>> lookupHost(std::string_view host) {
  if (const int started = startWinsock(); started != 0) {
    return Error{platform::systemErrorText(static_cast<unsigned long>(started))};
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;  // one entry per address rather than one per socket type
  addrinfo* found = nullptr;
  const std::string name(host);
  const int rc = getaddrinfo(name.c_str(), nullptr, &hints, &found);
  if (rc != 0) return Error{platform::systemErrorText(static_cast<unsigned long>(rc))};
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> list(found, &freeaddrinfo);

  std::vector<std::string> addresses = distinctAddresses(found);
  if (addresses.empty()) return Error{"no addresses for " + name};
  return addresses;
}

}  // namespace vantrelo::session

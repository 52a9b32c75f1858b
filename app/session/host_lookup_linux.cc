/*
 * Resolves a host name with one blocking getaddrinfo call and reduces its list to distinct
 * addresses; an empty result is an error too.
 */
#include <netdb.h>
#include <sys/socket.h>

#include <memory>

#include "app/session/addrinfo_addresses.h"
#include "app/session/host_lookup.h"

namespace vantrelo::session {

Result<std::vector<std::string>> lookupHost(std::string_view host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;  // one entry per address rather than one per socket type
  addrinfo* found = nullptr;
  const std::string name(host);
  int rc = getaddrinfo(name.c_str(), nullptr, &hints, &found);
  if (rc != 0) return Error{gai_strerror(rc)};
  // Owns the list from here on, so both returns below free it.
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> list(found, &freeaddrinfo);

  std::vector<std::string> addresses = distinctAddresses(found);
  if (addresses.empty()) return Error{"no addresses for " + name};
  return addresses;
}

}  // namespace vantrelo::session

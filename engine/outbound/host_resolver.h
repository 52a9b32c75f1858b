// Name lookups for the engine's own use, such as a proxy server's host name: answered through
// the document's DNS rules and servers, never the system's resolver (whose traffic the engine
// itself captures).
#pragma once

#include <string_view>
#include <vector>

#include "base/result.h"
#include "engine/io/awaitable.h"
#include "engine/packet/address.h"

namespace vantun {

class HostResolver {
 public:
  virtual ~HostResolver() = default;

  // The addresses of `host`, best first as its DNS server's strategy orders them; an address
  // literal comes back as it is. Runs on the event loop; an error names the host, not a secret.
  virtual Task<vantrelo::Result<std::vector<packet::Ipv4Address>>> resolve(
      std::string_view host) = 0;
};

}  // namespace vantun

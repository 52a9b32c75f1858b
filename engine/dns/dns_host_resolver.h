// The engine's own lookups (a proxy server's host name) through the document's DNS rules and
// servers, never the system's resolver. Strategy: "prefer_ipv4" asks for A and AAAA records and
// puts IPv4 first; every other strategy, and none, asks for A records only, since the engine
// carries IPv4 alone. Runs on the event loop.
#pragma once

#include "engine/dns/dns_client.h"
#include "engine/outbound/host_resolver.h"

namespace vantun::dns {

class DnsHostResolver final : public HostResolver {
 public:
  explicit DnsHostResolver(DnsClient& client) : client_(client) {}

  Task<vantrelo::Result<std::vector<packet::Ipv4Address>>> resolve(std::string_view host) override;

 private:
  DnsClient& client_;
};

}  // namespace vantun::dns

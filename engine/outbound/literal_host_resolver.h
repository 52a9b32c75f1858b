// A HostResolver that knows only address literals; stands in until the engine has its DNS
// client, and serves tests that dial a proxy server by address.
#pragma once

#include <string>

#include "engine/outbound/host_resolver.h"

namespace vantun {

class LiteralHostResolver final : public HostResolver {
 public:
  Task<vantrelo::Result<std::vector<packet::Ipv4Address>>> resolve(std::string_view host) override {
    if (auto address = packet::Ipv4Address::parse(host))
      co_return std::vector<packet::Ipv4Address>{*address};
    co_return vantrelo::Error{"cannot resolve " + std::string(host) + ": no DNS client"};
  }
};

}  // namespace vantun

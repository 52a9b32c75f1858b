// What the engine knows about one connection or packet flow when it routes it. Later stages fill
// more of it (the sniffed protocol and host name); the owning process is looked up on first use.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "base/result.h"
#include "engine/packet/address.h"
#include "engine/process/process_info.h"

namespace vantun {

class Metadata {
 public:
  using ProcessLookup = std::function<vantrelo::Result<ProcessInfo>()>;

  Network network = Network::tcp;
  std::string inbound;  // tag of the inbound it came in through
  packet::Endpoint source;
  packet::Endpoint destination;
  std::string protocol;  // learned from the first bytes: "dns", "tls", "http", "quic"; "" unknown
  std::string domain;    // host name learned from the first bytes; "" unknown

  // How to find the owning process; set by the packet layer.
  void setProcessLookup(ProcessLookup lookup) { lookup_ = std::move(lookup); }

  // The owning process, looked up once on the first call; nullptr when it cannot be found.
  const ProcessInfo* process() {
    if (!looked_) {
      looked_ = true;
      if (lookup_) {
        auto found = lookup_();
        if (found) process_ = std::move(found.value());
      }
    }
    return process_ ? &*process_ : nullptr;
  }

  std::string describe() const {
    return std::string(networkName(network)) + ' ' + source.text() + " -> " + destination.text();
  }

 private:
  ProcessLookup lookup_;
  bool looked_ = false;
  std::optional<ProcessInfo> process_;
};

}  // namespace vantun

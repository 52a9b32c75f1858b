// What the engine knows about one connection or packet flow when it routes it: addresses, what
// its first bytes told (protocol and host name) and, when a rule needs it, the owning process.
#pragma once

#include <optional>
#include <string>

#include "engine/packet/address.h"
#include "engine/process/process_info.h"

namespace vantun {

class Metadata {
 public:
  Network network = Network::tcp;
  std::string inbound;  // tag of the inbound it came in through
  packet::Endpoint source;
  packet::Endpoint destination;
  std::string protocol;  // learned from the first bytes: "dns", "tls", "http", "quic"; "" unknown
  std::string domain;    // host name learned from the first bytes; "" unknown
  uint8_t dscp = 0;      // UDP: the flow's first datagram's code point, kept on the way out

  // The owning process, when the router needs it (Router::needsProcess) and it was found;
  // looked up once per connection and per UDP flow, before routing.
  const ProcessInfo* process() const { return process_ ? &*process_ : nullptr; }
  void setProcess(std::optional<ProcessInfo> process) { process_ = std::move(process); }

  std::string describe() const {
    return std::string(networkName(network)) + ' ' + source.text() + " -> " + destination.text();
  }

 private:
  std::optional<ProcessInfo> process_;
};

}  // namespace vantun

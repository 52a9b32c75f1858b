// The DNS servers of the document: where a query goes once the rules have picked a server.
// Each server reaches its address through its detour outbound, so any outbound that carries TCP
// or UDP serves. Runs on the engine's event loop.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/result.h"
#include "engine/dns/dns_message.h"
#include "engine/io/awaitable.h"
#include "engine/options.h"

namespace asio {
class io_context;
}

namespace vantun {
class Outbound;
}

namespace vantun::dns {

class DnsUpstream {
 public:
  virtual ~DnsUpstream() = default;
  // The server's reply to `query` (already a query: see isQuery). No bound on time: the caller
  // runs it beside its own timer, which cancels it.
  virtual Task<vantrelo::Result<Message>> exchange(const Message& query) = 0;
};

// Finds the outbound of a tag when a query is sent; null when there is none.
using OutboundOf = std::function<Outbound*(std::string_view tag)>;

// The server of one `dns.servers` entry. `directTag` names the outbound used when the entry has
// no detour. Refuses an address that cannot be read or a server the engine cannot reach (IPv6).
vantrelo::Result<std::unique_ptr<DnsUpstream>> makeUpstream(const DnsServerOptions& options,
                                                            const OutboundOf& outboundOf,
                                                            std::string directTag);

}  // namespace vantun::dns

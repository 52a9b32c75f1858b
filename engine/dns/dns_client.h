// The engine's name resolution, as the document's `dns` object describes it: each query goes to
// the server its rules pick, answers are kept in a small cache for their TTLs, and every query
// is answered within a bound (SERVFAIL when the server is silent or fails), so the asking
// program never hangs. Runs on the engine's event loop.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string>

#include "base/result.h"
#include "engine/dns/dns_cache.h"
#include "engine/dns/dns_message.h"
#include "engine/dns/dns_rules.h"
#include "engine/dns/dns_upstream.h"
#include "engine/io/awaitable.h"

namespace vantun {
class Logger;
}

namespace vantun::dns {

inline constexpr std::chrono::steady_clock::duration kQueryBound = std::chrono::seconds(5);
inline constexpr size_t kCacheEntries = 4096;
// Queries waiting for one server's answer, and for all servers together: each holds a socket
// (a fresh port per query keeps forged answers hard to land) until it is answered or the bound
// passes. Past either, a query is answered SERVFAIL at once, so a program flooding queries at a
// silent server cannot take the process's descriptors, and queries the cache or another server
// answers still go through.
inline constexpr size_t kMaxInFlightPerServer = 128;
inline constexpr size_t kMaxInFlight = 512;

class DnsClient {
 public:
  DnsClient(const DnsOptions& options, OutboundOf outboundOf, std::string directTag, Logger& logger,
            std::chrono::steady_clock::duration bound = kQueryBound);

  // The reply to `query`, which must be a query (isQuery): from the cache, or from the server the
  // rules pick; SERVFAIL after the bound or when the server fails.
  Task<Message> exchange(const Message& query);

  // The strategy of the server that `name` is looked up with.
  std::string strategyFor(std::string_view name, uint16_t type) const;

 private:
  struct Server {
    std::string strategy;
    std::unique_ptr<DnsUpstream> upstream;  // null: the entry could not be used
    std::string problem;
    // Shared with the queries in flight, which may outlive the client when the loop ends.
    std::shared_ptr<size_t> inFlight = std::make_shared<size_t>(0);
  };
  DnsRules rules_;
  std::map<std::string, Server, std::less<>> servers_;
  DnsCache cache_;
  std::shared_ptr<size_t> inFlight_ = std::make_shared<size_t>(0);
  Logger& logger_;
  std::chrono::steady_clock::duration bound_;
};

}  // namespace vantun::dns

// The engine's own TCP connection to a proxy server: its name resolved through the engine's
// resolver, the socket leaving as the policy says (never back into the device), one bound on the
// whole attempt.
#pragma once

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <cstdint>
#include <string>

#include "base/result.h"
#include "engine/io/awaitable.h"

namespace vantun {

class HostResolver;
class SocketPolicy;

struct ServerAddress {
  std::string host;  // name or address literal
  uint16_t port = 0;
  std::string text() const { return host + ":" + std::to_string(port); }
};

// Tries the resolved addresses in order until one accepts; the connection's packets carry `dscp`
// from its SYN on (0: unmarked). Errors name the server, nothing else.
Task<vantrelo::Result<asio::ip::tcp::socket>> dialServer(asio::io_context& io,
                                                         const SocketPolicy& policy,
                                                         HostResolver& resolver,
                                                         const ServerAddress& server,
                                                         uint8_t dscp = 0);

}  // namespace vantun

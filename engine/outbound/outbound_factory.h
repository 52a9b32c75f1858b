// Makes the outbound that one entry of the document's `outbounds` describes.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "engine/options.h"
#include "engine/outbound/outbound.h"
#include "engine/outbound/xudp_global_ids.h"

namespace asio {
class io_context;
}

namespace vantun {

class HostResolver;
class Logger;
class SocketPolicy;

// What outbounds may use; every reference outlives the outbounds.
struct OutboundServices {
  asio::io_context& io;
  const SocketPolicy& policy;  // how the engine's own sockets leave: interface, mark
  HostResolver& resolver;      // proxy servers' host names
  Logger& logger;
  // Makes the "dns" outbound (the engine's own name resolution, which sits above the outbounds:
  // its servers reach their addresses through them); empty: no such outbound in this engine.
  std::function<std::unique_ptr<Outbound>(const std::string& tag)> makeDnsOutbound;
  // Keyed with a fresh random key when the services are made, once per engine start; every
  // outbound (and every copy of the services) shares it, so a flow keeps its id.
  std::shared_ptr<const XudpGlobalIds> xudpIds = std::make_shared<XudpGlobalIds>();
};

// An outbound type this build does not carry gives an outbound that refuses with a reason.
std::unique_ptr<Outbound> makeOutbound(const OutboundOptions& options,
                                       const OutboundServices& services);

}  // namespace vantun

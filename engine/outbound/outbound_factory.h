// Makes the outbound that one entry of the document's `outbounds` describes.
#pragma once

#include <memory>

#include "engine/options.h"
#include "engine/outbound/outbound.h"
#include "engine/outbound/xudp_global_ids.h"

namespace asio {
class io_context;
}

namespace vantun {

class HostResolver;
namespace dns {
class DnsClient;
}
class Logger;
class SocketPolicy;

// What outbounds may use; every reference outlives the outbounds.
struct OutboundServices {
  asio::io_context& io;
  const SocketPolicy& policy;  // how the engine's own sockets leave: interface, mark
  HostResolver& resolver;      // proxy servers' host names
  Logger& logger;
  dns::DnsClient* dns = nullptr;  // the engine's name resolution, for the "dns" outbound
  // Keyed with a fresh random key when the services are made, once per engine start; every
  // outbound (and every copy of the services) shares it, so a flow keeps its id.
  std::shared_ptr<const XudpGlobalIds> xudpIds = std::make_shared<XudpGlobalIds>();
};

// An outbound type this build does not carry gives an outbound that refuses with a reason.
std::unique_ptr<Outbound> makeOutbound(const OutboundOptions& options,
                                       const OutboundServices& services);

}  // namespace vantun

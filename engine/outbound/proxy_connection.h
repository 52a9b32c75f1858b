// What the vless and vmess outbounds share: the server and its transport, and the dial that
// turns a request into a ProxyStream.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "engine/options.h"
#include "engine/outbound/outbound_factory.h"
#include "engine/outbound/proxy_stream.h"
#include "engine/outbound/server_dial.h"
#include "engine/proxy/destination.h"

namespace vantun {

class ProxyConnector {
 public:
  ProxyConnector(const OutboundOptions& options, const OutboundServices& services);

  // Dials the server and wraps the connection; `request` is the protocol header (the transport
  // head is put in front of it here). A connection carrying one UDP flow takes the flow's
  // `dscp`. Errors name the server only.
  Task<vantrelo::Result<std::unique_ptr<ProxyStream>>> open(std::unique_ptr<ProxyCodec> codec,
                                                            proxy::ByteView request,
                                                            std::string label, uint8_t dscp = 0);

  Logger& logger() const { return services_.logger; }

 private:
  OutboundServices services_;
  ServerAddress server_;
  std::optional<HttpTransportOptions> transport_;
};

proxy::Destination proxyDestination(const packet::Endpoint& endpoint);

}  // namespace vantun

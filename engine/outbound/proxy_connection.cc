/*
 * Opens the server connection for one proxied stream and lays out the bytes that must precede its
 * data. open() dials, builds an optional HTTP request head followed by the protocol header, and
 * hands socket, codec and these bytes to a ProxyStream, which sends them later.
 */
#include "engine/outbound/proxy_connection.h"

#include <openssl/rand.h>

#include "engine/proxy/http_transport_head.h"

namespace vantun {

ProxyConnector::ProxyConnector(const OutboundOptions& options, const OutboundServices& services)
    : services_(services),
      server_{options.server, options.server_port},
      transport_(options.transport) {}

// `request` is only a view and is read after the dial has finished, so the caller must keep its
// bytes in place until this coroutine completes.
Task<vantrelo::Result<std::unique_ptr<ProxyStream>>> ProxyConnector::open(
    std::unique_ptr<ProxyCodec> codec, proxy::ByteView request, std::string label, uint8_t dscp) {
  auto socket =
      co_await dialServer(services_.io, services_.policy, services_.resolver, server_, dscp);
  if (!socket) co_return socket.error();
  proxy::Bytes head;
  bool http = transport_ && transport_->type == "http";
  if (http) {
    std::string host;
    if (!transport_->host.empty()) {
      // A different host per connection, as a browser's requests to several names would look.
      uint32_t pick = 0;
      RAND_bytes(reinterpret_cast<uint8_t*>(&pick), sizeof pick);
      // With three hosts, a pick of 7 gives index 1.
      host = transport_->host[pick % transport_->host.size()];
    } else {
      host = server_.host;
    }
    proxy::writeHttpRequestHead(head, transport_->path, host);
  }
  proxy::putBytes(head, request);
  co_return std::make_unique<ProxyStream>(std::move(*socket), std::move(codec), std::move(head),
                                          http, services_.logger, std::move(label));
}

proxy::Destination proxyDestination(const packet::Endpoint& endpoint) {
  return proxy::Destination::ipv4(endpoint.address.value, endpoint.port);
}

}  // namespace vantun

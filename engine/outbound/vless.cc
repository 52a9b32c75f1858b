/*
 * Opens VLESS connections for TCP streams and UDP flows. Both paths refuse when the user id did
 * not parse, then write a request header into a buffer and hand it, with a new codec, to the
 * connector. The codec interprets the response head and passes body bytes through unchanged in
 * both directions. A UDP flow's stream is then wrapped in a framing that has to agree with the
 * command in the header.
 */
#include "engine/outbound/vless.h"

#include "engine/flow/metadata.h"
#include "engine/log/drop_counter.h"
#include "engine/outbound/outbound_factory.h"
#include "engine/outbound/proxy_packet_conn.h"
#include "engine/proxy/vless_header.h"

namespace vantun {

namespace {

using vantrelo::Error;
using vantrelo::Result;

class VlessCodec final : public ProxyCodec {
 public:
  Result<std::optional<size_t>> openHead(proxy::ByteView bytes) override {
    return proxy::readVlessResponse(bytes);
  }
  bool plain() const override { return true; }
  void seal(proxy::ByteView plaintext, proxy::Bytes& out) override {
    proxy::putBytes(out, plaintext);
  }
  void sealEnd(proxy::Bytes&) override {}
  // Whatever has arrived counts as one complete piece: 5 bytes in give 5 bytes out, 5 consumed and
  // no end flag. Piece boundaries therefore mean nothing for a plain body, and UDP relies on the
  // framing to find each datagram.
  Result<std::optional<Piece>> open(std::span<uint8_t> bytes) override {
    return std::optional<Piece>(Piece{bytes, bytes.size(), false});
  }
};

}  // namespace

VlessOutbound::VlessOutbound(const OutboundOptions& options, const OutboundServices& services)
    : tag_(options.tag),
      xudp_(options.packet_encoding == "xudp"),
      xudpIds_(services.xudpIds),
      oversize_(std::make_shared<DropCounter>(services.logger, options.tag,
                                              "UDP datagrams over 8192 bytes")),
      connector_(options, services) {
  // A bad id does not fail construction; id_ stays empty and each later connection attempt returns
  // the error.
  if (auto id = proxy::parseUserId(options.uuid)) id_ = *id;
}

Task<Result<std::unique_ptr<Stream>>> VlessOutbound::connect(const Metadata& metadata) {
  if (!id_) co_return Error{"uuid: not a valid user id"};
  proxy::Bytes request;
  proxy::writeVlessRequest(request, *id_, proxy::VlessCommand::tcp,
                           proxyDestination(metadata.destination));
  auto stream = co_await connector_.open(std::make_unique<VlessCodec>(), request,
                                         tag_ + ": " + metadata.describe());
  if (!stream) co_return stream.error();
  co_return std::unique_ptr<Stream>(std::move(*stream));
}

Task<Result<std::unique_ptr<PacketConn>>> VlessOutbound::listenPacket(const Metadata& metadata) {
  if (!id_) co_return Error{"uuid: not a valid user id"};
  proxy::Bytes request;
  if (xudp_) {
    // The header's destination stays empty because with XUDP each datagram names its own peer.
    proxy::writeVlessRequest(request, *id_, proxy::VlessCommand::mux, {});
  } else {
    proxy::writeVlessRequest(request, *id_, proxy::VlessCommand::udp,
                             proxyDestination(metadata.destination));
  }
  auto stream = co_await connector_.open(std::make_unique<VlessCodec>(), request,
                                         tag_ + ": " + metadata.describe(), metadata.dscp);
  if (!stream) co_return stream.error();
  // The same xudp_ flag picked the command above, so header and framing cannot disagree. The
  // global id is looked up by tag and source, without the destination.
  auto framing = xudp_ ? makeXudpFraming(xudpIds_->of(tag_, metadata.source), oversize_)
                       : makeSingleDestinationFraming(metadata.destination, true, oversize_);
  co_return makeProxyPacketConn(std::move(*stream), std::move(framing));
}

}  // namespace vantun

/*
 * Opens VMess connections for TCP streams and UDP flows. The constructor checks the settings once
 * and leaves either a command key or a refusal text. For each connection, open() seals a new
 * request header and builds a codec from that same request, so that the response can be matched to
 * it; connect() and listenPacket() differ in the command they pass and in how they wrap the
 * stream.
 */
#include "engine/outbound/vmess.h"

#include "engine/flow/metadata.h"
#include "engine/log/drop_counter.h"
#include "engine/outbound/outbound_factory.h"
#include "engine/outbound/proxy_packet_conn.h"
#include "engine/proxy/vmess_chunk.h"
#include "engine/proxy/vmess_security.h"

namespace vantun {

namespace {

using vantrelo::Error;
using vantrelo::Result;

class VmessCodec final : public ProxyCodec {
 public:
  // The two directions use different keys: the sealer takes the request's body key and IV as they
  // are, the opener takes values derived from them. The originals and the check byte are also
  // kept, since openHead() needs them to verify the response head.
  explicit VmessCodec(const proxy::VmessRequest& request)
      : bodyKey_(request.bodyKey),
        bodyIv_(request.bodyIv),
        check_(request.responseCheck),
        plain_(false),
        sealer_(request.security, request.bodyKey, request.bodyIv, request.option),
        opener_(request.security, proxy::responseKey(request.bodyKey),
                proxy::responseIv(request.bodyIv), request.option) {}

  Result<std::optional<size_t>> openHead(proxy::ByteView bytes) override {
    auto response = proxy::openVmessResponse(bodyKey_, bodyIv_, check_, bytes);
    if (!response) return response.error();
    // An empty optional is not an error: the head is still incomplete, and the caller has to come
    // back with more bytes. A value is the number of bytes the head took up.
    if (!*response) return std::optional<size_t>();
    return std::optional<size_t>((*response)->size);
  }
  bool plain() const override { return plain_; }
  void seal(proxy::ByteView plaintext, proxy::Bytes& out) override { sealer_.seal(plaintext, out); }
  void sealEnd(proxy::Bytes& out) override { sealer_.sealEnd(out); }
  Result<std::optional<Piece>> open(std::span<uint8_t> bytes) override {
    auto chunk = opener_.open(bytes);
    if (!chunk) return chunk.error();
    if (!*chunk) return std::optional<Piece>();
    // The size is passed beside the plaintext because a sealed chunk can take more bytes than it
    // yields. The end flag carries the peer's own end of stream, which a plain body lacks.
    return std::optional<Piece>(Piece{(*chunk)->plaintext, (*chunk)->size, (*chunk)->end});
  }
  size_t maxPlaintext() const { return sealer_.maxPlaintext(); }

 private:
  proxy::Key16 bodyKey_;
  proxy::Key16 bodyIv_;
  uint8_t check_;
  bool plain_;
  proxy::VmessChunkSealer sealer_;
  proxy::VmessChunkOpener opener_;
};

}  // namespace

VmessOutbound::VmessOutbound(const OutboundOptions& options, const OutboundServices& services)
    : tag_(options.tag),
      oversize_(std::make_shared<DropCounter>(services.logger, options.tag,
                                              "UDP datagrams over 8192 bytes")),
      connector_(options, services) {
  auto security = proxy::vmessSecurityFromName(options.security);
  auto id = proxy::parseUserId(options.uuid);
  // Only the first problem is kept: with an unknown security and a nonzero alter id, the refusal
  // names the security. The key is set in the last branch alone, so a present cmdKey_ means that
  // all three checks passed.
  if (!security) {
    refusal_ = security.error().text;
  } else if (!id) {
    refusal_ = "uuid: not a valid user id";
  } else if (options.alter_id != 0) {
    refusal_ = "alter_id: only 0 (the AEAD header) is spoken";
  } else {
    security_ = *security;
    cmdKey_ = proxy::vmessCmdKey(*id);
  }
}

Task<Result<std::unique_ptr<ProxyStream>>> VmessOutbound::open(proxy::VmessCommand command,
                                                               const Metadata& metadata) {
  if (!cmdKey_) co_return Error{refusal_};
  proxy::Bytes request;
  // The call fills the request buffer and returns the values it was sealed with. The codec must be
  // built from this result, as another request's keys would not open the response.
  auto sealed = proxy::sealNewVmessRequest(request, *cmdKey_, command,
                                           proxyDestination(metadata.destination), security_);
  co_return co_await connector_.open(std::make_unique<VmessCodec>(sealed), request,
                                     tag_ + ": " + metadata.describe(), metadata.dscp);
}

Task<Result<std::unique_ptr<Stream>>> VmessOutbound::connect(const Metadata& metadata) {
  auto stream = co_await open(proxy::VmessCommand::tcp, metadata);
  if (!stream) co_return stream.error();
  co_return std::unique_ptr<Stream>(std::move(*stream));
}

// Chunk boundaries are the datagram boundaries here, so a datagram has to fit into a single chunk;
// split over two, it would arrive as two datagrams.
Task<Result<std::unique_ptr<PacketConn>>> VmessOutbound::listenPacket(const Metadata& metadata) {
  auto stream = co_await open(proxy::VmessCommand::udp, metadata);
  if (!stream) co_return stream.error();
  // One chunk per datagram: the servers' bound leaves room for the tag and any padding.
  static_assert(kMaxProxyDatagram + proxy::kAeadTagSize + 64 <= proxy::kVmessMaxChunkLength);
  co_return makeProxyPacketConn(
      std::move(*stream), makeSingleDestinationFraming(metadata.destination, false, oversize_));
}

}  // namespace vantun

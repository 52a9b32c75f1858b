// The application's stream carried to a proxy server over the engine's own TCP connection: the
// request (an HTTP transport head, then the protocol header) goes out with the first payload,
// or alone when the application waits for the server to speak first; the server's heads are
// checked before any byte reaches the application. A failed check is logged once and ends the
// application's connection with a reset.
#pragma once

#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "engine/io/socket_handle.h"
#include "engine/io/stream.h"
#include "engine/outbound/proxy_codec.h"

namespace vantun {

class Logger;

class ProxyStream final : public Stream {
 public:
  // `request`: every byte that precedes the first payload; `httpTransport`: a response head is
  // expected before the protocol's own. `label` starts each log line ("tag: tcp a -> b").
  ProxyStream(asio::ip::tcp::socket socket, std::unique_ptr<ProxyCodec> codec, proxy::Bytes request,
              bool httpTransport, Logger& logger, std::string label);
  ~ProxyStream() override;

  size_t readSome(std::span<uint8_t> buffer, std::error_code& error) override;
  Task<std::error_code> waitReadable() override;
  Task<std::error_code> writeAll(std::span<const uint8_t> data) override;
  void shutdownWrite() override;
  void abort() override;
  void close() override;
  // Once the heads are through and nothing waits decoded or sealed, a plain body (VLESS) is the
  // socket's own bytes both ways.
  std::optional<SocketHandle> plainReadSocket() const override;
  std::optional<SocketHandle> plainWriteSocket() const override;
  Task<std::error_code> waitWritable() override;

  asio::any_io_executor executor() const { return socket_->get_executor(); }
  // The connection's socket, for its options.
  SocketHandle socketHandle() const { return socket_->native_handle(); }

  // For datagram channels: seals `data` and writes what the socket takes at once, without
  // suspending, so a datagram leaves in the loop turn that brought it. The sealed bytes the
  // socket did not take are appended to `rest`, for writeSealed() (before anything else).
  std::error_code writeNow(std::span<const uint8_t> data, proxy::Bytes& rest);
  // writeNow() for several messages at once: each sealed on its own (a VMess chunk, where a
  // chunk is a datagram), all written with one call.
  std::error_code writeNow(std::span<const std::span<const uint8_t>> messages, proxy::Bytes& rest);
  // Writes bytes writeNow() has sealed already.
  Task<std::error_code> writeSealed(std::span<const uint8_t> bytes) { return writeBytes(bytes); }

  // For datagram channels: reads what has arrived once and hands each opened piece to `sink`
  // (for a sealed body one chunk, which is one datagram; for a plain body any run of bytes).
  // Sets `error` as readSome() does; would_block when nothing more is there now.
  // `maxRead` bounds the bytes taken from the socket, so that what opens fits the caller's buffer.
  void readPieces(const std::function<void(std::span<const uint8_t>)>& sink, std::error_code& error,
                  size_t maxRead = SIZE_MAX);

 private:
  enum class Stage { httpHead, protocolHead, body };

  bool fail(std::string_view what, std::error_code& error);
  // Decodes what `carry` holds: heads, then chunks, each chunk's plaintext to `sink`.
  void decode(std::span<uint8_t> bytes, size_t& used,
              const std::function<void(std::span<const uint8_t>)>& sink, std::error_code& error);
  std::error_code sendRequestAlone();
  proxy::Bytes& sealed(std::span<const std::span<const uint8_t>> messages);
  Task<std::error_code> writeBytes(std::span<const uint8_t> bytes);

  std::shared_ptr<asio::ip::tcp::socket> socket_;
  std::unique_ptr<ProxyCodec> codec_;
  proxy::Bytes request_;  // until sent
  bool requestSent_ = false;
  Stage stage_;
  proxy::Bytes carry_;         // received bytes not yet decoded (an incomplete head or chunk)
  proxy::Bytes pendingPlain_;  // opened bytes that did not fit the caller's buffer
  size_t pendingAt_ = 0;
  bool ended_ = false;
  bool failed_ = false;
  asio::steady_timer firstPayloadWait_;
  Logger& logger_;
  std::string label_;
};

}  // namespace vantun

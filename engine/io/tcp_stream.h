// A Stream over a connected TCP socket of the engine's event loop.
#pragma once

#include <asio/ip/tcp.hpp>

#include "engine/io/stream.h"

namespace vantun {

// Writes what the socket takes now; keeps its own copy of the rest and waits for it, so the
// caller's buffer is free as soon as this is called.
Task<std::error_code> writeAllTo(asio::ip::tcp::socket& socket, std::span<const uint8_t> data);

class TcpStream final : public Stream {
 public:
  explicit TcpStream(asio::ip::tcp::socket socket);

  size_t readSome(std::span<uint8_t> buffer, std::error_code& error) override;
  Task<std::error_code> waitReadable() override;
  Task<std::error_code> writeAll(std::span<const uint8_t> data) override;
  void shutdownWrite() override;
  void abort() override;
  void close() override;

  std::optional<SocketHandle> plainReadSocket() const override { return handle(); }
  std::optional<SocketHandle> plainWriteSocket() const override { return handle(); }
  Task<std::error_code> waitWritable() override;

  asio::ip::tcp::socket& socket() { return socket_; }

 private:
  std::optional<SocketHandle> handle() const {
    if (!socket_.is_open()) return std::nullopt;
    return const_cast<asio::ip::tcp::socket&>(socket_).native_handle();
  }

  asio::ip::tcp::socket socket_;
};

}  // namespace vantun

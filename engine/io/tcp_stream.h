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

  asio::ip::tcp::socket& socket() { return socket_; }
  // Waits until the socket takes bytes again (for a relay that writes to it directly).
  Task<std::error_code> waitWritable();

 private:
  asio::ip::tcp::socket socket_;
};

}  // namespace vantun

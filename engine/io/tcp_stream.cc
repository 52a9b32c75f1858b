/*
 * Carries a connection's bytes over a non-blocking asio socket. Reads and writes first try the
 * socket directly, and coroutines suspend only when it has nothing to give or no room.
 */
#include "engine/io/tcp_stream.h"

#include <asio/write.hpp>
#include <vector>

namespace vantun {

TcpStream::TcpStream(asio::ip::tcp::socket socket) : socket_(std::move(socket)) {
  std::error_code ignored;
  // readSome() and the first loop of writeAllTo() rely on this: on a blocking socket they would
  // hold up the whole loop.
  socket_.non_blocking(true, ignored);
  socket_.set_option(asio::ip::tcp::no_delay(true), ignored);
}

size_t TcpStream::readSome(std::span<uint8_t> buffer, std::error_code& error) {
  return socket_.read_some(asio::buffer(buffer.data(), buffer.size()), error);
}

Task<std::error_code> TcpStream::waitReadable() {
  auto [error] = co_await socket_.async_wait(asio::ip::tcp::socket::wait_read, kNoThrow);
  co_return error;
}

Task<std::error_code> TcpStream::waitWritable() {
  auto [error] = co_await socket_.async_wait(asio::ip::tcp::socket::wait_write, kNoThrow);
  co_return error;
}

// One write at a time per socket: a second one started while the rest is still waiting could put
// its bytes in between.
Task<std::error_code> writeAllTo(asio::ip::tcp::socket& socket, std::span<const uint8_t> data) {
  std::error_code error;
  while (!data.empty()) {
    size_t written = socket.write_some(asio::buffer(data.data(), data.size()), error);
    data = data.subspan(written);
    if (error == asio::error::would_block || error == asio::error::try_again) break;
    if (error) co_return error;
  }
  if (data.empty()) co_return std::error_code{};
  // The peer is slower than we are: keep our own copy and wait.
  std::vector<uint8_t> rest(data.begin(), data.end());
  // The copy lives in the coroutine's frame, so it stays valid until the last byte is taken.
  auto [writeError, written] = co_await asio::async_write(socket, asio::buffer(rest), kNoThrow);
  co_return writeError;
}

Task<std::error_code> TcpStream::writeAll(std::span<const uint8_t> data) {
  co_return co_await writeAllTo(socket_, data);
}

void TcpStream::shutdownWrite() {
  std::error_code ignored;
  socket_.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
}

void TcpStream::abort() {
  std::error_code ignored;
  if (!socket_.is_open()) return;
  // Must come before close(), which is when the zero linger time takes effect.
  socket_.set_option(asio::socket_base::linger(true, 0), ignored);  // close sends RST
  socket_.close(ignored);
}

void TcpStream::close() {
  std::error_code ignored;
  socket_.close(ignored);
}

}  // namespace vantun

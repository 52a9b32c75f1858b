#include "engine/session/relay.h"

#include <array>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>

namespace vantun {

namespace {

// After this many chunks in a row a busy direction lets other connections run.
constexpr int kChunksBeforeYield = 16;

bool wouldBlock(const std::error_code& error) {
  return error == asio::error::would_block || error == asio::error::try_again;
}

Task<void> pump(Stream& from, Stream& to) {
  // One buffer for every connection of the loop thread: bytes are handed on before the next
  // read, and writeAll() keeps its own copy of what it cannot write at once.
  static thread_local std::array<uint8_t, 65536> buffer;
  int chunks = 0;
  for (;;) {
    std::error_code error;
    size_t n = from.readSome(buffer, error);
    if (wouldBlock(error)) {
      chunks = 0;
      if (co_await from.waitReadable()) break;
      continue;
    }
    if (error == asio::error::eof) {
      to.shutdownWrite();
      co_return;
    }
    if (error) break;
    if (co_await to.writeAll({buffer.data(), n})) break;
    if (++chunks == kChunksBeforeYield) {
      chunks = 0;
      co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    }
  }
  // A reset or a failed write: the other direction cannot go on either.
  from.abort();
  to.abort();
}

}  // namespace

Task<void> relay(Stream& a, Stream& b) {
  using namespace asio::experimental::awaitable_operators;
  co_await (pump(a, b) && pump(b, a));
}

}  // namespace vantun

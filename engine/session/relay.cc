#include "engine/session/relay.h"

#include <array>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <memory>

namespace vantun {

namespace {

// After this many chunks in a row a busy direction lets other connections run.
constexpr int kChunksBeforeYield = 16;

using Clock = std::chrono::steady_clock;

struct Activity {
  explicit Activity(const asio::any_io_executor& executor) : timer(executor) {}
  Clock::time_point last = Clock::now();
  bool ended = false;
  asio::steady_timer timer;
};

bool wouldBlock(const std::error_code& error) {
  return error == asio::error::would_block || error == asio::error::try_again;
}

Task<void> pump(Stream& from, Stream& to, Activity& activity) {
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
    activity.last = Clock::now();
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

Task<void> bothWays(Stream& a, Stream& b, Activity& activity) {
  using namespace asio::experimental::awaitable_operators;
  co_await (pump(a, b, activity) && pump(b, a, activity));
  activity.ended = true;
  activity.timer.cancel();
}

Task<void> watchIdle(Stream& a, Stream& b, Activity& activity, Clock::duration idleTimeout) {
  while (!activity.ended) {
    activity.timer.expires_at(activity.last + idleTimeout);
    co_await activity.timer.async_wait(kNoThrow);
    if (activity.ended) co_return;
    if (Clock::now() - activity.last >= idleTimeout) {
      // Silent too long: end both sides; the pumps see the aborts and finish.
      a.abort();
      b.abort();
      co_return;
    }
  }
}

}  // namespace

Task<void> relay(Stream& a, Stream& b, std::chrono::steady_clock::duration idleTimeout) {
  using namespace asio::experimental::awaitable_operators;
  Activity activity(co_await asio::this_coro::executor);
  co_await (bothWays(a, b, activity) && watchIdle(a, b, activity, idleTimeout));
}

}  // namespace vantun

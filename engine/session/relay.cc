#include "engine/session/relay.h"

#include <algorithm>
#include <array>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <memory>
#include <vector>

#include "engine/io/kernel_pipe.h"
#include "engine/io/tcp_stream.h"

namespace vantun {

namespace {

// After this many bytes in a row a busy direction lets other connections, the device's packets
// and datagrams run. On the relays' own thread that is 1 MiB; on the loop shared with datagrams
// (a proxy's connection: read, opened or sealed, written, or piped when its body is plain) a
// direction lets others go after every chunk.
constexpr size_t kPipeBytesBeforeYield = 1 << 20;
constexpr size_t kCopiedBytesBeforeYield = 1;

using Clock = std::chrono::steady_clock;

struct Activity {
  explicit Activity(const asio::any_io_executor& executor) : timer(executor) {}
  Clock::time_point last = Clock::now();
  bool ended = false;
  bool halfClosed = false;  // one direction has ended
  asio::steady_timer timer;
};

bool wouldBlock(const std::error_code& error) {
  return error == asio::error::would_block || error == asio::error::try_again;
}

// Kernel pipes of the loop thread not holding bytes; a direction takes one only while it moves
// a chunk, so idle connections hold none.
class PipePool {
 public:
  std::unique_ptr<KernelPipe> take() {
    if (free_.empty()) return KernelPipe::open();
    auto pipe = std::move(free_.back());
    free_.pop_back();
    return pipe;
  }
  void give(std::unique_ptr<KernelPipe> pipe) {
    // A pipe that still holds bytes (its chunk failed half-way) is closed with them.
    if (pipe && pipe->held() == 0 && free_.size() < kKept) free_.push_back(std::move(pipe));
  }

 private:
  static constexpr size_t kKept = 16;
  std::vector<std::unique_ptr<KernelPipe>> free_;
};

PipePool& pipes() {
  static thread_local PipePool pool;
  return pool;
}

// Moves all the pipe holds to `to`'s socket, waiting while it is full.
Task<std::error_code> drainAll(KernelPipe& pipe, Stream& to, SocketHandle socket) {
  while (pipe.held() > 0) {
    std::error_code error;
    pipe.drain(static_cast<int>(socket), error);
    if (wouldBlock(error)) {
      if (auto failed = co_await to.waitWritable()) co_return failed;
      continue;
    }
    if (error) co_return error;
  }
  co_return std::error_code{};
}

// One buffer for every connection of the loop thread: bytes are handed on before the next read,
// and writeAll() keeps its own copy of what it cannot write at once. Made on first use: a
// thread_local array would take its size in every thread of the program.
std::array<uint8_t, 65536>& loopBuffer() {
  static thread_local const auto buffer = std::make_unique<std::array<uint8_t, 65536>>();
  return *buffer;
}

// Where both ends give a plain kernel socket, a chunk goes through a kernel pipe and never enters
// the engine; otherwise through the loop thread's buffer. `ownThread`: two kernel sockets on the
// relays' own thread, where a direction may move more before the others' turn.
Task<void> pump(Stream& from, Stream& to, Activity& activity, bool ownThread) {
  size_t moved = 0;
  const size_t bytesBeforeYield = ownThread ? kPipeBytesBeforeYield : kCopiedBytesBeforeYield;
  for (;;) {
    std::error_code error;
    auto plainFrom = from.plainReadSocket();
    auto plainTo = to.plainWriteSocket();
    std::unique_ptr<KernelPipe> pipe;
    if (plainFrom && plainTo) pipe = pipes().take();
    auto& buffer = loopBuffer();
    size_t n =
        pipe ? pipe->fill(static_cast<int>(*plainFrom), error) : from.readSome(buffer, error);
    if (wouldBlock(error)) {
      pipes().give(std::move(pipe));
      moved = 0;
      if (co_await from.waitReadable()) break;
      continue;
    }
    if (error == asio::error::eof) {
      pipes().give(std::move(pipe));
      to.shutdownWrite();
      // The silence bound is now the shorter one, counted from this end: the watch re-arms.
      activity.last = Clock::now();
      activity.halfClosed = true;
      activity.timer.cancel();
      co_return;
    }
    if (error) break;
    activity.last = Clock::now();
    if (pipe) {
      auto failed = co_await drainAll(*pipe, to, *plainTo);
      pipes().give(std::move(pipe));
      if (failed) break;
    } else if (co_await to.writeAll({buffer.data(), n})) {
      break;
    }
    moved += n;
    if (moved >= bytesBeforeYield) {
      moved = 0;
      co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    }
  }
  // A reset or a failed write: the other direction cannot go on either.
  from.abort();
  to.abort();
}

Task<void> bothWays(Stream& a, Stream& b, Activity& activity) {
  using namespace asio::experimental::awaitable_operators;
  // Two kernel sockets are relayed on the relays' own thread (the dispatcher moves them there).
  bool ownThread = dynamic_cast<TcpStream*>(&a) && dynamic_cast<TcpStream*>(&b);
  co_await (pump(a, b, activity, ownThread) && pump(b, a, activity, ownThread));
  activity.ended = true;
  activity.timer.cancel();
}

Task<void> watchIdle(Stream& a, Stream& b, Activity& activity, Clock::duration idleTimeout,
                     Clock::duration halfClosedTimeout) {
  while (!activity.ended) {
    auto bound = activity.halfClosed ? std::min(idleTimeout, halfClosedTimeout) : idleTimeout;
    activity.timer.expires_at(activity.last + bound);
    co_await activity.timer.async_wait(kNoThrow);
    if (activity.ended) co_return;
    bound = activity.halfClosed ? std::min(idleTimeout, halfClosedTimeout) : idleTimeout;
    if (Clock::now() - activity.last >= bound) {
      // Silent too long: end both sides; the pumps see the aborts and finish.
      a.abort();
      b.abort();
      co_return;
    }
  }
}

}  // namespace

Task<void> relay(Stream& a, Stream& b, std::chrono::steady_clock::duration idleTimeout,
                 std::chrono::steady_clock::duration halfClosedTimeout) {
  using namespace asio::experimental::awaitable_operators;
  Activity activity(co_await asio::this_coro::executor);
  co_await (bothWays(a, b, activity) && watchIdle(a, b, activity, idleTimeout, halfClosedTimeout));
}

}  // namespace vantun

/*
 * Answers ownership questions on a worker thread. find() suspends the coroutine and queues a
 * Request; work() takes a batch, resolves each socket through querySocket(), looks up the owners
 * together in the process table, and calls each request's done, which posts the answer back to the
 * asker's executor. The mutex guards the queue, the stop flag, the worker handle and the stats,
 * and is released during lookups and callbacks. Once stopped, the object stays stopped and new
 * questions get an error.
 */
#include "engine/process/owner_lookup.h"

#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/post.hpp>
#include <memory>

#include "engine/process/socket_diag.h"

namespace vantun {

namespace {

// One pass answers at most this many questions; the rest wait for the next.
constexpr size_t kMaxBatch = 256;

}  // namespace

OwnerLookup::OwnerLookup(NameFilter wanted) : table_(std::move(wanted)) {}

OwnerLookup::~OwnerLookup() { stop(); }

void OwnerLookup::stop() {
  {
    // Set under the lock so that the worker cannot test the flag, miss the change and then sleep
    // through the notification.
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  std::thread worker;
  {
    std::lock_guard lock(mutex_);
    // The handle is taken out under the lock but joined outside it, since the worker needs the
    // mutex to finish. A repeated stop(), as from the destructor, finds nothing to join.
    worker.swap(worker_);
  }
  if (worker.joinable()) worker.join();
  // Nothing is taken any more: answer what still waits.
  std::deque<Request> left;
  {
    std::lock_guard lock(mutex_);
    left.swap(queue_);
  }
  for (auto& request : left) request.done(vantrelo::Error{"owner lookup stopped"});
}

OwnerLookup::Stats OwnerLookup::stats() {
  std::lock_guard lock(mutex_);
  return stats_;
}

void OwnerLookup::enqueue(Request request) {
  {
    std::lock_guard lock(mutex_);
    // Tested under the same lock that starts the worker and queues the request, so neither can
    // happen after stop() has set the flag.
    if (!stopping_) {
      // Started by the first question, so that it lives in the asking thread's namespaces.
      if (!worker_.joinable()) worker_ = std::thread([this] { work(); });
      queue_.push_back(std::move(request));
      ++stats_.asked;
      wake_.notify_one();
      return;
    }
  }
  request.done(vantrelo::Error{"owner lookup stopped"});
}

Task<vantrelo::Result<ProcessInfo>> OwnerLookup::find(Network network, packet::Endpoint local,
                                                      packet::Endpoint remote) {
  using Signature = void(vantrelo::Result<ProcessInfo>);
  return asio::async_initiate<const asio::use_awaitable_t<>, Signature>(
      [this, network, local, remote](auto handler) {
        // The answer comes from the worker; the handler runs on its own executor.
        auto shared = std::make_shared<decltype(handler)>(std::move(handler));
        enqueue({network, local, remote, [shared](vantrelo::Result<ProcessInfo> answer) {
                   auto executor = asio::get_associated_executor(*shared);
                   asio::post(executor, [shared, answer = std::move(answer)]() mutable {
                     (*shared)(std::move(answer));
                   });
                 }});
      },
      asio::use_awaitable);
}

void OwnerLookup::work() {
  for (;;) {
    std::vector<Request> batch;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      // Questions still queued are left for stop() to answer; a batch already taken is finished
      // first, because stop() joins this thread.
      if (stopping_) return;
      while (!queue_.empty() && batch.size() < kMaxBatch) {
        batch.push_back(std::move(queue_.front()));
        queue_.pop_front();
      }
    }
    std::vector<ProcessTable::Query> queries;
    // Sockets that fail to resolve get no query, so positions differ: if the second of three
    // requests fails, `asking` is {0, 2} and found[1] belongs to answers[2].
    std::vector<size_t> asking;  // the request of each query
    std::vector<std::optional<vantrelo::Result<ProcessInfo>>> answers(batch.size());
    for (size_t i = 0; i < batch.size(); ++i) {
      auto socket = querySocket(batch[i].network, batch[i].local, batch[i].remote);
      if (!socket) {
        answers[i] = socket.error();
        continue;
      }
      queries.push_back({socket->uid, socket->inode, socket->pid});
      asking.push_back(i);
    }
    if (!queries.empty()) {
      auto found = table_.find(queries);
      // Relies on the table giving one result per query, in query order.
      for (size_t q = 0; q < found.size(); ++q) answers[asking[q]] = std::move(found[q]);
    }
    {
      std::lock_guard lock(mutex_);
      ++stats_.batches;
      // Copied here so that stats() reads the copy under the lock and other threads stay off the
      // table.
      stats_.table = table_.stats();
    }
    for (size_t i = 0; i < batch.size(); ++i) batch[i].done(std::move(*answers[i]));
  }
}

}  // namespace vantun

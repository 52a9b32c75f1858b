// Lets an event loop wait until a descriptor that is not a socket (a device queue) has something
// to read, so that the loop can take it without another thread waking it.
#pragma once

#include <asio/io_context.hpp>
#include <cstdint>
#include <memory>
#include <system_error>

#include "engine/io/awaitable.h"

namespace vantun {

class ReadableWatch {
 public:
  // Null where the platform cannot wait for `descriptor` on a loop. The descriptor stays its
  // owner's: the watch never closes it.
  static std::unique_ptr<ReadableWatch> make(asio::io_context& io, intptr_t descriptor);
  virtual ~ReadableWatch() = default;

  // Completes once the descriptor has something to read (edge-triggered: read until it has
  // nothing before waiting again), or with an error after cancel(). On the loop's thread.
  virtual Task<std::error_code> readable() = 0;
  virtual void cancel() = 0;
};

}  // namespace vantun

// A byte stream between the engine and one end of a connection: the application's side (from
// the packet layer) or the remote side (from an outbound). Used on the engine's event loop only.
//
// Reading is split into waiting and taking, so that an idle connection holds no buffer: the relay
// reads into one buffer of the loop thread and hands the bytes on at once.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <system_error>

#include "engine/io/awaitable.h"
#include "engine/io/socket_handle.h"

namespace vantun {

class Stream {
 public:
  virtual ~Stream() = default;

  // Takes what has arrived, without waiting. 0 bytes with `error` set to would_block when
  // nothing is there yet, to eof at the end of the stream.
  virtual size_t readSome(std::span<uint8_t> buffer, std::error_code& error) = 0;

  // Waits until readSome() can make progress (data, the end, or an error).
  virtual Task<std::error_code> waitReadable() = 0;

  // Writes all of `data`. What cannot be written at once is copied before the coroutine first
  // suspends, so the caller may reuse `data` as soon as control comes back to its loop.
  virtual Task<std::error_code> writeAll(std::span<const uint8_t> data) = 0;

  // Sends the end of the stream (a TCP FIN); reading goes on.
  virtual void shutdownWrite() = 0;

  // Ends the connection at once (a TCP RST where possible) and cancels waiting operations.
  virtual void abort() = 0;

  // Ends the connection in the ordinary way and cancels waiting operations.
  virtual void close() = 0;

  // The kernel socket whose bytes are this stream's bytes as they are, with nothing of the
  // engine's own in between (no framing, nothing held back): a relay may then move them inside
  // the kernel. Asked again before every chunk: a stream may have framing still to read or send
  // first. None by default.
  virtual std::optional<SocketHandle> plainReadSocket() const { return std::nullopt; }
  virtual std::optional<SocketHandle> plainWriteSocket() const { return std::nullopt; }

  // Waits until plainWriteSocket() takes bytes again.
  virtual Task<std::error_code> waitWritable() { co_return std::error_code{}; }
};

}  // namespace vantun

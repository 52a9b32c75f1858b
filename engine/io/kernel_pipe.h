// A kernel pipe that moves a connection's bytes from one socket to another without bringing them
// into the engine (on Linux, splice(2) through a pipe). The relay holds one only while bytes are
// in it, so an idle connection holds none. Used on one thread.
#pragma once

#include <cstddef>
#include <memory>
#include <system_error>

namespace vantun {

class KernelPipe {
 public:
  // Null where the platform has no such path, or no pipe can be had now (out of descriptors):
  // the caller copies instead.
  static std::unique_ptr<KernelPipe> open();

  virtual ~KernelPipe() = default;

  // Moves what the socket `from` has (up to the pipe's room) into the pipe, without waiting.
  // 0 bytes with `error` set to asio's would_block when nothing is there, to eof at the end of
  // the stream.
  virtual size_t fill(int from, std::error_code& error) = 0;

  // Moves what the pipe holds to the socket `to`, without waiting: would_block when the socket
  // takes nothing now.
  virtual size_t drain(int to, std::error_code& error) = 0;

  // Bytes in the pipe.
  virtual size_t held() const = 0;
};

}  // namespace vantun

/*
 * Waits on a borrowed descriptor through asio's reactor, handing the outcome back as an error code
 * instead of an exception.
 */
#include <asio/posix/stream_descriptor.hpp>

#include "engine/io/readable_watch.h"

namespace vantun {

namespace {

class LinuxReadableWatch final : public ReadableWatch {
 public:
  LinuxReadableWatch(asio::io_context& io, int descriptor) : descriptor_(io, descriptor) {}
  ~LinuxReadableWatch() override {
    std::error_code ignored;
    descriptor_.cancel(ignored);
    // Gives the descriptor up before the member is destroyed; asio would otherwise close it under
    // its owner.
    descriptor_.release();
  }

  Task<std::error_code> readable() override {
    auto [error] =
        co_await descriptor_.async_wait(asio::posix::stream_descriptor::wait_read, kNoThrow);
    co_return error;
  }

  void cancel() override {
    std::error_code ignored;
    descriptor_.cancel(ignored);
  }

 private:
  asio::posix::stream_descriptor descriptor_;
};

}  // namespace

std::unique_ptr<ReadableWatch> ReadableWatch::make(asio::io_context& io, intptr_t descriptor) {
  // A negative value is no descriptor, so the caller gets null and must read some other way.
  if (descriptor < 0) return nullptr;
  return std::make_unique<LinuxReadableWatch>(io, static_cast<int>(descriptor));
}

}  // namespace vantun

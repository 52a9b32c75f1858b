#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <asio/error.hpp>
#include <cerrno>
#include <mutex>

#include "engine/io/kernel_pipe.h"

namespace vantun {

namespace {

constexpr size_t kRoom = 1 << 20;

std::error_code lastError() {
  if (errno == EAGAIN || errno == EWOULDBLOCK) return asio::error::would_block;
  return {errno, asio::error::get_system_category()};
}

class LinuxKernelPipe final : public KernelPipe {
 public:
  LinuxKernelPipe(int readEnd, int writeEnd) : readEnd_(readEnd), writeEnd_(writeEnd) {}
  ~LinuxKernelPipe() override {
    ::close(readEnd_);
    ::close(writeEnd_);
  }

  size_t fill(int from, std::error_code& error) override {
    error = {};
    for (;;) {
      ssize_t n =
          ::splice(from, nullptr, writeEnd_, nullptr, kChunk, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
      if (n > 0) {
        held_ += static_cast<size_t>(n);
        return static_cast<size_t>(n);
      }
      if (n == 0) {
        error = asio::error::eof;
        return 0;
      }
      if (errno == EINTR) continue;
      error = lastError();
      return 0;
    }
  }

  size_t drain(int to, std::error_code& error) override {
    error = {};
    for (;;) {
      ssize_t n =
          ::splice(readEnd_, nullptr, to, nullptr, held_, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
      if (n > 0) {
        held_ -= static_cast<size_t>(n);
        return static_cast<size_t>(n);
      }
      if (n < 0 && errno == EINTR) continue;
      error = n == 0 ? asio::error::broken_pipe : lastError();
      return 0;
    }
  }

  size_t held() const override { return held_; }

 private:
  static constexpr size_t kChunk = kRoom;  // bounded by the pipe's room anyway
  int readEnd_;
  int writeEnd_;
  size_t held_ = 0;
};

}  // namespace

std::unique_ptr<KernelPipe> KernelPipe::open() {
  // A splice into a socket whose peer is gone raises SIGPIPE (it has no MSG_NOSIGNAL), which
  // would end the whole process: it must be an error of that write only.
  static std::once_flag quietPipes;
  std::call_once(quietPipes, [] {
    struct sigaction current {};
    if (::sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_DFL) {
      ::signal(SIGPIPE, SIG_IGN);
    }
  });
  int ends[2];
  if (::pipe2(ends, O_NONBLOCK | O_CLOEXEC) != 0) return nullptr;
  // A pipe holds 16 pages unless told otherwise: a download would then cross it 64 KiB at a
  // time, two system calls each, and reach the application's side in small writes. The pages
  // are taken only while bytes wait in the pipe. Where the system allows less, the default stays.
  (void)::fcntl(ends[1], F_SETPIPE_SZ, static_cast<int>(kRoom));
  return std::make_unique<LinuxKernelPipe>(ends[0], ends[1]);
}

}  // namespace vantun

#include "engine/session/relay_thread.h"

#include <asio/executor_work_guard.hpp>

namespace vantun {

RelayThread::RelayThread()
    : thread_([this] {
        auto work = asio::make_work_guard(io_);
        io_.run();
      }) {}

RelayThread::~RelayThread() {
  io_.stop();
  thread_.join();
}

}  // namespace vantun

#include "engine/session/relay_thread.h"

#include <asio/executor_work_guard.hpp>

#include "engine/io/thread_priority.h"

namespace vantun {

RelayThread::RelayThread()
    : thread_([this] {
        (void)yieldToDatagrams();  // a refusal leaves it at the others' priority
        auto work = asio::make_work_guard(io_);
        io_.run();
      }) {}

RelayThread::~RelayThread() {
  io_.stop();
  thread_.join();
}

}  // namespace vantun

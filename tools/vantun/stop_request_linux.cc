// Linux: stop signals are taken by sigwait() on a thread of their own. A closed terminal (SIGHUP)
// stops the engine like SIGTERM; a peer that went away (SIGPIPE) is an error of one write, not
// the end.
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <thread>

#include "tools/vantun/stop_request.h"

namespace vantun::tool {

namespace {

sigset_t stopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  return set;
}

}  // namespace

void prepareStopRequests() {
  const sigset_t set = stopSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  signal(SIGPIPE, SIG_IGN);
}

struct StopRequests::State {
  std::atomic<bool> signalled = false;
  std::thread waiter;
};

StopRequests::StopRequests(std::function<void()> onStop) : state_(new State) {
  state_->waiter = std::thread([state = state_, onStop = std::move(onStop)] {
    const sigset_t set = stopSignals();
    int received = 0;
    sigwait(&set, &received);
    if (state->signalled.exchange(true)) return;  // woken by end()
    onStop();
  });
}

bool StopRequests::end() {
  if (!state_->waiter.joinable()) return state_->signalled;
  // Not signalled yet: wake its sigwait() with a signal of the set, marked as ours.
  const bool byRequest = state_->signalled.exchange(true);
  if (!byRequest) pthread_kill(state_->waiter.native_handle(), SIGTERM);
  state_->waiter.join();
  state_->signalled = byRequest;
  return byRequest;
}

StopRequests::~StopRequests() {
  end();
  delete state_;
}

}  // namespace vantun::tool

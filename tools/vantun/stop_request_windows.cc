// Windows: a console control handler, which the system calls on a thread of its own. For a
// console that closes, a logoff or a shutdown the process ends when the handler returns, so the
// handler waits (bounded, the system allows about five seconds) for the engine to be closed.
#include <windows.h>

#include <condition_variable>
#include <mutex>

#include "tools/vantun/stop_request.h"

namespace vantun::tool {

struct StopRequests::State {
  std::mutex mutex;
  std::condition_variable cleaned;
  std::function<void()> onStop;
  bool requested = false;
  bool ended = false;
};

namespace {

StopRequests::State* current = nullptr;  // guarded by currentMutex
std::mutex currentMutex;

BOOL WINAPI onControl(DWORD event) {
  std::unique_lock guard(currentMutex);
  StopRequests::State* state = current;
  if (state == nullptr) return FALSE;
  std::unique_lock lock(state->mutex);
  if (state->ended) return FALSE;
  if (!state->requested) {
    state->requested = true;
    std::function<void()> onStop = state->onStop;
    lock.unlock();
    onStop();
    lock.lock();
  }
  if (event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT) {
    state->cleaned.wait_for(lock, std::chrono::seconds(4), [state] { return state->ended; });
  }
  return TRUE;
}

}  // namespace

void prepareStopRequests() { ::SetConsoleCtrlHandler(onControl, TRUE); }

StopRequests::StopRequests(std::function<void()> onStop) : state_(new State) {
  state_->onStop = std::move(onStop);
  std::lock_guard guard(currentMutex);
  current = state_;
}

bool StopRequests::end() {
  std::lock_guard lock(state_->mutex);
  state_->ended = true;
  state_->cleaned.notify_all();
  return state_->requested;
}

StopRequests::~StopRequests() {
  end();
  {
    std::lock_guard guard(currentMutex);
    if (current == state_) current = nullptr;
  }
  delete state_;
}

}  // namespace vantun::tool

#include "app/session/session_state.h"

#include <algorithm>

namespace vantrelo::session {

SessionState::SessionState() = default;

SessionState::~SessionState() {
  {
    std::lock_guard lock(mutex_);
    for (auto& watcher : watchers_) watcher.ended = true;
  }
  changed_.notify_all();
  for (auto& watcher : watchers_) {
    if (watcher.task.joinable()) watcher.task.join();
  }
}

SessionState::WatcherLease::WatcherLease(WatcherLease&& other) noexcept
    : state_(std::exchange(other.state_, nullptr)), id_(other.id_) {}

SessionState::WatcherLease& SessionState::WatcherLease::operator=(WatcherLease&& other) noexcept {
  if (this != &other) {
    if (state_) state_->endWatcher(id_);
    state_ = std::exchange(other.state_, nullptr);
    id_ = other.id_;
  }
  return *this;
}

SessionState::WatcherLease::~WatcherLease() {
  if (state_) state_->endWatcher(id_);
}

void SessionState::WatcherLease::release() { state_ = nullptr; }

SessionState::WatcherLease SessionState::startWatcher(std::function<void()> cancel) {
  std::lock_guard lock(mutex_);
  joinFinished();
  Watcher& watcher = watchers_.emplace_back();
  watcher.id = nextId_++;
  watcher.cancel = std::move(cancel);
  queue_.push_back(watcher.id);
  watcher.task = std::thread([this, &watcher] { watch(watcher); });
  return WatcherLease(this, watcher.id);
}

void SessionState::requestStop() {
  std::lock_guard lock(mutex_);
  // Nobody to take it, or one already on its way: dropping it is what keeps a stale request
  // from stopping a later session, and what keeps this call from ever waiting.
  if (stopPending_ || queue_.empty()) return;
  stopPending_ = true;
  changed_.notify_all();
}

void SessionState::setActiveEngine(std::unique_ptr<vantun::Instance> engine) {
  std::lock_guard lock(mutex_);
  activeEngine_ = std::move(engine);
}

bool SessionState::hasActiveEngine() const {
  std::lock_guard lock(mutex_);
  return activeEngine_ != nullptr;
}

std::size_t SessionState::waitingWatchers() const {
  std::lock_guard lock(mutex_);
  return queue_.size();
}

void SessionState::watch(Watcher& watcher) {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] {
    return watcher.ended || (stopPending_ && !queue_.empty() && queue_.front() == watcher.id);
  });
  std::erase(queue_, watcher.id);
  if (watcher.ended) {
    // A request meant for this watcher passes to the next one, or lapses if there is none.
    if (queue_.empty()) stopPending_ = false;
    watcher.done = true;
    changed_.notify_all();
    return;
  }
  stopPending_ = false;  // taken
  auto cancel = std::move(watcher.cancel);
  lock.unlock();

  // Cancel first, then close. The engine leaves activeEngine before it is closed, so that no
  // other task can reach an instance that is being closed; a failed close changes nothing.
  cancel();
  std::unique_ptr<vantun::Instance> engine;
  {
    std::lock_guard engineLock(mutex_);
    engine = std::move(activeEngine_);
  }
  if (engine) (void)engine->close();
  engine.reset();

  lock.lock();
  watcher.done = true;
}

void SessionState::endWatcher(std::uint64_t id) {
  {
    std::lock_guard lock(mutex_);
    auto it = std::find_if(watchers_.begin(), watchers_.end(),
                           [id](const Watcher& watcher) { return watcher.id == id; });
    if (it == watchers_.end()) return;
    it->ended = true;
  }
  changed_.notify_all();
}

void SessionState::joinFinished() {
  for (auto it = watchers_.begin(); it != watchers_.end();) {
    if (it->done) {
      it->task.join();
      it = watchers_.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace vantrelo::session

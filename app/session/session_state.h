// Process-wide state of tunnel sessions: the stop signal, the active engine and the watchers.
//
// A connection attempt that has found its interface starts a watcher, which waits for a stop
// request. SDisconnect posts one with requestStop(); the watcher that has waited longest takes
// it, cancels its attempt's context, then closes and clears the active engine, if any.
//
// The stop signal holds at most one pending request, and requestStop() never waits: a request
// made while a request is already pending, or while no watcher is waiting (no session runs), has
// no effect, so it cannot stop a session that starts later. A watcher whose attempt fails ends
// with the attempt (its lease is dropped) and then takes nothing.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

#include "engine/engine.h"

namespace vantrelo::session {

class SessionState {
 public:
  SessionState();
  // Ends the watchers still waiting (they cancel and close nothing) and joins every watcher task.
  // A session still running is not stopped: its engine goes with this object.
  ~SessionState();
  SessionState(const SessionState&) = delete;
  SessionState& operator=(const SessionState&) = delete;

  // Ties a watcher to its attempt: dropping the lease ends the watcher unless release() kept it.
  class WatcherLease {
   public:
    WatcherLease() = default;
    WatcherLease(WatcherLease&& other) noexcept;
    WatcherLease& operator=(WatcherLease&& other) noexcept;
    ~WatcherLease();
    // The attempt succeeded: the watcher stays and waits for a stop request.
    void release();

   private:
    friend class SessionState;
    WatcherLease(SessionState* state, std::uint64_t id) : state_(state), id_(id) {}
    SessionState* state_ = nullptr;
    std::uint64_t id_ = 0;
  };

  // Starts a watcher on a task of its own; `cancel` cancels its attempt's context.
  [[nodiscard]] WatcherLease startWatcher(std::function<void()> cancel);

  // Posts a stop request; returns at once in every state.
  void requestStop();

  // The attempt that passed every check hands over its engine.
  void setActiveEngine(std::unique_ptr<vantun::Instance> engine);

  bool hasActiveEngine() const;
  // Watchers waiting for a stop request.
  std::size_t waitingWatchers() const;

 private:
  struct Watcher {
    std::uint64_t id = 0;
    std::function<void()> cancel;
    bool ended = false;  // its attempt failed, or the state is going away
    bool done = false;   // its task has nothing left to do
    std::thread task;
  };

  void watch(Watcher& watcher);
  void endWatcher(std::uint64_t id);
  void joinFinished();  // with mutex_ held

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::list<Watcher> watchers_;      // stable addresses for the tasks
  std::deque<std::uint64_t> queue_;  // ids of waiting watchers, longest waiting first
  bool stopPending_ = false;         // the one slot of the stop signal
  std::unique_ptr<vantun::Instance> activeEngine_;
  std::uint64_t nextId_ = 1;
};

}  // namespace vantrelo::session

// Finds the owner of connections off the event loop: one worker thread takes every question that
// waits and answers the batch with one pass over the processes (ProcessTable). A coroutine that
// asks waits only for its own answer; the loop goes on meanwhile.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "base/result.h"
#include "engine/io/awaitable.h"
#include "engine/packet/address.h"
#include "engine/process/owner_choice.h"
#include "engine/process/process_info.h"
#include "engine/process/process_table.h"

namespace vantun {

class OwnerLookup {
 public:
  // `wanted`: names a rule could match (called on the worker thread).
  explicit OwnerLookup(NameFilter wanted = {});
  ~OwnerLookup();
  OwnerLookup(const OwnerLookup&) = delete;

  // The owner of the socket `local` -> `remote`; resumes on the caller's executor.
  Task<vantrelo::Result<ProcessInfo>> find(Network network, packet::Endpoint local,
                                           packet::Endpoint remote);

  // Ends the worker; questions still waiting are answered with an error.
  void stop();

  struct Stats {
    uint64_t asked = 0;
    uint64_t batches = 0;
    ProcessTable::Stats table;
  };
  Stats stats();

 private:
  using Done = std::function<void(vantrelo::Result<ProcessInfo>)>;
  struct Request {
    Network network;
    packet::Endpoint local, remote;
    Done done;
  };
  void enqueue(Request request);
  void work();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Request> queue_;
  bool stopping_ = false;
  Stats stats_;
  ProcessTable table_;  // the worker's alone
  std::thread worker_;
};

}  // namespace vantun

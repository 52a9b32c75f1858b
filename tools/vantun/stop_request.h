// The operator's request to stop `vantun run`: SIGINT, SIGTERM or SIGHUP on Linux; Ctrl+C,
// Ctrl+Break, closing the console, logoff or shutdown on Windows.
#pragma once

#include <functional>

namespace vantun::tool {

// Call before any engine thread exists (on Linux every thread inherits the blocked signals from
// the thread that calls it).
void prepareStopRequests();

// Calls `onStop` once, on a thread of its own, when a stop request comes; until end() is called.
class StopRequests {
 public:
  explicit StopRequests(std::function<void()> onStop);
  // Ends the waiting; returns whether a request had come. On Windows a request that ends the
  // console waits for this before the process is ended, so call it after cleaning up.
  bool end();
  ~StopRequests();
  StopRequests(const StopRequests&) = delete;

  struct State;  // the platform's

 private:
  State* state_;
};

}  // namespace vantun::tool

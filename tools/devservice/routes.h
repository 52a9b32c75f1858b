// The development service's endpoints: POST /api/authenticate, GET /api/servers and the
// placeholder images that the server list points at.
#pragma once

#include <condition_variable>
#include <mutex>

#include <httplib.h>

#include "tools/devservice/options.h"

namespace devservice {

// Holds the answers back for --slow; shutdown() releases every held answer at once.
class Delay {
 public:
  explicit Delay(std::chrono::milliseconds delay) : delay_(delay) {}
  void wait();
  void shutdown();

 private:
  std::chrono::milliseconds delay_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool stopping_ = false;
};

void addRoutes(httplib::Server& server, const Options& options, Delay& delay);

}  // namespace devservice

// checkPing: does one web address of the game platform answer, through whatever route the system
// takes to it now? Resolves the host, sends one GET for the address and accepts status 200 only,
// writing a trace line for every step on standard output.
#pragma once

#include <chrono>
#include <string>

#include "base/result.h"

namespace vantrelo::session {

struct ProbeOptions {
  // Certificates trusted instead of the system's; empty for the system's.
  std::string caFile;
  // Bound on the whole exchange, redirects included. Without one, a server that accepts the
  // connection and never answers would hold the connect call (and the page's button) forever.
  std::chrono::milliseconds timeout{15000};
};

struct ProbeResult {
  // 1 when a response arrived with a status other than 200; 0 in every other case.
  int statusFlag = 0;
  Status error;
};

ProbeResult checkPing(const std::string& address, const ProbeOptions& options = {});

}  // namespace vantrelo::session

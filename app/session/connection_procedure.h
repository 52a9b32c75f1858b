// The connection procedure: walks the five proxy variants, brings a tunnel up, checks its
// interface, probes through it, and leaves the first attempt that passes every check running.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "app/session/check_ping.h"
#include "app/session/session_state.h"
#include "app/session/tunnel_port.h"
#include "base/result.h"

namespace vantrelo::session {

// Attempts a variant gets when its engine fails to come up or its interface check fails.
inline constexpr int kTriesPerVariant = 2;

struct ConnectionSetup {
  TunnelPort& tunnel;
  SessionState& state;
  std::string uuid;  // the session identifier given by the service; never enters the document
  std::vector<std::string> probeTargets;
  std::chrono::milliseconds settleTime{2000};
  ProbeOptions probe;
};

// No error: a session runs and `state` holds its engine. Otherwise one of the fixed final texts;
// the failures on the way went to LogErr.
Status runConnection(const ConnectionSetup& setup);

}  // namespace vantrelo::session

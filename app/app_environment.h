// What App reaches outside itself. The program uses the defaults (this machine, the build
// settings); tests replace pieces with local servers or scripted parts.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/session/probe_targets.h"
#include "app/session/tunnel_port.h"
#include "base/result.h"
#include "platform/net_interfaces.h"

namespace vantrelo {

using InterfaceLister = std::function<Result<std::vector<platform::NetInterface>>()>;

struct AppEnvironment {
  // Base address of the service API, "http://<service api host>:4961" by default.
  std::string serviceBaseUrl;
  // Bound on each whole exchange with the service; an exchange that runs past it counts as one
  // without a response.
  std::chrono::milliseconds serviceTimeout{30000};
  // Lists the machine's network interfaces, for the hardware identifier.
  InterfaceLister listInterfaces = platform::listInterfaces;

  // Tunnel session. The engine and the interface lookup of this machine.
  std::shared_ptr<session::TunnelPort> tunnel = session::systemTunnelPort();
  // Addresses probed through a new tunnel, in order.
  std::vector<std::string> probeTargets = session::defaultProbeTargets();
  // Wait between the start of the session watcher and the first probe.
  std::chrono::milliseconds settleTime{2000};
  // Certificates the probes trust instead of the system's; empty for the system's.
  std::string probeCaFile;
  // Bound on each probe's whole exchange.
  std::chrono::milliseconds probeTimeout{15000};
};

// The environment of the real program.
AppEnvironment defaultEnvironment();

}  // namespace vantrelo

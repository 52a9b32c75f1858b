// What the connection procedure needs from the tunnel engine and the operating system, behind one
// interface so that tests can script it. The program uses systemTunnelPort().
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "engine/engine.h"
#include "platform/net_interfaces.h"

namespace vantrelo::session {

class TunnelPort {
 public:
  virtual ~TunnelPort() = default;
  // The engine's reader: document bytes to options, or the reason it refuses them.
  virtual Result<vantun::Options> readOptions(std::string_view document) = 0;
  // A new engine instance for proxy variant `variant` (0 to 4), whose document read into
  // `options`, bound to `context`; on error there is no instance. Where the engine runs in the
  // tunnel helper (Linux), the helper reads the variant's document itself and `options` only
  // served the caller's checks.
  virtual Result<std::unique_ptr<vantun::Instance>> create(
      std::size_t variant, vantun::Options options, std::shared_ptr<vantun::Context> context) = 0;
  // The interface with this exact name in the system's list.
  virtual Result<platform::NetInterface> findInterface(std::string_view name) = 0;
  // That interface's addresses in "address/prefix" form.
  virtual Result<std::vector<std::string>> interfaceAddresses(std::string_view name) = 0;
};

// The real engine (vantun) and this machine's interfaces. Linux: the engine runs in the tunnel
// helper that startTunnelHelper() started (app/session/tunnel_helper.h); Windows: in this process.
std::shared_ptr<TunnelPort> systemTunnelPort();

}  // namespace vantrelo::session

// auto_route: the system's routes that send the machine's traffic into the device.
//
// Everything the engine adds is tied to the device or harmless without it, so that a killed
// engine leaves a working network; the next start removes what a killed run left behind.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/result.h"
#include "engine/packet/address.h"

namespace vantun {

class Logger;

// The engine's fixed routing numbers.
inline constexpr uint32_t kRouteTable = 7276;          // private table with the device's routes
inline constexpr uint32_t kRouteFirstPriority = 7270;  // the block of policy rules we own
inline constexpr uint32_t kRouteLastPriority = 7279;
inline constexpr uint32_t kOwnSocketMark = 7276;  // marks the engine's own sockets

struct RouteSettings {
  std::string deviceName;
  int deviceIndex = 0;
  packet::Ipv4Prefix devicePrefix;  // the device's address with its prefix: 172.18.0.1/30
  // Also capture what would otherwise leave around the device: the local networks, and IPv6
  // (the device carries IPv4 only).
  bool strict = false;
};

class RouteSetup {
 public:
  // Removes what an earlier run left in our priority block and table, then installs the rules
  // and routes. On failure nothing of ours is left installed.
  static vantrelo::Result<std::unique_ptr<RouteSetup>> install(const RouteSettings& settings,
                                                               Logger& logger);

  // Removes the rules and routes again. Safe to call twice; the destructor calls it.
  virtual vantrelo::Status remove() = 0;
  virtual ~RouteSetup() = default;
};

}  // namespace vantun

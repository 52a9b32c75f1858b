// auto_route: the system's routes that send the machine's traffic into the device.
//
// Everything the engine adds is tied to the device or harmless without it, so that a killed
// engine leaves a working network; the next start removes what a killed run left behind, and
// only that: rules of other programs, also inside our priority block, and their tables stay.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/result.h"
#include "engine/packet/address.h"

namespace vantun {

class Logger;

// The engine's routing numbers. Its private table is the first of the range that no other program
// uses (no route in it, no rule pointing at it).
inline constexpr uint32_t kRouteFirstTable = 7276;
inline constexpr uint32_t kRouteLastTable = 7299;
inline constexpr uint32_t kRouteFirstPriority = 7270;  // the block of policy rules we write
inline constexpr uint32_t kRouteLastPriority = 7279;
inline constexpr uint32_t kOwnSocketMark = 7276;  // marks the engine's own sockets
// The originator the engine's rules and routes carry ("proto 72" in `ip rule`): with the
// priority and the form of a rule, it tells a rule a killed run left behind from another
// program's.
inline constexpr uint8_t kRouteProtocol = 72;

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
  // Removes the rules an earlier run left behind, picks a free table, then installs the rules and
  // routes, logging each change at debug. On failure nothing of ours is left installed.
  static vantrelo::Result<std::unique_ptr<RouteSetup>> install(const RouteSettings& settings,
                                                               Logger& logger);

  // Removes exactly the rules and routes install() added. Safe to call twice; the destructor
  // calls it.
  virtual vantrelo::Status remove() = 0;

  // The private table in use.
  virtual uint32_t table() const = 0;
  virtual ~RouteSetup() = default;
};

}  // namespace vantun

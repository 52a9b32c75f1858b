// The routes that carry the machine's traffic into the device where the system has no policy
// rules (Windows): the default route split in two halves, which are more specific than any
// default route and so win without touching it; with strict routing the same for IPv6, so that
// IPv6 cannot leave around an IPv4 device. Routes of this set left on an interface bearing the
// device's name belong to a run that was killed.
#pragma once

#include <span>
#include <string_view>
#include <vector>

#include "engine/net/ip_address.h"

namespace vantun {

std::vector<IpPrefix> captureRoutes(bool strict);

struct InstalledRoute {
  IpPrefix destination;
  std::string_view interfaceName;  // the interface's alias, e.g. "Vantrelo"
};

// True for a route that a run with device `deviceName` installed: a capture route (strict or
// not) on an interface of that name.
bool isCaptureRouteOf(const InstalledRoute& route, std::string_view deviceName);

}  // namespace vantun

/*
 * Builds the half-sized default routes for each address family, and recognises them among
 * installed routes by comparing with the same list.
 */
#include "engine/route/capture_routes.h"

namespace vantun {

namespace {

IpPrefix half(bool v6, bool upper) {
  IpPrefix prefix;
  prefix.address.v6 = v6;
  prefix.address.bytes[0] = upper ? 0x80 : 0x00;
  prefix.length = 1;
  return prefix;
}

bool samePrefix(const IpPrefix& a, const IpPrefix& b) {
  return a.length == b.length && a.address == b.address;
}

}  // namespace

std::vector<IpPrefix> captureRoutes(bool strict) {
  std::vector<IpPrefix> routes = {half(false, false), half(false, true)};
  if (strict) {
    routes.push_back(half(true, false));
    routes.push_back(half(true, true));
  }
  return routes;
}

bool isCaptureRouteOf(const InstalledRoute& route, std::string_view deviceName) {
  if (deviceName.empty() || route.interfaceName != deviceName) return false;
  // The strict list contains the other one, so it matches routes of both modes.
  for (const auto& capture : captureRoutes(true)) {
    if (samePrefix(capture, route.destination)) return true;
  }
  return false;
}

}  // namespace vantun

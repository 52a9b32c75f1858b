// Which of the system's default routes the engine's own sockets follow where the system reports
// routes with metrics (Windows): the one with the lowest sum of route and interface metric, as
// the system itself would pick, never one through the engine's own device.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

namespace vantun {

struct DefaultRouteCandidate {
  int interfaceIndex = 0;
  uint32_t routeMetric = 0;
  uint32_t interfaceMetric = 0;
  bool interfaceUp = true;
};

// The index into `routes` of the route to follow; nullopt when none qualifies. Of equal sums
// the first listed wins.
std::optional<size_t> chooseDefaultRoute(std::span<const DefaultRouteCandidate> routes,
                                         int ownIndex);

}  // namespace vantun

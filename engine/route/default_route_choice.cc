/*
 * Scans the candidates once, skipping those without an index, on the engine's own device or on an
 * interface that is down, and keeps the position of the lowest metric sum.
 */
#include "engine/route/default_route_choice.h"

namespace vantun {

std::optional<size_t> chooseDefaultRoute(std::span<const DefaultRouteCandidate> routes,
                                         int ownIndex) {
  std::optional<size_t> best;
  uint64_t bestMetric = 0;
  for (size_t i = 0; i < routes.size(); ++i) {
    const auto& route = routes[i];
    if (route.interfaceIndex == 0 || route.interfaceIndex == ownIndex || !route.interfaceUp)
      continue;
    // Summed wide: either metric may be near its maximum.
    const uint64_t metric = uint64_t{route.routeMetric} + route.interfaceMetric;
    // Until `best` is set, bestMetric means nothing.
    if (!best || metric < bestMetric) {
      best = i;
      bestMetric = metric;
    }
  }
  return best;
}

}  // namespace vantun

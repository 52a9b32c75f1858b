/*
 * Picks a socket's owner in one pass over its holders, comparing rank first, then start time, then
 * process id. The process id only breaks ties between equal start times.
 */
#include "engine/process/owner_choice.h"

namespace vantun {

bool isWineServer(std::string_view name) { return name == "wineserver" || name == "wineserver64"; }

std::optional<size_t> chooseOwner(std::span<const SocketHolder> holders, const NameFilter& wanted) {
  // Ranks, best last: Wine server < other < other a rule could match; then older < newer.
  auto rank = [&](const SocketHolder& holder) {
    if (isWineServer(holder.name)) return 0;
    // With an empty filter, everything but the Wine server ranks 1, and age decides.
    return wanted && wanted(holder.name) ? 2 : 1;
  };
  std::optional<size_t> best;
  int bestRank = -1;
  for (size_t i = 0; i < holders.size(); ++i) {
    int r = rank(holders[i]);
    const SocketHolder* current = best ? &holders[*best] : nullptr;
    // `current` is null only while bestRank is -1; any rank beats that, so the first test succeeds
    // and the pointer is not used.
    bool better = r > bestRank ||
                  (r == bestRank &&
                   (holders[i].startTime > current->startTime ||
                    (holders[i].startTime == current->startTime && holders[i].pid > current->pid)));
    if (better) {
      best = i;
      bestRank = r;
    }
  }
  return best;
}

}  // namespace vantun

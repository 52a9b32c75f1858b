// Fair shares of the engine's connections between the machine's users. The engine carries a
// bounded number of connections (two descriptors each, one translation pair each). When they run
// short, the owner (user id) holding the most of them is refused new ones first, so that another
// user's programs and the game still find room. Owners are learned only then: the common path
// asks nothing. Pure policy: the counts come from the system's socket table (process/
// socket_diag.h). Not thread-safe.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

#include "engine/process/socket_diag.h"

namespace vantun::stack {

class ConnectionShares {
 public:
  using Clock = std::chrono::steady_clock;

  // From three quarters of the capacity on, new connections are weighed.
  static bool underPressure(size_t live, size_t capacity) { return live * 4 >= capacity * 3; }

  // Connections a process may carry with `descriptors`: two each, after what the engine keeps
  // for itself (its device, listeners, flows, DNS).
  static size_t connectionsFor(uint64_t descriptors);

  // Whether the counts are older than a second (or there are none).
  bool stale(Clock::time_point now) const;
  void setCounts(OwnerCounts counts, Clock::time_point now);

  // Whether a new connection of `owner` is refused: it holds the most connections, more than
  // any other owner.
  bool refuses(unsigned owner) const;

  // Counts a refusal of `owner`; at most once a second, the text to log about the refusals since
  // the last one.
  std::optional<std::string> refused(unsigned owner, Clock::time_point now);

 private:
  OwnerCounts counts_;
  std::optional<Clock::time_point> countedAt_;
  uint64_t refusedTotal_ = 0;
  uint64_t refusedUnreported_ = 0;
  Clock::time_point reportedAt_{};
};

}  // namespace vantun::stack

/*
 * Decides which owner is turned away when connections run short, from a snapshot of counts per
 * owner. The caller refreshes that snapshot through setCounts() when stale() says so, since
 * refuses() does not check its age. Refusals are tallied apart, so that logging stays sparse.
 */
#include "engine/stack/connection_shares.h"

#include <algorithm>

namespace vantun::stack {

namespace {

constexpr auto kCountsLifetime = std::chrono::seconds(1);
constexpr auto kReportInterval = std::chrono::seconds(1);
// Descriptors the engine keeps for itself: a fixed part, and a part that grows with the limit
// (flows and DNS grow with the traffic too).
constexpr uint64_t kReservedFixed = 64;
constexpr uint64_t kReservedShare = 16;  // one in this many

}  // namespace

size_t ConnectionShares::connectionsFor(uint64_t descriptors) {
  uint64_t reserved = kReservedFixed + descriptors / kReservedShare;
  // Guards the unsigned subtraction below. With 1024 descriptors, 64 + 64 are reserved and 896 / 2
  // = 448 connections remain.
  if (descriptors <= reserved) return 0;
  return static_cast<size_t>((descriptors - reserved) / 2);
}

bool ConnectionShares::stale(Clock::time_point now) const {
  return !countedAt_ || now - *countedAt_ >= kCountsLifetime;
}

void ConnectionShares::setCounts(OwnerCounts counts, Clock::time_point now) {
  counts_ = std::move(counts);
  countedAt_ = now;
}

bool ConnectionShares::refuses(unsigned owner) const {
  auto own = counts_.find(owner);
  if (own == counts_.end() || own->second == 0) return false;
  // Strictly more is required: two owners tied at the top are both admitted, while a sole owner
  // holding any is refused.
  return std::all_of(counts_.begin(), counts_.end(), [&](const auto& other) {
    return other.first == owner || other.second < own->second;
  });
}

std::optional<std::string> ConnectionShares::refused(unsigned owner, Clock::time_point now) {
  ++refusedTotal_;
  ++refusedUnreported_;
  // Silent refusals stay in refusedUnreported_, so the next text includes them.
  if (now - reportedAt_ < kReportInterval) return std::nullopt;
  auto held = counts_.find(owner);
  std::string text = "connections run short: refused " + std::to_string(refusedUnreported_) +
                     " new connections of user " + std::to_string(owner) + ", which holds " +
                     std::to_string(held == counts_.end() ? 0 : held->second) + " (" +
                     std::to_string(refusedTotal_) + " refused in all)";
  refusedUnreported_ = 0;
  reportedAt_ = now;
  return text;
}

}  // namespace vantun::stack

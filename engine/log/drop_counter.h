// Counts what a bounded queue had to drop and says so in the log at most once a second, so that a
// flood costs a line a second, not a line a datagram. One thread at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "engine/log/logger.h"

namespace vantun {

class DropCounter {
 public:
  using Clock = std::chrono::steady_clock;

  DropCounter(Logger& logger, std::string component, std::string what)
      : logger_(logger), component_(std::move(component)), what_(std::move(what)) {}

  void add(uint64_t count = 1, Clock::time_point now = Clock::now()) {
    total_ += count;
    unreported_ += count;
    if (now - lastReport_ < std::chrono::seconds(1)) return;
    logger_.warn(component_, unreported_, " ", what_, " dropped (", total_, " in all)");
    unreported_ = 0;
    lastReport_ = now;
  }
  uint64_t total() const { return total_; }

 private:
  Logger& logger_;
  std::string component_;
  std::string what_;
  uint64_t total_ = 0;
  uint64_t unreported_ = 0;
  Clock::time_point lastReport_{};
};

}  // namespace vantun

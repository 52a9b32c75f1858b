/*
 * Pairs a gesture with a script navigation in either order; at most one of gestureAt_ and waiting_
 * is set between calls.
 */
#include "shell/gesture_gate.h"

#include <utility>

namespace vantrelo::shell {

std::optional<std::string> GestureGate::gesture(Clock::time_point now) {
  if (waiting_ && now - waitingSince_ <= kWindow) {
    std::optional<std::string> address = std::move(waiting_);
    // Moving from an optional leaves it engaged; reset() is what empties it.
    waiting_.reset();
    gestureAt_.reset();
    return address;
  }
  waiting_.reset();
  gestureAt_ = now;
  return std::nullopt;
}

bool GestureGate::scriptNavigation(std::string address, Clock::time_point now) {
  if (gestureAt_ && now - *gestureAt_ <= kWindow) {
    gestureAt_.reset();
    return true;
  }
  gestureAt_.reset();
  waiting_ = std::move(address);
  waitingSince_ = now;
  return false;
}

}  // namespace vantrelo::shell

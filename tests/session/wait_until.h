// Waits for a condition that another task brings about, checking it every few milliseconds; gives
// up after a generous bound so that a fault shows as a failed expectation, not a hung test.
#pragma once

#include <chrono>
#include <thread>

namespace vantrelo::testing {

template <class Condition>
bool waitUntil(Condition condition, std::chrono::seconds bound = std::chrono::seconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace vantrelo::testing

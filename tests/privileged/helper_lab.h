// What the tunnel helper's namespace tests share: a Lab whose client namespace the helper runs in
// (through `ip netns exec`, which runs it in place, so our pipes are its standard input and
// output, as pkexec hands them over), and the checks of what its engine changed there.
#pragma once

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "lab.h"

namespace vantrelo::testing {

inline constexpr const char* kIp = "/usr/sbin/ip";
inline constexpr const char* kInterface = "Vantrelo";

// The helper inside `lab`'s client namespace, its standard error appended to `log` when given.
inline std::vector<std::string> helperInLab(netns::Lab& lab, const std::string& log = {}) {
  if (log.empty()) return {kIp, "netns", "exec", lab.client(), VANTRELO_HELPER_PATH};
  return {"/bin/sh", "-c",         "exec \"$0\" netns exec \"$1\" \"$2\" 2>>\"$3\"",
          kIp,       lab.client(), VANTRELO_HELPER_PATH,
          log};
}

inline bool interfacePresent(netns::Lab& lab) {
  return lab.exec(lab.client(), {"ip", "link", "show", kInterface}).status == 0;
}

// Polls `condition` every few milliseconds until it holds or `bound` has passed.
template <class Condition>
bool holdsWithin(std::chrono::milliseconds bound, Condition condition) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  for (;;) {
    if (condition()) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace vantrelo::testing

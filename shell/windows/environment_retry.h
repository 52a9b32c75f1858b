// When the web view's environment fails to start, whether to try again. An elevated program's
// web view starts its browser de-elevated through the desktop's shell (Explorer), which fails
// with "Element not found" (0x80070490) right after logon, while Explorer restarts, or under
// another shell: a bounded number of attempts with a growing pause rides over the first two.
#pragma once

#include <windows.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>

namespace vantrelo::shell::win {

constexpr HRESULT kShellNotReady = static_cast<HRESULT>(0x80070490);
constexpr int kEnvironmentAttempts = 6;

// The pause before the next attempt after `attemptsMade` attempts ended in `result`, or nothing
// when the failure is final: 1, 2, 4, 8 and 8 seconds, about 23 seconds in all.
inline std::optional<std::chrono::milliseconds> environmentRetryDelay(HRESULT result,
                                                                      int attemptsMade) {
  if (result != kShellNotReady || attemptsMade < 1 || attemptsMade >= kEnvironmentAttempts)
    return std::nullopt;
  const int doublings = attemptsMade - 1 < 3 ? attemptsMade - 1 : 3;
  return std::chrono::milliseconds(1000 << doublings);
}

// What the player is told when the environment could not start, after every attempt.
inline std::string environmentFailureText(HRESULT result, int attemptsMade) {
  char code[16];
  std::snprintf(code, sizeof code, "0x%08lx", static_cast<unsigned long>(result));
  std::string text = "the web view could not start (" + std::string(code) + ")";
  if (result == kShellNotReady)
    text += " after " + std::to_string(attemptsMade) +
            " attempts: it starts its browser through the desktop's shell (Explorer), which did "
            "not answer. Wait until the desktop has finished starting, or restart Explorer, and "
            "start Vantrelo again";
  return text;
}

}  // namespace vantrelo::shell::win

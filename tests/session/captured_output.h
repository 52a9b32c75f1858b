// Runs a piece of code with standard output and standard error captured (at the descriptor
// level, so everything written through stdio lands here), and hands back the lines.
#pragma once

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace vantrelo::testing {

struct CapturedOutput {
  std::vector<std::string> out;  // standard output, one entry per line
  std::string err;               // standard error as written
};

inline std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream stream(text);
  for (std::string line; std::getline(stream, line);) lines.push_back(line);
  return lines;
}

template <class F>
CapturedOutput captureOutput(F&& run) {
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  run();
  CapturedOutput captured;
  captured.out = splitLines(::testing::internal::GetCapturedStdout());
  captured.err = ::testing::internal::GetCapturedStderr();
  return captured;
}

}  // namespace vantrelo::testing

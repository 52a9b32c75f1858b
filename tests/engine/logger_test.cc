// The engine's log: level filter, line form, time stamp.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "engine/log/logger.h"

namespace vantun {
namespace {

// The first two tests give the logger a sink that copies each line it is handed into a vector and
// check the collected text; the last takes level names through the parser and back.
TEST(Logger, WritesOnlyAtOrAboveItsLevel) {
  std::vector<std::string> lines;
  Logger logger(LogLevel::warn, false, [&](std::string_view line) { lines.emplace_back(line); });
  logger.info("stack", "hidden");
  logger.warn("route", "no default interface");
  // The pieces are joined without a separator: the space before 42 comes from the literal.
  logger.error("engine", "start: ", 42);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "WARN route: no default interface\n");
  EXPECT_EQ(lines[1], "ERROR engine: start: 42\n");
}

TEST(Logger, StampsEachLineWithTheLocalTime) {
  std::vector<std::string> lines;
  Logger logger(LogLevel::trace, true, [&](std::string_view line) { lines.emplace_back(line); });
  logger.debug("router", "tcp 1.2.3.4:5 -> 6.7.8.9:10 => direct");
  ASSERT_EQ(lines.size(), 1u);
  // The whole line must match, and `.` takes no newline, so the only one is at the end.
  EXPECT_TRUE(std::regex_match(
      lines[0], std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} DEBUG router: tcp .*\n)")))
      << lines[0];
}

TEST(Logger, KnowsTheDocumentsLevels) {
  const char* names[] = {"trace", "debug", "info", "warn", "error", "fatal", "panic"};
  for (const char* name : names) {
    auto level = parseLogLevel(name);
    ASSERT_TRUE(level) << name;
    EXPECT_EQ(logLevelName(*level), name);
  }
  // Names match exactly: no longer alias, no upper case, although written lines say WARN.
  EXPECT_FALSE(parseLogLevel("warning"));
  EXPECT_FALSE(parseLogLevel("WARN"));
}

}  // namespace
}  // namespace vantun

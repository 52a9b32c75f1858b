/*
 * Checks a formatter that reports misuse inside its output, in the manner of Go's fmt package, and
 * a function that cuts a text at the first such report. Together they let a text without verbs be
 * formatted with a surplus argument and come back unchanged.
 */
#include "configs/printf_format.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vantrelo::configs {
namespace {

struct Case {
  std::string format;
  std::vector<std::string_view> args;
  std::string expected;
};

// All arguments are strings, so %d is a mismatch even for "7". Precision counts characters, not
// bytes: %.1s keeps both bytes of the two-byte character.
TEST(PrintfFormat, FollowsTheReportingConventions) {
  const std::vector<Case> cases = {
      {"plain text", {}, "plain text"},
      {"plain text", {"abc"}, "plain text%!(EXTRA string=abc)"},
      {"plain text", {""}, "plain text%!(EXTRA string=)"},
      {"two extras", {"a", "b"}, "two extras%!(EXTRA string=a, string=b)"},
      {"id=%s;", {"abc"}, "id=abc;"},
      {"id=%v", {"abc"}, "id=abc"},
      {"%q", {"a\"b"}, "\"a\\\"b\""},
      {"100%%", {}, "100%"},
      {"%s and %s", {"x"}, "x and %!s(MISSING)"},
      {"%d", {"7"}, "%!d(string=7)"},
      {"tail %", {}, "tail %!(NOVERB)"},
      {"[%5s]", {"ab"}, "[   ab]"},
      {"[%-5s]", {"ab"}, "[ab   ]"},
      {"[%05s]", {"ab"}, "[000ab]"},
      {"[%.2s]", {"abcdef"}, "[ab]"},
      {"[%.1s]", {"\xc2\xb5s"}, "[\xc2\xb5]"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(printfFormat(c.format, c.args), c.expected) << "format: " << c.format;
  }
}

TEST(PrintfFormat, CutKeepsWhatPrecedesTheFirstReport) {
  EXPECT_EQ(cutBeforeReport("doc%!(EXTRA string=x)"), "doc");
  EXPECT_EQ(cutBeforeReport("doc"), "doc");
  // Everything from the first report on goes, including the ordinary " b" between the two reports.
  EXPECT_EQ(cutBeforeReport("a%!s(MISSING) b%!(NOVERB)"), "a");
  EXPECT_EQ(cutBeforeReport(""), "");
}

}  // namespace
}  // namespace vantrelo::configs

/*
 * Runs a table of nanosecond counts through shortDuration and compares the text exactly, covering
 * zero, the unit changes, fractions, negative values and both ends of the 64-bit range.
 */
#include "app/session/duration_text.h"

#include <gtest/gtest.h>

#include <limits>

namespace vantrelo::session {
namespace {

using std::chrono::nanoseconds;

TEST(ShortDuration, PicksTheUnitAndKeepsSignificantDigits) {
  // Zeros at the end of a fraction go, inner ones stay: 123'040'000'000 ns is 2 minutes and 3.04
  // seconds, "2m3.04s". The last row has no positive counterpart in 64 bits.
  const struct {
    std::int64_t ns;
    const char* text;
  } cases[] = {
      {0, "0s"},
      {1, "1ns"},
      {999, "999ns"},
      {1000, "1\xC2\xB5s"},
      {950'000, "950\xC2\xB5s"},
      {1'500, "1.5\xC2\xB5s"},
      {1'000'000, "1ms"},
      {183'200'000, "183.2ms"},
      {183'234'567, "183.234567ms"},
      {999'999'999, "999.999999ms"},
      {1'000'000'000, "1s"},
      {1'500'000'000, "1.5s"},
      {15'000'000'001, "15.000000001s"},
      {60'000'000'000, "1m0s"},
      {123'040'000'000, "2m3.04s"},
      {3'600'000'000'000, "1h0m0s"},
      {3'723'000'000'000, "1h2m3s"},
      {-1'500'000, "-1.5ms"},
      {std::numeric_limits<std::int64_t>::max(), "2562047h47m16.854775807s"},
      {std::numeric_limits<std::int64_t>::min(), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(shortDuration(nanoseconds(c.ns)), c.text) << c.ns << "ns";
  }
}

}  // namespace
}  // namespace vantrelo::session

/*
 * Formats by integer arithmetic alone, so no digit is lost to floating-point rounding.
 * shortDuration splits off the sign, picks the unit by magnitude and passes the remainder below
 * that unit to fraction, which turns it into decimals.
 */
#include "app/session/duration_text.h"

#include <cstdint>

namespace vantrelo::session {
namespace {

// ".25" for value 25 of 100 parts, "" for 0; `digits` is the number of decimal places of `value`.
std::string fraction(std::uint64_t value, int digits) {
  if (value == 0) return "";
  std::string text(static_cast<std::size_t>(digits), '0');
  for (int i = digits - 1; i >= 0; --i) {
    text[static_cast<std::size_t>(i)] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
  // With 9 digits, 40000000 fills the text as "040000000" and is cut to "04", giving ".04". Zero
  // has returned above, so a nonzero digit remains.
  text.erase(text.find_last_not_of('0') + 1);
  return "." + text;
}

}  // namespace

std::string shortDuration(std::chrono::nanoseconds duration) {
  const std::int64_t count = duration.count();
  // Magnitude without overflow for the most negative value.
  const std::uint64_t ns =
      count < 0 ? ~static_cast<std::uint64_t>(count) + 1 : static_cast<std::uint64_t>(count);
  const std::string sign = count < 0 ? "-" : "";
  if (ns == 0) return "0s";

  constexpr std::uint64_t kMicro = 1000, kMilli = 1000 * kMicro, kSecond = 1000 * kMilli;
  if (ns < kMicro) return sign + std::to_string(ns) + "ns";
  if (ns < kMilli)
    return sign + std::to_string(ns / kMicro) + fraction(ns % kMicro, 3) + "\xC2\xB5s";
  if (ns < kSecond) return sign + std::to_string(ns / kMilli) + fraction(ns % kMilli, 6) + "ms";

  const std::uint64_t seconds = ns / kSecond;
  const std::uint64_t minutes = seconds / 60;
  const std::uint64_t hours = minutes / 60;
  std::string text = sign;
  if (hours > 0) text += std::to_string(hours) + "h";
  // Tests total minutes, not the part within the hour, so 3600 s prints as "1h0m0s".
  if (minutes > 0) text += std::to_string(minutes % 60) + "m";
  return text + std::to_string(seconds % 60) + fraction(ns % kSecond, 9) + "s";
}

}  // namespace vantrelo::session

// A duration in its usual short form: "183.2ms", "1.5s", "950µs", "2m3.04s", "0s". The unit is
// the largest of ns, µs and ms that keeps the value under a second; from a second on it is
// hours, minutes and seconds. Fractions keep every significant digit and drop trailing zeros.
#pragma once

#include <chrono>
#include <string>

namespace vantrelo::session {

std::string shortDuration(std::chrono::nanoseconds duration);

}  // namespace vantrelo::session

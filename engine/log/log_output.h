// What the log needs from the system: whole lines on standard error and the local calendar time.
#pragma once

#include <ctime>
#include <string_view>

namespace vantun {

// Writes `line` with as few writes as the system allows, so that lines of threads do not mix.
void writeToStandardError(std::string_view line);

// `seconds` in the machine's time zone.
std::tm localCalendarTime(std::time_t seconds);

}  // namespace vantun

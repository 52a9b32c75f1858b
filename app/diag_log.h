// The standard diagnostic log: one line on standard error, prefixed with the local date and
// time as "YYYY/MM/DD hh:mm:ss ".
#pragma once

#include <string_view>

namespace vantrelo {

void diagLog(std::string_view message);

// Writes the message through diagLog and ends the process with status 1.
[[noreturn]] void diagFatal(std::string_view message);

}  // namespace vantrelo

// Trace lines of the connection procedure and the probe: parts joined by single spaces, one line
// on standard output, written in one piece so that concurrent lines stay whole.
#pragma once

#include <initializer_list>
#include <string_view>

namespace vantrelo::session {

void traceLine(std::initializer_list<std::string_view> parts);

// A line written as it is (no separators added) to standard error.
void traceErrorLine(std::string_view text);

}  // namespace vantrelo::session

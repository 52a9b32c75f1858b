// LogErr: one diagnostic line "<source path> <line> <value>" on standard output, for the
// failures of the connection procedure.
#pragma once

#include <source_location>

#include "base/result.h"

namespace vantrelo {

// Writes the caller's source path and line, then the error's text, or "<nil>" for no error.
void LogErr(const Status& error, std::source_location where = std::source_location::current());

}  // namespace vantrelo

// First pass of the document reader: removes comments.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace vantun::config {

// Replaces every comment with spaces: '#' and '//' to the end of the line, '/*' to the next
// '*/'. Text inside double or single quotes (with backslash escapes) is left alone, so a quoted
// "tcp://…" stays whole. Line breaks are kept, so positions in the result are positions in the
// input. Fails only on a '/*' that is never closed.
vantrelo::Result<std::string> stripComments(std::string_view text);

}  // namespace vantun::config

// The shell's own origin and how its addresses map onto the page files compiled into the program.
// Pure functions; the backends serve the files.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace vantrelo::shell {

inline constexpr std::string_view kPageScheme = "vantrelo";
inline constexpr std::string_view kPageOrigin = "vantrelo://app";
inline constexpr std::string_view kStartAddress = "vantrelo://app/";

// True when `address` is on the shell's own origin (and so may be shown in the web view).
bool isPageAddress(std::string_view address);

// The page file that an address of the shell's origin names, relative to the page root:
// "vantrelo://app/" gives "index.html", "vantrelo://app/assets/a.js?x#y" gives "assets/a.js".
// Addresses of other origins, and paths with empty, "." or ".." segments or escapes, are errors.
Result<std::string> pageFileFor(std::string_view address);

// Content type for a page file, from its extension; "application/octet-stream" when unknown.
std::string_view contentTypeFor(std::string_view path);

}  // namespace vantrelo::shell

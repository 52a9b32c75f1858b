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

// Sent with every page response. The page runs only its own script files (no inline script, no
// eval, no javascript: address), fetches nothing, holds no frames or plugins; server rows show
// images from wherever the service says, so images alone may come from outside.
inline constexpr std::string_view kPageContentSecurityPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data: https: http:; "
    "font-src 'self' data:; connect-src 'none'; frame-src 'none'; child-src 'none'; "
    "worker-src 'none'; object-src 'none'; base-uri 'none'; form-action 'none'";

// True when `address` is on the shell's own origin (and so may be shown in the web view).
bool isPageAddress(std::string_view address);

// The page file that an address of the shell's origin names, relative to the page root:
// "vantrelo://app/" gives "index.html", "vantrelo://app/assets/a.js?x#y" gives "assets/a.js".
// Addresses of other origins, and paths with empty, "." or ".." segments or escapes, are errors.
Result<std::string> pageFileFor(std::string_view address);

// Content type for a page file, from its extension; "application/octet-stream" when unknown.
std::string_view contentTypeFor(std::string_view path);

}  // namespace vantrelo::shell

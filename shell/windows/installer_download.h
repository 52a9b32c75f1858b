// Fetching the web view runtime's installer into a file: through the system's proxy settings
// (a machine that reaches the internet only through a proxy needs it; the program's own
// requests go direct on purpose, this one is not the tunnel's), bounded in size and time.
#pragma once

#include <windows.h>

#include <chrono>
#include <cstddef>
#include <string>

#include "base/result.h"

namespace vantrelo::shell::win {

struct DownloadLimits {
  size_t maxBytes = 0;
  std::chrono::milliseconds timeout{0};
};

// Writes the body of `url`'s final response (after redirects, never from https down to http)
// into `file` from its start. An error when the answer is not 200, the body is larger than
// `maxBytes`, or the exchange runs past `timeout`.
Status downloadInto(const std::string& url, HANDLE file, const DownloadLimits& limits);

}  // namespace vantrelo::shell::win

// Where the console's engine gets its rights from.
#pragma once

#include <string>

#include "base/result.h"

namespace bridge_console {

// Linux: starts the tunnel helper at `path` directly, without pkexec (the console runs as root),
// so that SConnect's engine runs in it as the program's does. Windows: the engine runs in this
// process, so there is no helper to start: an error.
vantrelo::Status useTunnelHelper(const std::string& path);

}  // namespace bridge_console

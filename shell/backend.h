// The platform backend behind run(): one implementation per platform (shell/linux/ for now).
#pragma once

#include <memory>

#include "base/result.h"
#include "shell/bridge_target.h"
#include "shell/shell.h"

namespace vantrelo::shell {

// Blocks for the whole run; see run() in shell.h.
Status runBackend(const ShellSettings& settings, std::shared_ptr<BridgeTarget> target);

}  // namespace vantrelo::shell

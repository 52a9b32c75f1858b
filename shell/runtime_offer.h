// The web view runtime at start: when it is missing or too old, offer to install it; on yes,
// install it and look again. The steps that touch the system are given by the backend
// (shell/windows/runtime_install.h); the order and the texts are decided here.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace vantrelo::shell {

struct RuntimeOfferSteps {
  // The installed runtime's version ("120.0.2210.91"), empty when there is none.
  std::function<std::string()> installedVersion;
  // Asks the player; true for yes.
  std::function<bool(const std::string& question)> ask;
  // Fetches the runtime's installer, runs it and waits for it to end.
  std::function<Status()> install;
};

// ok() when a runtime at least as new as `minimum` is installed, already or after the player
// accepted the offer; otherwise the error that ends the start (declined, installation failed,
// still missing after it).
Status ensureRuntime(const RuntimeOfferSteps& steps, std::string_view minimum);

// The question put to the player for the installed version `installed` (empty: none).
std::string runtimeQuestion(std::string_view installed, std::string_view minimum);

}  // namespace vantrelo::shell

// The four HTTPS addresses of the game platform that a new tunnel must reach, in probe order.
#pragma once

#include <string>
#include <vector>

#include "vantrelo/build_settings.h"

namespace vantrelo::session {

inline std::vector<std::string> defaultProbeTargets() {
  return {settings::kProbeTargets.begin(), settings::kProbeTargets.end()};
}

}  // namespace vantrelo::session

/*
 * Lets an elevated process go on with its adopted arguments; any other asks for an elevated copy
 * and ends.
 */
#include <iostream>

#include "main/program_settings.h"
#include "main/tunnel_rights.h"
#include "platform/elevation.h"

namespace vantrelo {

std::optional<int> acquireTunnelRights(std::vector<std::string>& arguments) {
  if (!platform::isElevated()) {
    if (const auto status = platform::relaunchElevated(parameterText(arguments))) {
      std::cout << status->text << std::endl;
    }
    // Status 0 whether the copy started or the prompt was declined.
    return 0;
  }
  arguments = platform::adoptRelaunch(std::move(arguments));
  return std::nullopt;
}

}  // namespace vantrelo

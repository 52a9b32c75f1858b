/*
 * Refuses the option for every path; main prints the text and exits with 1.
 */
#include "tools/bridge-console/tunnel_rights.h"

namespace bridge_console {

vantrelo::Status useTunnelHelper(const std::string&) {
  return vantrelo::fail("--tunnel-helper: the engine runs in this process on Windows");
}

}  // namespace bridge_console

/*
 * Hands the path alone to the session's helper start and returns its status.
 */
#include "tools/bridge-console/tunnel_rights.h"

#include "app/session/tunnel_helper.h"

namespace bridge_console {

vantrelo::Status useTunnelHelper(const std::string& path) {
  return vantrelo::session::startTunnelHelper({path});
}

}  // namespace bridge_console

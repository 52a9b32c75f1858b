#include <unistd.h>

#include <iostream>

#include "app/session/tunnel_helper.h"
#include "main/tunnel_rights.h"

namespace vantrelo {
namespace {

constexpr const char* kPkexec = "/usr/bin/pkexec";

}  // namespace

std::optional<int> acquireTunnelRights(std::vector<std::string>& /*arguments*/) {
  // A toolkit in a root process reads its themes, modules and settings from a display and a
  // session that someone else may own: the window only ever runs as the user.
  if (::geteuid() == 0 || ::getuid() == 0) {
    std::cout << "Vantrelo opens its window as the user who signed in: start it without sudo or "
                 "pkexec; it asks for the administrator's password itself."
              << std::endl;
    return 0;
  }
  if (const auto status = session::startTunnelHelper({kPkexec, session::tunnelHelperPath()})) {
    std::cout << status->text << std::endl;
    return 0;
  }
  return std::nullopt;
}

}  // namespace vantrelo

// The game server side: TCP and UDP echo on each given address, telling every client the
// address it saw the client come from.
#pragma once

#include <vector>

#include "tools/game-standin/endpoint.h"

namespace gamestandin {

// Serves until killed; returns an exit status only when a socket cannot be set up.
int serve(const std::vector<Endpoint>& at);

}  // namespace gamestandin

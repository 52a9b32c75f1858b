// The game server side: TCP and UDP echo on each given address, telling every client the
// address it saw the client come from.
#pragma once

#include <vector>

#include "tools/game-standin/endpoint.h"

namespace gamestandin {

// Serves until killed; returns an exit status only when a socket cannot be set up.
int serve(const std::vector<Endpoint>& at);

// Joins each multicast group on the interface that holds interfaceAddress and prints one line
// per datagram heard ("heard GROUP:PORT from A.B.C.D:P"); never answers. Runs until killed.
int listenGroups(uint32_t interfaceAddress, const std::vector<Endpoint>& groups);

}  // namespace gamestandin

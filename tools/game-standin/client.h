// The game client side: one TCP exchange with each TCP server, then round trips from one UDP
// socket to every UDP server, each answer checked to come from the address it was sent to.
#pragma once

#include <vector>

#include "tools/game-standin/endpoint.h"

namespace gamestandin {

struct PlayOptions {
  std::vector<Endpoint> tcp;
  std::vector<Endpoint> udp;
  int rounds = 1;  // UDP round trips per server; the median time is printed
  std::chrono::milliseconds timeout{3000};
};

// Prints one line per server; 0 when every server answered as expected.
int play(const PlayOptions& options);

}  // namespace gamestandin

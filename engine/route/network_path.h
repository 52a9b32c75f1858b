// The path the engine's own sockets take out of the machine: the default interface and its IPv4
// addresses (one of which each socket took as its source). When it changes, sockets made on the
// old path are stranded: their interface or their source address is gone.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include "engine/route/default_interface.h"

namespace vantun {

struct NetworkPath {
  NetworkInterface link;
  std::vector<uint32_t> addresses;  // of `link`, host order
};

// Whether sockets made on `before` cannot go on over `after`: another interface, or an address
// of the same one gone (replaced, or removed). An address added strands nothing.
inline bool pathLeft(const NetworkPath& before, const NetworkPath& after) {
  if (!(before.link == after.link)) return true;
  return std::any_of(before.addresses.begin(), before.addresses.end(), [&](uint32_t address) {
    return std::find(after.addresses.begin(), after.addresses.end(), address) ==
           after.addresses.end();
  });
}

}  // namespace vantun

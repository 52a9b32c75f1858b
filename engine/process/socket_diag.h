// The kernel's record of a socket named by its addresses: its owner uid and inode (Linux), or
// the process that owns it (Windows, where the system's tables name the owner directly).
#pragma once

#include <cstdint>
#include <unordered_map>

#include "base/result.h"
#include "engine/packet/address.h"
#include "engine/process/process_info.h"

namespace vantun {

struct SocketIdentity {
  unsigned uid = 0;
  uint64_t inode = 0;
  uint32_t pid = 0;  // 0: not named by the system with the socket
};

// `local` is the application's end of the connection, `remote` the address it talks to.
vantrelo::Result<SocketIdentity> querySocket(Network network, const packet::Endpoint& local,
                                             const packet::Endpoint& remote);

// How many TCP connections each owner (uid) holds from the address `local` to anywhere but
// `except`, counting every state but TIME-WAIT (whose sockets have no owner) and listening.
using OwnerCounts = std::unordered_map<unsigned, size_t>;
vantrelo::Result<OwnerCounts> countTcpOwners(packet::Ipv4Address local, packet::Ipv4Address except);

}  // namespace vantun

// Finds which process on this machine owns the socket of a connection that came through the
// device, in one call (a pass over the processes). The engine's loop uses OwnerLookup instead,
// which does this off the loop, in batches, and remembers what it found.
#pragma once

#include "base/result.h"
#include "engine/packet/address.h"
#include "engine/process/owner_choice.h"
#include "engine/process/process_info.h"

namespace vantun {

// `local` is the application's end of the connection, `remote` the address it talks to.
vantrelo::Result<ProcessInfo> findProcess(Network network, const packet::Endpoint& local,
                                          const packet::Endpoint& remote,
                                          const NameFilter& wanted = {});

}  // namespace vantun

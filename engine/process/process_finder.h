// Finds which process on this machine owns the socket of a connection that came through the
// device. Costly (a scan of the process list): call it once per connection, and only when a rule
// needs the answer.
#pragma once

#include "base/result.h"
#include "engine/packet/address.h"
#include "engine/process/process_info.h"

namespace vantun {

// `local` is the application's end of the connection, `remote` the address it talks to.
vantrelo::Result<ProcessInfo> findProcess(Network network, const packet::Endpoint& local,
                                          const packet::Endpoint& remote);

}  // namespace vantun

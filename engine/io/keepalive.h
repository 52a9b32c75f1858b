// TCP keepalive on the engine's own sockets, so that a connection whose peer vanished (machine
// gone, interface gone) ends within minutes instead of holding its relay for ever: probes after
// a minute of silence, every 15 s, given up after 4 unanswered.
#pragma once

#include "base/result.h"
#include "engine/io/socket_handle.h"

namespace vantun {

vantrelo::Status enableKeepalive(SocketHandle socket);

}  // namespace vantun

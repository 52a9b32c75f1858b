// TCP keepalive on the engine's own sockets, so that a connection whose peer vanished (machine
// gone, interface gone) ends within minutes instead of holding its relay for ever: probes after
// a minute of silence, every 15 s, given up after 4 unanswered.
#pragma once

#include <chrono>

#include "base/result.h"
#include "engine/io/socket_handle.h"

namespace vantun {

vantrelo::Status enableKeepalive(SocketHandle socket);

// Ends the connection (the next read fails with a time-out) once sent bytes have waited longer
// than `bound` for their acknowledgment, and once keepalive probes have gone unanswered that
// long: for connections that must notice a dead path within seconds. Whole seconds on Windows.
vantrelo::Status limitUnacknowledged(SocketHandle socket, std::chrono::milliseconds bound);

}  // namespace vantun

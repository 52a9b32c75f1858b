// Hands a connected TCP socket from one event loop to another, so that a connection can be
// served by a thread other than the one that opened it.
#pragma once

#include <asio/io_context.hpp>
#include <memory>

#include "engine/io/tcp_stream.h"

namespace vantun {

// Whether this platform can move sockets between loops (a Windows socket stays with the
// completion port it was first used with).
bool tcpStreamsCanMove();

// The same connection as `stream`, now served by `to`; `stream` is left closed. Null where the
// platform cannot, or the move failed: `stream` is then as it was. Nothing may wait on `stream`.
std::unique_ptr<TcpStream> moveTcpStream(TcpStream& stream, asio::io_context& to);

}  // namespace vantun

#include "engine/io/socket_move.h"

namespace vantun {

// A socket is bound to one completion port for good.
bool tcpStreamsCanMove() { return false; }

std::unique_ptr<TcpStream> moveTcpStream(TcpStream&, asio::io_context&) { return nullptr; }

}  // namespace vantun

#include <unistd.h>

#include "engine/io/socket_move.h"

namespace vantun {

bool tcpStreamsCanMove() { return true; }

std::unique_ptr<TcpStream> moveTcpStream(TcpStream& stream, asio::io_context& to) {
  auto& from = stream.socket();
  std::error_code error;
  auto protocol = from.local_endpoint(error).protocol();
  if (error) return nullptr;
  int fd = from.release(error);
  if (error) return nullptr;
  asio::ip::tcp::socket moved(to);
  moved.assign(protocol, fd, error);
  if (error) {
    // Back where it was, so that the caller still owns the connection.
    std::error_code ignored;
    from.assign(protocol, fd, ignored);
    if (ignored) ::close(fd);
    return nullptr;
  }
  return std::make_unique<TcpStream>(std::move(moved));
}

}  // namespace vantun

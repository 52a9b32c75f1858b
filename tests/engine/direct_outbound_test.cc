// The direct outbound's TCP sockets on loopback: they carry keepalive, so a connection whose
// peer vanished ends instead of holding its relay.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include "engine/flow/metadata.h"
#include "engine/io/tcp_stream.h"
#include "engine/outbound/direct.h"

namespace vantun {
namespace {

int option(int fd, int level, int name) {
  int value = -1;
  socklen_t size = sizeof value;
  ::getsockopt(fd, level, name, &value, &size);
  return value;
}

TEST(DirectOutbound, ConnectsWithKeepalive) {
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address_v4("127.0.0.1"), 0});
  SocketPolicy policy;
  DirectOutbound direct("direct", io, policy);
  Metadata metadata;
  metadata.destination = {*packet::Ipv4Address::parse("127.0.0.1"),
                          acceptor.local_endpoint().port()};
  std::unique_ptr<Stream> stream;
  std::string failure;
  asio::co_spawn(
      io,
      [&]() -> Task<void> {
        auto connected = co_await direct.connect(metadata);
        if (connected)
          stream = std::move(connected.value());
        else
          failure = connected.error().text;
      },
      asio::detached);
  io.run();
  ASSERT_TRUE(stream) << failure;
  int fd = static_cast<TcpStream&>(*stream).socket().native_handle();
  EXPECT_EQ(option(fd, SOL_SOCKET, SO_KEEPALIVE), 1);
  EXPECT_EQ(option(fd, IPPROTO_TCP, TCP_KEEPIDLE), 60);
  EXPECT_EQ(option(fd, IPPROTO_TCP, TCP_KEEPINTVL), 15);
  EXPECT_EQ(option(fd, IPPROTO_TCP, TCP_KEEPCNT), 4);
}

}  // namespace
}  // namespace vantun

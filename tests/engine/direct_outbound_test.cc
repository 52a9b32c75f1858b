// The direct outbound's sockets on loopback: TCP ones carry keepalive, so a connection whose
// peer vanished ends instead of holding its relay; a UDP flow that is flooded leaves the loop to
// the others in turn.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#include <vector>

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

TEST(DirectOutbound, AFloodedFlowLeavesTheLoopToAnotherFlowInTurn) {
  asio::io_context io;
  asio::ip::udp::socket remote(io, {asio::ip::make_address_v4("127.0.0.1"), 0});
  SocketPolicy policy;
  DirectOutbound direct("direct", io, policy);
  Metadata metadata;
  metadata.network = Network::udp;
  metadata.destination = {*packet::Ipv4Address::parse("127.0.0.1"), remote.local_endpoint().port()};
  // Which flow each datagram reached, in the order the loop handed them on.
  std::vector<char> order;
  std::unique_ptr<PacketConn> download, game;
  asio::co_spawn(
      io,
      [&]() -> Task<void> {
        auto a = co_await direct.listenPacket(metadata);
        auto b = co_await direct.listenPacket(metadata);
        if (!a || !b) co_return;
        download = std::move(a.value());
        game = std::move(b.value());
        download->start(
            [&](const packet::Endpoint&, std::span<const uint8_t>) { order.push_back('d'); });
        game->start(
            [&](const packet::Endpoint&, std::span<const uint8_t>) { order.push_back('g'); });
        uint8_t hello = 1;
        download->send(metadata.destination, {&hello, 1});
        game->send(metadata.destination, {&hello, 1});
      },
      asio::detached);
  io.run_for(std::chrono::milliseconds(200));
  ASSERT_TRUE(download && game);
  // The remote learns each flow's port from its first datagram.
  asio::ip::udp::endpoint downloadPort, gamePort;
  uint8_t byte;
  remote.receive_from(asio::buffer(&byte, 1), downloadPort);
  remote.receive_from(asio::buffer(&byte, 1), gamePort);
  // A burst for the download is queued before the game's datagram; both wait for the loop.
  constexpr int kBurst = 150;
  for (int i = 0; i < kBurst; ++i) remote.send_to(asio::buffer(&byte, 1), downloadPort);
  remote.send_to(asio::buffer(&byte, 1), gamePort);
  io.restart();
  io.run_for(std::chrono::milliseconds(300));
  auto game_at = std::find(order.begin(), order.end(), 'g');
  ASSERT_NE(game_at, order.end());
  auto before = std::count(order.begin(), game_at, 'd');
  EXPECT_GT(std::count(order.begin(), order.end(), 'd'), 64) << "the burst was queued";
  EXPECT_LE(before, 64) << "the game's datagram waited behind the whole burst";
  download->close();
  game->close();
}

}  // namespace
}  // namespace vantun

// A datagram channel through a proxy tells its owner once when its connection ends by itself
// (the server closed it or reset it), and never after the owner closed it. The server is a
// loopback listener that answers a VLESS request and then does what the case says.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "engine/flow/metadata.h"
#include "engine/log/logger.h"
#include "engine/options.h"
#include "engine/outbound/literal_host_resolver.h"
#include "engine/outbound/outbound_factory.h"
#include "engine/outbound/socket_policy.h"

namespace vantun {
namespace {

using namespace std::chrono_literals;

enum class ServerEnd { closes, resets, stays };

// Accepts one connection, waits for the request with its first datagram, answers the VLESS
// response header, then ends the connection as `end` says (or holds it until destroyed).
class OneShotServer {
 public:
  explicit OneShotServer(ServerEnd end) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    ::listen(listener_, 4);
    thread_ = std::thread([this, end] {
      pollfd ready{listener_, POLLIN, 0};
      if (::poll(&ready, 1, 5000) <= 0) return;
      int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      uint8_t request[512];
      pollfd readable{fd, POLLIN, 0};
      if (::poll(&readable, 1, 5000) > 0 && ::read(fd, request, sizeof request) > 0) {
        const uint8_t response[2] = {0, 0};
        (void)!::write(fd, response, sizeof response);
        if (end == ServerEnd::resets) {
          linger now{1, 0};
          ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &now, sizeof now);
        }
        if (end == ServerEnd::stays) {
          // Until the client closes.
          while (::poll(&readable, 1, 5000) > 0 && ::read(fd, request, sizeof request) > 0) {
          }
        }
      }
      ::close(fd);
    });
  }
  ~OneShotServer() {
    thread_.join();
    ::close(listener_);
  }
  uint16_t port() const { return port_; }

 private:
  int listener_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
};

struct Case {
  const char* name;
  ServerEnd end;
  bool xudp;
  bool closedByUs;
};

class ProxyChannelEnd : public ::testing::TestWithParam<Case> {};

TEST_P(ProxyChannelEnd, TellsItsOwnerOnceWhenTheServerEndsIt) {
  const Case& c = GetParam();
  OneShotServer server(c.end);
  asio::io_context io;
  SocketPolicy policy;
  LiteralHostResolver resolver;
  std::string log;
  Logger logger(LogLevel::debug, false, [&](std::string_view line) { log += line; });
  OutboundOptions options;
  options.type = "vless";
  options.tag = "proxy";
  options.server = "127.0.0.1";
  options.server_port = server.port();
  options.uuid = "6b1f3c2a-5d4e-4f70-9a8b-0c1d2e3f4a5b";
  if (c.xudp) options.packet_encoding = "xudp";
  auto outbound = makeOutbound(options, {io, policy, resolver, logger});
  Metadata metadata;
  metadata.network = Network::udp;
  metadata.source = {*packet::Ipv4Address::parse("172.18.0.1"), 40000};
  metadata.destination = {*packet::Ipv4Address::parse("198.18.0.9"), 9};

  std::unique_ptr<PacketConn> conn;
  bool closed = false;
  int ends = 0;
  std::string why;
  asio::co_spawn(
      io,
      [&]() -> Task<void> {
        auto opened = co_await outbound->listenPacket(metadata);
        if (!opened) co_return;
        conn = std::move(*opened);
        conn->onEnd([&](std::string_view text) {
          ++ends;
          why = text;
        });
        conn->start([](const packet::Endpoint&, std::span<const uint8_t>) {});
        const uint8_t datagram[3] = {1, 2, 3};
        conn->send(metadata.destination, datagram);
        if (c.closedByUs) {
          asio::steady_timer settle(io, 200ms);
          co_await settle.async_wait(kNoThrow);
          conn->close();
          closed = true;
        }
      },
      asio::detached);
  auto deadline = std::chrono::steady_clock::now() + 3s;
  while (ends == 0 && !closed && std::chrono::steady_clock::now() < deadline) io.run_for(20ms);
  // An end reported after our close would be one too many: give it time to show.
  if (closed) io.run_for(300ms);
  ASSERT_TRUE(conn) << log;
  if (c.closedByUs) {
    EXPECT_EQ(ends, 0) << why;
  } else {
    EXPECT_EQ(ends, 1) << log;
    EXPECT_FALSE(why.empty());
  }
  EXPECT_EQ(log.find(options.uuid), std::string::npos);
  conn.reset();
}

INSTANTIATE_TEST_SUITE_P(Servers, ProxyChannelEnd,
                         ::testing::Values(Case{"closes", ServerEnd::closes, false, false},
                                           Case{"resets", ServerEnd::resets, false, false},
                                           Case{"closes_xudp", ServerEnd::closes, true, false},
                                           Case{"resets_xudp", ServerEnd::resets, true, false},
                                           Case{"closed_by_us", ServerEnd::stays, false, true}),
                         [](const auto& param) { return std::string(param.param.name); });

}  // namespace
}  // namespace vantun

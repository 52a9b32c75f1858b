#include "engine/outbound/server_dial.h"

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>

#include "engine/dns/host_resolver.h"
#include "engine/io/keepalive.h"
#include "engine/io/traffic_class.h"
#include "engine/outbound/socket_policy.h"

namespace vantun {

namespace {

constexpr auto kConnectTimeout = std::chrono::seconds(10);

}  // namespace

Task<vantrelo::Result<asio::ip::tcp::socket>> dialServer(asio::io_context& io,
                                                         const SocketPolicy& policy,
                                                         HostResolver& resolver,
                                                         const ServerAddress& server,
                                                         uint8_t dscp) {
  using namespace asio::experimental::awaitable_operators;
  using vantrelo::Error;
  auto addresses = co_await resolver.resolve(server.host);
  if (!addresses) co_return Error{"server " + server.text() + ": " + addresses.error().text};
  if (addresses->empty()) co_return Error{"server " + server.text() + ": no address"};
  auto deadline = std::chrono::steady_clock::now() + kConnectTimeout;
  std::string lastError;
  for (const auto& address : *addresses) {
    asio::ip::tcp::socket socket(io);
    std::error_code error;
    socket.open(asio::ip::tcp::v4(), error);
    if (error) co_return Error{"socket: " + error.message()};
    if (auto failed = policy.apply(socket.native_handle())) co_return *failed;
    if (auto failed = enableKeepalive(socket.native_handle())) co_return *failed;
    if (auto failed = setDscp(socket.native_handle(), dscp)) co_return *failed;
    asio::steady_timer timer(io, deadline);
    asio::ip::tcp::endpoint target(asio::ip::address_v4(address.value), server.port);
    auto outcome = co_await (socket.async_connect(target, kNoThrow) || timer.async_wait(kNoThrow));
    if (outcome.index() == 1) co_return Error{"server " + server.text() + ": connect timed out"};
    auto [connectError] = std::get<0>(outcome);
    if (!connectError) {
      socket.non_blocking(true, error);
      socket.set_option(asio::ip::tcp::no_delay(true), error);
      co_return std::move(socket);
    }
    lastError = connectError.message();
  }
  co_return Error{"server " + server.text() + ": connect: " + lastError};
}

}  // namespace vantun

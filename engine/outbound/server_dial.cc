#include "engine/outbound/server_dial.h"

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <vector>

#include "engine/io/keepalive.h"
#include "engine/io/traffic_class.h"
#include "engine/outbound/host_resolver.h"
#include "engine/outbound/socket_policy.h"

namespace vantun {

namespace {

constexpr auto kConnectTimeout = std::chrono::seconds(10);
// The kernel sends an unanswered SYN again after 1 s, then waits 2 s more: a fresh attempt
// every 2 s keeps a SYN leaving about once a second, so a path or server that comes back is
// reached within about a second, not at the end of a doubling wait.
constexpr auto kAttemptTimeout = std::chrono::seconds(2);

}  // namespace

Task<vantrelo::Result<asio::ip::tcp::socket>> dialServer(asio::io_context& io,
                                                         const SocketPolicy& policy,
                                                         HostResolver& resolver,
                                                         const ServerAddress& server,
                                                         uint8_t dscp) {
  using namespace asio::experimental::awaitable_operators;
  using Clock = std::chrono::steady_clock;
  using vantrelo::Error;
  auto addresses = co_await resolver.resolve(server.host);
  if (!addresses) co_return Error{"server " + server.text() + ": " + addresses.error().text};
  if (addresses->empty()) co_return Error{"server " + server.text() + ": no address"};
  auto deadline = Clock::now() + kConnectTimeout;
  // An address that answered with an error is not tried again; one that stayed silent is, in
  // turn with the others, until the deadline.
  std::vector<bool> refused(addresses->size(), false);
  size_t left = addresses->size();
  std::string lastError = "connect timed out";
  for (size_t turn = 0; left > 0 && Clock::now() < deadline; ++turn) {
    size_t at = turn % addresses->size();
    if (refused[at]) continue;
    asio::ip::tcp::socket socket(io);
    std::error_code error;
    socket.open(asio::ip::tcp::v4(), error);
    if (error) co_return Error{"socket: " + error.message()};
    if (auto failed = policy.apply(socket.native_handle())) co_return *failed;
    if (auto failed = enableKeepalive(socket.native_handle())) co_return *failed;
    if (auto failed = setDscp(socket.native_handle(), dscp)) co_return *failed;
    asio::steady_timer timer(io, std::min(deadline, Clock::now() + kAttemptTimeout));
    asio::ip::tcp::endpoint target(asio::ip::address_v4((*addresses)[at].value), server.port);
    auto outcome = co_await (socket.async_connect(target, kNoThrow) || timer.async_wait(kNoThrow));
    if (outcome.index() == 1) continue;
    auto [connectError] = std::get<0>(outcome);
    if (!connectError) {
      socket.non_blocking(true, error);
      socket.set_option(asio::ip::tcp::no_delay(true), error);
      co_return std::move(socket);
    }
    refused[at] = true;
    --left;
    lastError = "connect: " + connectError.message();
  }
  co_return Error{"server " + server.text() + ": " + lastError};
}

}  // namespace vantun

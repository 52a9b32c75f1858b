#include "engine/outbound/direct.h"

#include <array>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <memory>

#include "engine/flow/metadata.h"
#include "engine/io/keepalive.h"
#include "engine/io/tcp_stream.h"
#include "engine/io/traffic_class.h"

namespace vantun {

namespace {

using vantrelo::Error;
using vantrelo::Result;

constexpr auto kConnectTimeout = std::chrono::seconds(10);
// Datagrams one flow's socket hands on before the loop turns to its other work: a download over
// UDP must not keep a game's datagrams, or any other flow, waiting.
constexpr int kDatagramsPerTurn = 64;

asio::ip::address_v4 toAsio(packet::Ipv4Address address) {
  return asio::ip::address_v4(address.value);
}

packet::Endpoint fromAsio(const asio::ip::udp::endpoint& endpoint) {
  if (!endpoint.address().is_v4()) return {};
  return {{endpoint.address().to_v4().to_uint()}, endpoint.port()};
}

// One UDP socket for all destinations of a flow: replies from any of them come back through it.
class DirectPacketConn final : public PacketConn {
 public:
  explicit DirectPacketConn(asio::ip::udp::socket socket)
      : state_(std::make_shared<State>(std::move(socket))) {}
  ~DirectPacketConn() override { close(); }

  void start(ReceiveHandler handler) override {
    state_->handler = std::move(handler);
    asio::co_spawn(state_->socket.get_executor(), receive(state_), asio::detached);
  }

  void onEnd(EndHandler handler) override { state_->ended = std::move(handler); }

  void send(const packet::Endpoint& destination, std::span<const uint8_t> payload) override {
    std::error_code error;
    state_->socket.send_to(asio::buffer(payload.data(), payload.size()),
                           {toAsio(destination.address), destination.port}, 0, error);
    if (error && socketGone(error)) end(*state_, error);
  }

  void close() override {
    std::error_code ignored;
    state_->handler = nullptr;
    state_->ended = nullptr;
    state_->socket.close(ignored);
  }

 private:
  struct State {
    explicit State(asio::ip::udp::socket s) : socket(std::move(s)) {}
    asio::ip::udp::socket socket;
    ReceiveHandler handler;
    EndHandler ended;
  };

  // Errors that no later datagram on this socket can escape: the interface or the address it
  // was made on is gone. A refused port or an unreachable host concern one datagram only.
  static bool socketGone(const std::error_code& error) {
    return error == std::errc::no_such_device || error == std::errc::no_such_device_or_address ||
           error == std::errc::address_not_available || error == asio::error::network_down ||
           error == asio::error::bad_descriptor;
  }

  static void end(State& state, const std::error_code& error) {
    std::error_code ignored;
    state.handler = nullptr;
    state.socket.close(ignored);
    if (auto ended = std::move(state.ended)) ended(error.message());
  }

  // Shared by all flows of the loop thread: an idle flow holds no buffer. Made on first use: a
  // thread_local array would take its size in every thread of the program.
  static std::array<uint8_t, 65536>& loopBuffer() {
    static thread_local const auto buffer = std::make_unique<std::array<uint8_t, 65536>>();
    return *buffer;
  }

  static Task<void> receive(std::shared_ptr<State> state) {
    bool wait = true;
    for (;;) {
      if (wait) {
        auto [error] =
            co_await state->socket.async_wait(asio::ip::udp::socket::wait_read, kNoThrow);
        if (!state->handler) co_return;
        if (error) {
          if (error != asio::error::operation_aborted) end(*state, error);
          co_return;
        }
      }
      wait = true;
      auto& buffer = loopBuffer();
      for (int taken = 0;; ++taken) {
        if (taken == kDatagramsPerTurn) {
          // More may be waiting: read on after the loop's other work, without waiting.
          co_await asio::post(state->socket.get_executor(), asio::use_awaitable);
          if (!state->handler) co_return;
          wait = false;
          break;
        }
        asio::ip::udp::endpoint from;
        std::error_code readError;
        size_t n = state->socket.receive_from(asio::buffer(buffer), from, 0, readError);
        if (readError == asio::error::would_block || readError == asio::error::try_again) break;
        if (!state->handler) co_return;
        if (readError && socketGone(readError)) {
          end(*state, readError);
          co_return;
        }
        // An ICMP error for an earlier datagram surfaces here; the socket stays usable.
        if (readError) break;
        state->handler(fromAsio(from), {buffer.data(), n});
      }
    }
  }

  std::shared_ptr<State> state_;
};

}  // namespace

DirectOutbound::DirectOutbound(std::string tag, asio::io_context& io, const SocketPolicy& policy)
    : tag_(std::move(tag)), io_(io), policy_(policy) {}

Task<Result<std::unique_ptr<Stream>>> DirectOutbound::connect(const Metadata& metadata) {
  using namespace asio::experimental::awaitable_operators;
  asio::ip::tcp::socket socket(io_);
  std::error_code error;
  socket.open(asio::ip::tcp::v4(), error);
  if (error) co_return Error{"socket: " + error.message()};
  if (auto failed = policy_.apply(socket.native_handle())) co_return *failed;
  if (auto failed = enableKeepalive(socket.native_handle())) co_return *failed;
  asio::steady_timer timer(io_, kConnectTimeout);
  asio::ip::tcp::endpoint target(toAsio(metadata.destination.address), metadata.destination.port);
  auto outcome = co_await (socket.async_connect(target, kNoThrow) || timer.async_wait(kNoThrow));
  if (outcome.index() == 1)
    co_return Error{"connect " + metadata.destination.text() + ": timed out"};
  auto [connectError] = std::get<0>(outcome);
  if (connectError)
    co_return Error{"connect " + metadata.destination.text() + ": " + connectError.message()};
  co_return std::unique_ptr<Stream>(std::make_unique<TcpStream>(std::move(socket)));
}

Task<Result<std::unique_ptr<PacketConn>>> DirectOutbound::listenPacket(const Metadata& metadata) {
  asio::ip::udp::socket socket(io_);
  std::error_code error;
  socket.open(asio::ip::udp::v4(), error);
  if (error) co_return Error{"udp socket: " + error.message()};
  if (auto failed = policy_.apply(socket.native_handle())) co_return *failed;
  if (auto failed = setDscp(socket.native_handle(), metadata.dscp)) co_return *failed;
  socket.bind({asio::ip::address_v4::any(), 0}, error);
  if (!error) socket.non_blocking(true, error);
  if (error) co_return Error{"udp bind: " + error.message()};
  co_return std::unique_ptr<PacketConn>(std::make_unique<DirectPacketConn>(std::move(socket)));
}

}  // namespace vantun

#include "engine/outbound/direct.h"

#include <array>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <memory>

#include "engine/flow/metadata.h"
#include "engine/io/datagram_batch.h"
#include "engine/io/keepalive.h"
#include "engine/io/tcp_stream.h"
#include "engine/io/traffic_class.h"
#include "engine/log/logger.h"

namespace vantun {

namespace {

using vantrelo::Error;
using vantrelo::Result;

constexpr auto kConnectTimeout = std::chrono::seconds(10);
// Datagrams one flow's socket hands on before the loop turns to its other work: a download over
// UDP must not keep a game's datagrams, or any other flow, waiting. A coalesced read counts as
// the datagrams it holds.
constexpr size_t kDatagramsPerTurn = 64;

asio::ip::address_v4 toAsio(packet::Ipv4Address address) {
  return asio::ip::address_v4(address.value);
}

packet::Endpoint fromAsio(const asio::ip::udp::endpoint& endpoint) {
  if (!endpoint.address().is_v4()) return {};
  return {{endpoint.address().to_v4().to_uint()}, endpoint.port()};
}

// One UDP socket for all destinations of a flow: replies from any of them come back through it.
// Where the system can, a run of datagrams from one sender is read at once (coalesced), and a
// run towards one destination sent at once (segmented); otherwise one at a time.
class DirectPacketConn final : public PacketConn {
 public:
  DirectPacketConn(asio::ip::udp::socket socket, BatchNotes& notes)
      : state_(std::make_shared<State>(std::move(socket))), notes_(notes) {}
  ~DirectPacketConn() override { close(); }

  void start(ReceiveHandler handler) override {
    startBatches([handler = std::move(handler)](const packet::Endpoint& from,
                                                std::span<const uint8_t> payload,
                                                size_t segmentSize) {
      packet::forEachSegment(payload, segmentSize,
                             [&](std::span<const uint8_t> datagram) { handler(from, datagram); });
    });
  }

  void startBatches(BatchHandler handler) override {
    state_->handler = std::move(handler);
    state_->coalescing = enableReceiveCoalescing(state_->socket.native_handle());
    notes_.receiving(state_->coalescing);
    asio::co_spawn(state_->socket.get_executor(), receive(state_), asio::detached);
  }

  void onEnd(EndHandler handler) override { state_->ended = std::move(handler); }

  void send(const packet::Endpoint& destination, std::span<const uint8_t> payload) override {
    std::error_code error;
    state_->socket.send_to(asio::buffer(payload.data(), payload.size()),
                           {toAsio(destination.address), destination.port}, 0, error);
    if (error && socketGone(error)) end(*state_, error);
  }

  void sendBatch(const packet::Endpoint& destination, std::span<const uint8_t> payload,
                 size_t segmentSize) override {
    auto one = [&](std::span<const uint8_t> datagram) { send(destination, datagram); };
    if (!state_->segmenting || packet::segmentCount(payload.size(), segmentSize) < 2) {
      packet::forEachSegment(payload, segmentSize, one);
      return;
    }
    const size_t most = segmentSize * kMaxSegmentsPerBatch;
    for (size_t at = 0; at < payload.size() && state_->socket.is_open(); at += most) {
      auto run = payload.subspan(at, std::min(most, payload.size() - at));
      if (!state_->segmenting || run.size() <= segmentSize) {
        packet::forEachSegment(run, segmentSize, one);
        continue;
      }
      auto error = sendSegmented(state_->socket.native_handle(), destination, run, segmentSize);
      if (!error) continue;
      if (error == std::errc::operation_not_supported) {
        // The system or the route's device will not: this socket sends one at a time from now.
        state_->segmenting = false;
        notes_.sendingRefused(error);
      } else if (error != std::errc::invalid_argument) {
        // Not sent, as a single datagram would not have been (no room, an ICMP error).
        if (socketGone(error)) end(*state_, error);
        continue;
      }
      packet::forEachSegment(run, segmentSize, one);
    }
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
    BatchHandler handler;
    EndHandler ended;
    bool coalescing = false;  // reads runs of datagrams
    bool segmenting = true;   // sends runs of datagrams; off once the system refuses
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
      for (size_t taken = 0;;) {
        if (taken >= kDatagramsPerTurn) {
          // More may be waiting: read on after the loop's other work, without waiting.
          co_await asio::post(state->socket.get_executor(), asio::use_awaitable);
          if (!state->handler) co_return;
          wait = false;
          break;
        }
        std::error_code readError;
        ReceivedBatch batch;
        if (state->coalescing) {
          batch = receiveBatch(state->socket.native_handle(), buffer, readError);
        } else {
          asio::ip::udp::endpoint from;
          batch.size = state->socket.receive_from(asio::buffer(buffer), from, 0, readError);
          batch.from = fromAsio(from);
        }
        if (readError == asio::error::would_block || readError == asio::error::try_again) break;
        if (!state->handler) co_return;
        if (readError && socketGone(readError)) {
          end(*state, readError);
          co_return;
        }
        // An ICMP error for an earlier datagram surfaces here; the socket stays usable.
        if (readError) break;
        taken += packet::segmentCount(batch.size, batch.segmentSize);
        state->handler(batch.from, {buffer.data(), batch.size}, batch.segmentSize);
      }
    }
  }

  std::shared_ptr<State> state_;
  BatchNotes& notes_;
};

}  // namespace

void BatchNotes::receiving(bool coalesced) {
  if (!logger_ || receivingTold_) return;
  receivingTold_ = true;
  logger_->debug("udp", tag_, ": ",
                 coalesced ? "sockets read runs of datagrams (UDP_GRO)"
                           : "sockets read one datagram at a time (no UDP_GRO here)");
}

void BatchNotes::sendingRefused(const std::error_code& why) {
  if (!logger_ || sendingTold_) return;
  sendingTold_ = true;
  logger_->debug("udp", tag_, ": a socket sends one datagram at a time: UDP_SEGMENT refused (",
                 why.message(), ")");
}

DirectOutbound::DirectOutbound(std::string tag, asio::io_context& io, const SocketPolicy& policy,
                               Logger* logger)
    : tag_(std::move(tag)), io_(io), policy_(policy), notes_(tag_, logger) {}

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
  co_return std::unique_ptr<PacketConn>(
      std::make_unique<DirectPacketConn>(std::move(socket), notes_));
}

}  // namespace vantun

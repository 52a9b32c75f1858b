#include "engine/dns/dns_outbound.h"

#include <asio/steady_timer.hpp>
#include <vector>

#include "engine/flow/metadata.h"

namespace vantun::dns {

namespace {

using vantrelo::Result;

// Queries of one connection being answered at once; more wait unread, so a flood holds bounded
// memory.
constexpr size_t kMaxPending = 64;
// The same for one UDP flow, where more are dropped: a load tester or a busy forwarder keeps a
// hundred or more queries outstanding on one socket. Past the client's own bound on queries in
// flight the answers are quick SERVFAILs, so this only bounds a flood of cached names.
constexpr size_t kMaxPendingDatagrams = dns::kMaxInFlight;
// Replies not yet read by the application; past this the stream stops taking queries.
constexpr size_t kMaxUnread = 256 * 1024;

// What both sides share; outlives the stream or channel while answers are on their way.
struct Shared {
  explicit Shared(asio::io_context& io) : signal(io) {
    signal.expires_at(asio::steady_timer::time_point::max());
  }
  asio::steady_timer signal;  // cancelled to wake a waiting reader
  bool closed = false;
  size_t pending = 0;
};

class DnsStream final : public Stream {
 public:
  DnsStream(asio::io_context& io, dns::DnsClient& client)
      : shared_(std::make_shared<State>(io, client)) {}
  ~DnsStream() override { close(); }

  size_t readSome(std::span<uint8_t> buffer, std::error_code& error) override {
    auto& s = *shared_;
    if (s.closed) {
      error = asio::error::operation_aborted;
      return 0;
    }
    if (s.unread.empty()) {
      error = s.ended && s.pending == 0 ? std::error_code(asio::error::eof)
                                        : std::error_code(asio::error::would_block);
      return 0;
    }
    size_t n = std::min(buffer.size(), s.unread.size());
    std::copy_n(s.unread.begin(), n, buffer.begin());
    s.unread.erase(s.unread.begin(), s.unread.begin() + static_cast<long>(n));
    error = {};
    takeQueries(shared_);
    return n;
  }

  Task<std::error_code> waitReadable() override {
    auto state = shared_;
    while (!state->closed && state->unread.empty() && !(state->ended && state->pending == 0)) {
      state->signal.expires_at(asio::steady_timer::time_point::max());
      co_await state->signal.async_wait(kNoThrow);
    }
    co_return state->closed ? std::error_code(asio::error::operation_aborted) : std::error_code();
  }

  Task<std::error_code> writeAll(std::span<const uint8_t> data) override {
    auto& s = *shared_;
    if (s.closed || s.ended) co_return asio::error::broken_pipe;
    if (s.received.size() + data.size() > dns::kMaxMessageSize + 2 + kMaxUnread)
      co_return asio::error::no_buffer_space;
    s.received.insert(s.received.end(), data.begin(), data.end());
    if (!takeQueries(shared_)) co_return asio::error::invalid_argument;
    co_return std::error_code();
  }

  void shutdownWrite() override {
    shared_->ended = true;
    shared_->signal.cancel();
  }
  void abort() override { close(); }
  void close() override {
    shared_->closed = true;
    shared_->signal.cancel();
  }

 private:
  struct State : Shared {
    State(asio::io_context& i, dns::DnsClient& c) : Shared(i), io(i), client(c) {}
    asio::io_context& io;
    dns::DnsClient& client;
    std::vector<uint8_t> received;  // from the application, not yet taken as queries
    std::vector<uint8_t> unread;    // framed replies for the application
    bool ended = false;
  };

  // Starts answering every whole query received, within the bounds; false on a stream that is
  // not DNS.
  static bool takeQueries(const std::shared_ptr<State>& state) {
    auto& s = *state;
    while (s.pending < kMaxPending && s.unread.size() < kMaxUnread) {
      auto frame = dns::readTcpFrame(s.received);
      if (frame.status == dns::TcpFrame::Status::invalid) return false;
      if (frame.status == dns::TcpFrame::Status::needMore) return true;
      auto query = dns::parseMessage(frame.message);
      s.received.erase(s.received.begin(), s.received.begin() + static_cast<long>(frame.consumed));
      if (!query || !dns::isQuery(*query)) continue;  // nothing to answer
      ++s.pending;
      asio::co_spawn(s.io, answer(state, std::move(query.value())), asio::detached);
    }
    return true;
  }

  static Task<void> answer(std::shared_ptr<State> state, dns::Message query) {
    auto reply = co_await state->client.exchange(query);
    --state->pending;
    if (state->closed) co_return;
    auto bytes = dns::writeMessage(reply);
    if (!bytes) bytes = dns::writeMessage(dns::servfailReply(query));
    if (bytes) {
      auto framed = dns::frameForTcp(*bytes);
      state->unread.insert(state->unread.end(), framed.begin(), framed.end());
    }
    // Queries held back by the bound on answers in progress go on now.
    takeQueries(state);
    state->signal.cancel();
  }

  std::shared_ptr<State> shared_;
};

class DnsPacketConn final : public PacketConn {
 public:
  DnsPacketConn(asio::io_context& io, dns::DnsClient& client)
      : io_(io), client_(client), state_(std::make_shared<State>(io)) {}
  ~DnsPacketConn() override { close(); }

  void start(ReceiveHandler handler) override { state_->handler = std::move(handler); }

  void send(const packet::Endpoint& destination, std::span<const uint8_t> payload) override {
    if (state_->closed || state_->pending >= kMaxPendingDatagrams) return;
    auto query = dns::parseMessage(payload);
    if (!query || !dns::isQuery(*query)) return;
    ++state_->pending;
    asio::co_spawn(io_, answer(state_, client_, destination, std::move(query.value())),
                   asio::detached);
  }

  void close() override {
    state_->closed = true;
    state_->handler = nullptr;
  }

 private:
  struct State : Shared {
    using Shared::Shared;
    ReceiveHandler handler;
  };

  static Task<void> answer(std::shared_ptr<State> state, dns::DnsClient& client,
                           packet::Endpoint destination, dns::Message query) {
    auto reply = co_await client.exchange(query);
    --state->pending;
    if (state->closed || !state->handler) co_return;
    auto bytes = dns::writeMessage(reply);
    if (!bytes) co_return;
    auto fitted = dns::truncateForUdp(*bytes, dns::udpReplyLimit(query));
    if (!fitted) co_return;
    state->handler(destination, *fitted);
  }

  asio::io_context& io_;
  dns::DnsClient& client_;
  std::shared_ptr<State> state_;
};

}  // namespace

Task<Result<std::unique_ptr<Stream>>> DnsOutbound::connect(const Metadata&) {
  co_return std::unique_ptr<Stream>(std::make_unique<DnsStream>(io_, client_));
}

Task<Result<std::unique_ptr<PacketConn>>> DnsOutbound::listenPacket(const Metadata&) {
  co_return std::unique_ptr<PacketConn>(std::make_unique<DnsPacketConn>(io_, client_));
}

}  // namespace vantun::dns

#include "engine/outbound/proxy_packet_conn.h"

#include <array>
#include <asio/post.hpp>
#include <deque>
#include <string>
#include <vector>

#include "engine/io/keepalive.h"
#include "engine/log/drop_counter.h"
#include "engine/proxy/mux_frame.h"
#include "engine/proxy/vless_header.h"

namespace vantun {

namespace {

// How long a channel's bytes may stay unacknowledged before its connection is given up: longer
// than a busy path's delays, short enough that a game notices no more than a hiccup.
constexpr auto kUnacknowledgedBound = std::chrono::seconds(4);
// Bytes a flow may have waiting for a slow server before its datagrams are dropped.
constexpr size_t kMaxQueued = 512 * 1024;
// Datagrams of a run written with one call.
constexpr size_t kMaxSegmentsPerRun = 64;
// Bytes a channel takes from its server in one turn of the loop before it lets the other
// connections and flows run: a server that streams without pause must not hold the loop.
constexpr size_t kBytesPerTurn = 64 * 1024;
// A server's frame is at most this large; more without a complete one is noise.
constexpr size_t kMaxPartial = 2 + proxy::kMuxMaxMetadata + 2 + 65535;

bool wouldBlock(const std::error_code& error) {
  return error == asio::error::would_block || error == asio::error::try_again;
}

class ProxyPacketConn final : public PacketConn {
 public:
  ProxyPacketConn(std::unique_ptr<ProxyStream> stream, std::unique_ptr<DatagramFraming> framing)
      : state_(std::make_shared<State>()) {
    state_->stream = std::move(stream);
    state_->framing = std::move(framing);
    // Datagrams stream all the time: a connection whose path went silent is given up within
    // seconds, not after the kernel's quarter of an hour of retransmissions. A refusal leaves the
    // system's bound, and the flow still learns of the end, only later.
    (void)limitUnacknowledged(state_->stream->socketHandle(), kUnacknowledgedBound);
  }
  ~ProxyPacketConn() override { close(); }

  void onEnd(EndHandler handler) override { state_->ended = std::move(handler); }

  void start(ReceiveHandler handler) override {
    state_->handler = std::move(handler);
    asio::co_spawn(executor(), receive(state_), asio::detached);
  }

  void send(const packet::Endpoint& destination, std::span<const uint8_t> payload) override {
    if (state_->closed) return;
    // Framed in a buffer of the loop thread; only what must wait is copied.
    static thread_local proxy::Bytes framed;
    framed.clear();
    state_->framing->frame(destination, payload, framed);
    if (framed.empty()) return;
    if (!state_->writing) {
      // Nothing waits before it: out at once, in this turn of the loop.
      proxy::Bytes rest;
      if (state_->stream->writeNow(framed, rest)) return;  // the receiver sees the end
      if (rest.empty()) return;
      state_->sealedRest = std::move(rest);
      asio::co_spawn(executor(), write(state_), asio::detached);
      state_->writing = true;
      return;
    }
    if (state_->queued + framed.size() > kMaxQueued) return;
    state_->queued += framed.size();
    state_->queue.emplace_back(framed.begin(), framed.end());
  }

  void sendBatch(const packet::Endpoint& destination, std::span<const uint8_t> payload,
                 size_t segmentSize) override {
    if (state_->closed) return;
    if (state_->writing || packet::segmentCount(payload.size(), segmentSize) < 2) {
      PacketConn::sendBatch(destination, payload, segmentSize);
      return;
    }
    // Each datagram framed (and, where the stream seals, sealed) on its own, all written with
    // one call: the server reads the same frames as from one send() each.
    static thread_local proxy::Bytes framed;
    static thread_local std::vector<size_t> ends;
    framed.clear();
    ends.clear();
    packet::forEachSegment(payload, segmentSize, [&](std::span<const uint8_t> datagram) {
      size_t before = framed.size();
      state_->framing->frame(destination, datagram, framed);
      if (framed.size() > before) ends.push_back(framed.size());
    });
    std::array<std::span<const uint8_t>, kMaxSegmentsPerRun> messages;
    for (size_t first = 0, begin = 0; first < ends.size(); first += messages.size()) {
      size_t count = std::min(messages.size(), ends.size() - first);
      for (size_t i = 0; i < count; ++i) {
        messages[i] = {framed.data() + begin, ends[first + i] - begin};
        begin = ends[first + i];
      }
      proxy::Bytes rest;
      if (state_->stream->writeNow(std::span(messages).first(count), rest)) return;
      if (rest.empty()) continue;
      // The socket took part: the rest, and the datagrams after it, wait their turn.
      state_->sealedRest = std::move(rest);
      for (size_t i = first + count; i < ends.size(); ++i) {
        size_t size = ends[i] - ends[i - 1];
        if (state_->queued + size > kMaxQueued) break;
        state_->queued += size;
        state_->queue.emplace_back(framed.begin() + static_cast<ptrdiff_t>(ends[i - 1]),
                                   framed.begin() + static_cast<ptrdiff_t>(ends[i]));
      }
      asio::co_spawn(executor(), write(state_), asio::detached);
      state_->writing = true;
      return;
    }
  }

  void close() override {
    if (state_->closed) return;
    state_->closed = true;
    state_->handler = nullptr;
    state_->ended = nullptr;
    state_->queue.clear();
    state_->stream->close();
  }

 private:
  struct State {
    std::unique_ptr<ProxyStream> stream;
    std::unique_ptr<DatagramFraming> framing;
    ReceiveHandler handler;
    EndHandler ended;
    proxy::Bytes sealedRest;  // of a datagram the socket took only in part: goes first
    std::deque<proxy::Bytes> queue;
    size_t queued = 0;
    bool writing = false;
    bool closed = false;
  };

  asio::any_io_executor executor() const { return executorOf(*state_); }
  static asio::any_io_executor executorOf(State& state) { return state.stream->executor(); }

  static Task<void> write(std::shared_ptr<State> state) {
    state->writing = true;
    proxy::Bytes sealed = std::move(state->sealedRest);
    state->sealedRest = {};
    if (!sealed.empty() && co_await state->stream->writeSealed(sealed)) {
      state->queue.clear();
      state->queued = 0;
      state->writing = false;
      co_return;
    }
    while (!state->queue.empty() && !state->closed) {
      proxy::Bytes message = std::move(state->queue.front());
      state->queue.pop_front();
      state->queued -= message.size();
      if (co_await state->stream->writeAll(message)) {
        state->queue.clear();
        state->queued = 0;
        break;
      }
    }
    state->writing = false;
  }

  static Task<void> receive(std::shared_ptr<State> state) {
    DatagramFraming::Deliver deliver = [&](const packet::Endpoint& from, proxy::ByteView data) {
      if (state->handler) state->handler(from, data);
    };
    std::string_view why;
    std::error_code error;
    size_t taken = 0;
    while (!state->closed) {
      error = {};
      bool sane = true;
      state->stream->readPieces(
          [&](std::span<const uint8_t> piece) {
            taken += piece.size();
            if (sane) sane = state->framing->receive(piece, deliver);
          },
          error);
      if (!sane) {
        why = "the server ended the session";
        break;
      }
      if (wouldBlock(error)) {
        taken = 0;
        error = co_await state->stream->waitReadable();
        if (error) break;
        continue;
      }
      if (error) break;
      if (taken >= kBytesPerTurn) {
        taken = 0;
        co_await asio::post(executorOf(*state), asio::use_awaitable);
      }
    }
    if (state->closed) co_return;
    // Ended by the server or the path: the owner opens another channel for later datagrams.
    state->closed = true;
    state->handler = nullptr;
    state->queue.clear();
    state->stream->close();
    std::string text = why.empty() ? endText(error) : std::string(why);
    if (auto ended = std::move(state->ended)) ended(text);
  }

  static std::string endText(const std::error_code& error) {
    if (error == asio::error::eof) return "the server closed the connection";
    if (error == asio::error::timed_out) return "the server stopped acknowledging";
    return error.message();
  }

  std::shared_ptr<State> state_;
};

proxy::Destination toDestination(const packet::Endpoint& endpoint) {
  return proxy::Destination::ipv4(endpoint.address.value, endpoint.port);
}

std::optional<packet::Endpoint> toEndpoint(const proxy::Destination& destination) {
  if (destination.kind != proxy::Destination::Kind::ipv4) return std::nullopt;
  const auto& ip = destination.ip;
  uint32_t value = uint32_t{ip[0]} << 24 | uint32_t{ip[1]} << 16 | uint32_t{ip[2]} << 8 | ip[3];
  return packet::Endpoint{{value}, destination.port};
}

// Bytes of a framed stream that have not made a whole datagram yet.
class Partial {
 public:
  // Appends `piece` and calls `take` on what is held until it consumes nothing; false when too
  // much is held without a complete frame, or `take` refused.
  template <class Take>
  bool feed(proxy::ByteView piece, Take take) {
    bytes_.insert(bytes_.end(), piece.begin(), piece.end());
    size_t at = 0;
    for (;;) {
      auto used = take(proxy::ByteView(bytes_).subspan(at));
      if (!used) return false;
      if (*used == 0) break;
      at += *used;
    }
    bytes_.erase(bytes_.begin(), bytes_.begin() + static_cast<ptrdiff_t>(at));
    if (bytes_.empty()) bytes_.shrink_to_fit();
    return bytes_.size() <= kMaxPartial;
  }

 private:
  proxy::Bytes bytes_;
};

// Whether a datagram fits the servers' bound; one that does not is counted.
bool fitsServers(proxy::ByteView payload, DropCounter& oversize) {
  if (payload.size() <= kMaxProxyDatagram) return true;
  oversize.add();
  return false;
}

class SingleDestinationFraming final : public DatagramFraming {
 public:
  SingleDestinationFraming(packet::Endpoint destination, bool lengthPrefixed,
                           std::shared_ptr<DropCounter> oversize)
      : destination_(destination),
        lengthPrefixed_(lengthPrefixed),
        oversize_(std::move(oversize)) {}

  void frame(const packet::Endpoint& to, proxy::ByteView payload, proxy::Bytes& out) override {
    // One destination per connection: datagrams for any other are not carried.
    if (!(to.address == destination_.address && to.port == destination_.port)) return;
    if (payload.empty() || !fitsServers(payload, *oversize_)) return;
    if (lengthPrefixed_) {
      proxy::writeVlessDatagram(out, payload);
    } else {
      proxy::putBytes(out, payload);
    }
  }

  bool receive(proxy::ByteView piece, const Deliver& deliver) override {
    if (!lengthPrefixed_) {
      deliver(destination_, piece);
      return true;
    }
    return partial_.feed(piece, [&](proxy::ByteView bytes) -> std::optional<size_t> {
      auto datagram = proxy::readVlessDatagram(bytes);
      if (!datagram) return size_t{0};
      deliver(destination_, datagram->data);
      return datagram->size;
    });
  }

 private:
  packet::Endpoint destination_;
  bool lengthPrefixed_;
  std::shared_ptr<DropCounter> oversize_;
  Partial partial_;
};

class XudpFraming final : public DatagramFraming {
 public:
  XudpFraming(proxy::XudpGlobalId globalId, std::shared_ptr<DropCounter> oversize)
      : globalId_(globalId), oversize_(std::move(oversize)) {}

  void frame(const packet::Endpoint& to, proxy::ByteView payload, proxy::Bytes& out) override {
    if (payload.empty() || !fitsServers(payload, *oversize_)) return;
    auto destination = toDestination(to);
    if (!first_) first_ = destination;
    proxy::writeXudpDatagram(out, !opened_, destination, payload, globalId_);
    opened_ = true;
  }

  bool receive(proxy::ByteView piece, const Deliver& deliver) override {
    if (!first_) return false;  // a server does not speak before the first datagram
    bool ended = false;
    bool ok = partial_.feed(piece, [&](proxy::ByteView bytes) -> std::optional<size_t> {
      if (ended) return size_t{0};
      auto frame = proxy::readMuxFrame(bytes);
      if (!frame) return std::nullopt;
      if (!*frame) return size_t{0};
      auto reply = proxy::interpretXudpReply(**frame, *first_);
      if (reply.kind == proxy::XudpReply::Kind::end) {
        ended = true;
        return size_t{0};
      }
      if (reply.kind == proxy::XudpReply::Kind::datagram) {
        if (auto source = toEndpoint(reply.source)) deliver(*source, reply.data);
      }
      return (*frame)->size;
    });
    return ok && !ended;
  }

 private:
  proxy::XudpGlobalId globalId_;
  std::shared_ptr<DropCounter> oversize_;
  std::optional<proxy::Destination> first_;
  bool opened_ = false;
  Partial partial_;
};

}  // namespace

std::unique_ptr<PacketConn> makeProxyPacketConn(std::unique_ptr<ProxyStream> stream,
                                                std::unique_ptr<DatagramFraming> framing) {
  return std::make_unique<ProxyPacketConn>(std::move(stream), std::move(framing));
}

std::unique_ptr<DatagramFraming> makeSingleDestinationFraming(
    packet::Endpoint destination, bool lengthPrefixed, std::shared_ptr<DropCounter> oversize) {
  return std::make_unique<SingleDestinationFraming>(destination, lengthPrefixed,
                                                    std::move(oversize));
}

std::unique_ptr<DatagramFraming> makeXudpFraming(proxy::XudpGlobalId globalId,
                                                 std::shared_ptr<DropCounter> oversize) {
  return std::make_unique<XudpFraming>(globalId, std::move(oversize));
}

}  // namespace vantun

/*
 * Carries a query to the server that a configuration entry names and hands back its reply.
 * makeUpstream reads the entry's address and picks one of three implementations: a fixed result
 * code without any traffic, UDP with a second try over TCP, or TCP with kept connections. The two
 * network ones look up their detour outbound on each exchange, send a copy of the query under a
 * random id, wait for a reply that `answers` accepts, and put the caller's id back. Both TCP paths
 * go through exchangeOver and readFramed, whose `pending` buffer must stay with its stream.
 */
#include "engine/dns/dns_upstream.h"

#include <asio/steady_timer.hpp>
#include <deque>
#include <random>

#include "engine/config/value_formats.h"
#include "engine/flow/metadata.h"
#include "engine/outbound/outbound.h"

namespace vantun::dns {

namespace {

using vantrelo::Error;
using vantrelo::Result;

// Idle connections kept per tcp:// server for the next queries.
constexpr size_t kMaxIdleStreams = 4;

uint16_t randomId() {
  static thread_local std::mt19937 generator{std::random_device{}()};
  return static_cast<uint16_t>(generator());
}

Metadata metadataFor(Network network, const packet::Endpoint& server) {
  Metadata metadata;
  metadata.network = network;
  metadata.inbound = "dns";
  metadata.destination = server;
  return metadata;
}

// The reply must answer our query: its id and its question.
bool answers(const Message& reply, const Message& query) {
  // Names are compared lower-cased, so a server that changes letter case still matches. The counts
  // are compared first, which makes index 0 valid in both messages once the reply's list is known
  // not to be empty.
  return reply.isReply() && reply.id == query.id &&
         reply.questions.size() == query.questions.size() &&
         (reply.questions.empty() ||
          (lowerName(reply.questions[0].name) == lowerName(query.questions[0].name) &&
           reply.questions[0].type == query.questions[0].type));
}

// One framed message from `stream`, with `pending` holding bytes read beyond earlier messages.
Task<Result<Message>> readFramed(Stream& stream, std::vector<uint8_t>& pending) {
  std::array<uint8_t, 4096> chunk;
  for (;;) {
    auto frame = readTcpFrame(pending);
    if (frame.status == TcpFrame::Status::invalid) co_return Error{"bad length prefix"};
    if (frame.status == TcpFrame::Status::complete) {
      // Parsing comes before the erase because frame.message points into `pending`. The frame is
      // removed even when it does not parse, which leaves the buffer at the start of the next one.
      auto message = parseMessage(frame.message);
      pending.erase(pending.begin(), pending.begin() + static_cast<long>(frame.consumed));
      if (!message) co_return message.error();
      co_return std::move(message.value());
    }
    std::error_code error;
    size_t n = stream.readSome(chunk, error);
    if (n > 0) {
      pending.insert(pending.end(), chunk.begin(), chunk.begin() + static_cast<long>(n));
      continue;
    }
    if (error == std::errc::operation_would_block || error == asio::error::would_block) {
      if (auto waited = co_await stream.waitReadable())
        co_return Error{"read: " + waited.message()};
      continue;
    }
    // Reached with nothing read and no reason to wait; no error code here means the stream has
    // ended.
    co_return Error{error ? "read: " + error.message() : "connection closed"};
  }
}

// One query over one stream: written with its length, the reply read back.
Task<Result<Message>> exchangeOver(Stream& stream, std::vector<uint8_t>& pending,
                                   const Message& query) {
  auto bytes = writeMessage(query);
  if (!bytes) co_return bytes.error();
  auto framed = frameForTcp(*bytes);
  if (framed.empty()) co_return Error{"query too long"};
  if (auto error = co_await stream.writeAll(framed)) co_return Error{"write: " + error.message()};
  // Replies that do not match are dropped without a limit, so the loop ends on a match, on a read
  // error or when the caller cancels.
  for (;;) {
    auto reply = co_await readFramed(stream, pending);
    if (!reply) co_return reply.error();
    if (answers(*reply, query)) co_return reply;
    // A late reply to an abandoned query on a reused connection: skip it.
  }
}

class RcodeUpstream final : public DnsUpstream {
 public:
  explicit RcodeUpstream(uint8_t rcode) : rcode_(rcode) {}
  Task<Result<Message>> exchange(const Message& query) override {
    co_return replyTo(query, rcode_);
  }

 private:
  uint8_t rcode_;
};

// Plain DNS: a UDP socket of the detour per query (a fresh port each time), and the same query
// over TCP when the reply comes truncated.
class UdpUpstream final : public DnsUpstream {
 public:
  UdpUpstream(packet::Endpoint server, OutboundOf outboundOf, std::string detour)
      : server_(server), outboundOf_(std::move(outboundOf)), detour_(std::move(detour)) {}

  Task<Result<Message>> exchange(const Message& query) override {
    Outbound* outbound = outboundOf_(detour_);
    if (!outbound) co_return Error{"no outbound \"" + detour_ + "\""};
    Message ours = query;
    // The caller's id is not sent: a query with id 7 may go out as 40000, the reply is matched
    // against 40000, and the caller gets it back as 7.
    ours.id = randomId();
    auto bytes = writeMessage(ours);
    if (!bytes) co_return bytes.error();
    auto conn = co_await outbound->listenPacket(metadataFor(Network::udp, server_));
    if (!conn) co_return conn.error();
    auto executor = co_await asio::this_coro::executor;
    struct Wait {
      explicit Wait(asio::any_io_executor executor) : signal(executor) {}
      asio::steady_timer signal;
      std::optional<Message> reply;
    };
    // Shared with the receive handler, which may outlive this coroutine's frame. The timer is set
    // never to expire by itself; cancelling it is the wake-up.
    auto wait = std::make_shared<Wait>(executor);
    wait->signal.expires_at(asio::steady_timer::time_point::max());
    packet::Endpoint server = server_;
    (*conn)->start(
        [wait, ours, server](const packet::Endpoint& from, std::span<const uint8_t> data) {
          // The first matching reply wins. Datagrams from another address, unreadable ones and
          // answers to something else are ignored rather than ending the wait, so a stray packet
          // cannot fail the query.
          if (wait->reply || from != server) return;
          auto reply = parseMessage(data);
          if (!reply || !answers(*reply, ours)) return;
          wait->reply = std::move(reply.value());
          wait->signal.cancel();
        });
    (*conn)->send(server_, *bytes);
    // Closes the flow on every way out from here, including when the coroutine is destroyed while
    // waiting. Being declared after `conn`, it is destroyed first, so its reference is still good.
    struct Closer {
      PacketConn& conn;
      ~Closer() { conn.close(); }
    } closer{**conn};
    co_await wait->signal.async_wait(kNoThrow);
    if (!wait->reply) co_return Error{"no reply"};
    Message reply = std::move(*wait->reply);
    // The cut reply is discarded and the same message, random id included, is asked again over
    // TCP; overTcp gets the original id to restore.
    if (reply.truncated()) co_return co_await overTcp(*outbound, ours, query.id);
    reply.id = query.id;
    co_return reply;
  }

 private:
  Task<Result<Message>> overTcp(Outbound& outbound, const Message& ours, uint16_t id) {
    auto stream = co_await outbound.connect(metadataFor(Network::tcp, server_));
    if (!stream) co_return stream.error();
    // This stream serves one exchange and is then closed, so its buffer starts empty and is not
    // kept.
    std::vector<uint8_t> pending;
    auto reply = co_await exchangeOver(**stream, pending, ours);
    (*stream)->close();
    if (reply) reply->id = id;
    co_return reply;
  }

  packet::Endpoint server_;
  OutboundOf outboundOf_;
  std::string detour_;
};

// DNS over TCP (RFC 7766): a connection is kept after its query and reused for a later one; a
// reused connection that the server has closed meanwhile is replaced once.
class TcpUpstream final : public DnsUpstream {
 public:
  TcpUpstream(packet::Endpoint server, OutboundOf outboundOf, std::string detour)
      : server_(server), outboundOf_(std::move(outboundOf)), detour_(std::move(detour)) {}
  ~TcpUpstream() override {
    for (auto& idle : idle_) idle.stream->close();
  }

  Task<Result<Message>> exchange(const Message& query) override {
    Outbound* outbound = outboundOf_(detour_);
    if (!outbound) co_return Error{"no outbound \"" + detour_ + "\""};
    Message ours = query;
    ours.id = randomId();
    for (int attempt = 0; attempt < 2; ++attempt) {
      Idle conn;
      bool reused = false;
      if (!idle_.empty()) {
        // Taken out of the list before anything suspends, so another exchange running meanwhile
        // cannot write to or read from the same stream.
        conn = std::move(idle_.front());
        idle_.pop_front();
        reused = true;
      } else {
        auto stream = co_await outbound->connect(metadataFor(Network::tcp, server_));
        if (!stream) co_return stream.error();
        conn.stream = std::move(stream.value());
      }
      auto reply = co_await exchangeOver(*conn.stream, conn.pending, ours);
      if (reply) {
        // The size is checked now because other exchanges may have returned their connections
        // during the wait. It bounds idle connections, not open ones: if six finish together with
        // none idle, four are kept and two closed.
        if (idle_.size() < kMaxIdleStreams) {
          idle_.push_back(std::move(conn));
        } else {
          conn.stream->close();
        }
        reply->id = query.id;
        co_return reply;
      }
      conn.stream->close();
      // An error on a new connection is final. On a reused one it only uses up an attempt, as the
      // server may have closed it while it sat idle.
      if (!reused) co_return reply.error();
    }
    co_return Error{"connection closed"};
  }

 private:
  struct Idle {
    std::unique_ptr<Stream> stream;
    // Bytes read past the last reply. They travel with the stream, since losing them would make
    // the next read start in the middle of a frame.
    std::vector<uint8_t> pending;
  };
  packet::Endpoint server_;
  OutboundOf outboundOf_;
  std::string detour_;
  std::deque<Idle> idle_;
};

}  // namespace

Result<std::unique_ptr<DnsUpstream>> makeUpstream(const DnsServerOptions& options,
                                                  const OutboundOf& outboundOf,
                                                  std::string directTag) {
  auto address = config::parseDnsServerAddress(options.address);
  if (!address) return Error{"dns server \"" + options.tag + "\": address not readable"};
  using Kind = config::DnsServerAddress::Kind;
  // Returns before the IP is looked at, as this kind contacts no server and needs no detour.
  if (address->kind == Kind::kRcode)
    return std::unique_ptr<DnsUpstream>(std::make_unique<RcodeUpstream>(address->rcode));
  if (address->ip.v6)
    return Error{"dns server \"" + options.tag + "\": IPv6 servers are not reachable"};
  const auto& b = address->ip.bytes;
  packet::Endpoint server{
      {uint32_t{b[0]} << 24 | uint32_t{b[1]} << 16 | uint32_t{b[2]} << 8 | b[3]}, address->port};
  // Only the tag is stored. Whether such an outbound exists is found out at each exchange, so an
  // unknown tag fails there and not here.
  std::string detour = options.detour.empty() ? std::move(directTag) : options.detour;
  if (address->kind == Kind::kTcp)
    return std::unique_ptr<DnsUpstream>(
        std::make_unique<TcpUpstream>(server, outboundOf, std::move(detour)));
  return std::unique_ptr<DnsUpstream>(
      std::make_unique<UdpUpstream>(server, outboundOf, std::move(detour)));
}

}  // namespace vantun::dns

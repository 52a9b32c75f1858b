// The vless and vmess outbounds as the engine uses them (its event loop, its streams and
// datagram channels) against Debian's v2ray on loopback, an XUDP server of our own, and servers
// that misbehave. Every log line is kept and checked for the user id.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/rand.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <asio/io_context.hpp>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "engine/flow/metadata.h"
#include "engine/log/drop_counter.h"
#include "engine/log/logger.h"
#include "engine/outbound/literal_host_resolver.h"
#include "engine/outbound/outbound_factory.h"
#include "engine/outbound/proxy_packet_conn.h"
#include "engine/outbound/socket_policy.h"
#include "engine/outbound/xudp_global_ids.h"
#include "engine/proxy/mux_frame.h"
#include "engine/proxy/vless_header.h"
#include "tests/proxy/loopback_peers.h"
#include "tests/proxy/test_ids.h"
#include "tests/proxy/v2ray_server.h"
#include "tests/proxy/xudp_server.h"

namespace vantun {
namespace {

using proxy::Bytes;
using proxy::testing::freeLoopbackPort;
using proxy::testing::kTestUserIdText;
using proxy::testing::TcpEcho;
using proxy::testing::UdpEcho;
using proxy::testing::UdpWitness;
using proxy::testing::V2rayServer;

constexpr uint32_t kLoopback = 0x7f000001;

// Has to expand in the test body itself: GTEST_SKIP returns from the function it stands in, so
// within a helper it would leave only the helper.
#define SKIP_WITHOUT_V2RAY() \
  if (!proxy::testing::v2rayInstalled()) GTEST_SKIP() << "no " << proxy::testing::kV2rayPath

Bytes randomBytes(size_t size) {
  Bytes bytes(size);
  RAND_bytes(bytes.data(), static_cast<int>(size));
  return bytes;
}

// A non-blocking read with nothing ready may be reported under either name; both mean wait and try
// again, not failure.
bool wouldBlock(const std::error_code& error) {
  return error == asio::error::would_block || error == asio::error::try_again;
}

// One engine loop with the services outbounds get, and its log.
class Loop {
 public:
  Loop()
      : logger_(LogLevel::info, false,
                [this](std::string_view line) {
                  // The lock keeps a line being added apart from log() walking the vector.
                  std::lock_guard lock(mutex_);
                  lines_.emplace_back(line);
                }),
        services_{io_, policy_, resolver_, logger_} {}

  std::unique_ptr<Outbound> outbound(OutboundOptions options) {
    return makeOutbound(options, services_);
  }

  // Runs `task` on the loop until it finishes or `limit` passes.
  template <class T>
  std::optional<T> run(Task<T> task, std::chrono::seconds limit = std::chrono::seconds(30)) {
    // Stays empty when the limit passes first, so a caller can tell a hang (no value) from a task
    // that finished with an error of its own (a value holding the error).
    std::optional<T> out;
    asio::co_spawn(
        io_, [&]() -> Task<void> { out.emplace(co_await std::move(task)); }, asio::detached);
    runUntil([&] { return out.has_value(); }, limit);
    return out;
  }
  template <class Done>
  void runUntil(Done done, std::chrono::seconds limit = std::chrono::seconds(30)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    // An io_context that has run out of work stays stopped, and would return at once from the next
    // run without this.
    io_.restart();
    // `done` is checked after each handler and at least every 50 ms while the loop is idle, so it
    // may also depend on things that happen outside the loop, such as a datagram reaching a test
    // socket.
    while (!done() && std::chrono::steady_clock::now() < deadline)
      io_.run_one_for(std::chrono::milliseconds(50));
  }

  asio::any_io_executor executor() { return io_.get_executor(); }

  // Tests search this text both for the reason they expect and for the user id, which must not be
  // in it.
  std::string log() {
    std::lock_guard lock(mutex_);
    std::string all;
    for (const auto& line : lines_) all += line + "\n";
    return all;
  }

 private:
  // The order of these members matters. The logger's callback uses `mutex_` and `lines_`, and
  // `services_` is built from `io_`, `policy_`, `resolver_` and `logger_`, so those are
  // constructed before their users and destroyed after them.
  asio::io_context io_;
  SocketPolicy policy_;
  LiteralHostResolver resolver_;
  std::mutex mutex_;
  std::vector<std::string> lines_;
  Logger logger_;
  OutboundServices services_;
};

OutboundOptions proxyOptions(const std::string& type, uint16_t port, bool http,
                             const std::string& security = "") {
  OutboundOptions options;
  options.type = type;
  options.tag = "proxy";
  options.server = "127.0.0.1";
  options.server_port = port;
  options.uuid = kTestUserIdText;
  options.security = security;
  // Two hosts and an empty path: the request head then names one of the hosts and the path "/", as
  // the HttpTransport test checks.
  if (http) options.transport = HttpTransportOptions{"http", {"a.test", "b.test"}, ""};
  return options;
}

Metadata tcpTo(uint16_t port) {
  Metadata metadata;
  metadata.network = Network::tcp;
  metadata.source = {{0xc6120002}, 40000};
  metadata.destination = {{kLoopback}, port};
  return metadata;
}

Metadata udpTo(uint16_t port) {
  Metadata metadata = tcpTo(port);
  metadata.network = Network::udp;
  return metadata;
}

// What a stream gives until its end: the bytes, and whether it ended in order (eof).
struct Received {
  Bytes bytes;
  bool orderly = false;
};

// Tries the read first and waits only when nothing is ready. Only eof counts as an orderly end;
// with another error, or when the wait fails, the bytes read so far are returned with `orderly`
// false.
Task<Received> readToEnd(Stream& stream) {
  Received received;
  std::array<uint8_t, 65536> buffer;
  for (;;) {
    std::error_code error;
    size_t n = stream.readSome(buffer, error);
    if (wouldBlock(error)) {
      if (co_await stream.waitReadable()) co_return received;
      continue;
    }
    if (error == asio::error::eof) {
      received.orderly = true;
      co_return received;
    }
    if (error) co_return received;
    received.bytes.insert(received.bytes.end(), buffer.begin(), buffer.begin() + n);
  }
}

// Connects, sends `payload`, half-closes and reads until the end.
Task<vantrelo::Result<Received>> exchange(Outbound& outbound, Metadata metadata, Bytes payload) {
  // A failed connect or write becomes the error of the result. A failure while reading does not:
  // it comes back as a value whose `orderly` is false, so callers have to check both.
  auto stream = co_await outbound.connect(metadata);
  if (!stream) co_return stream.error();
  if (!payload.empty()) {
    if (auto error = co_await (*stream)->writeAll(payload))
      co_return vantrelo::Error{"write: " + error.message()};
  }
  (*stream)->shutdownWrite();
  co_return co_await readToEnd(**stream);
}

// One outbound set-up for the parameterised tests; `security` is the VMess cipher and is empty for
// VLESS.
struct Case {
  const char* name;
  const char* type;
  bool http;
  const char* security;
};

class ThroughV2ray : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    // A skip or a failed assertion here keeps the test body from running, so the bodies use
    // `outbound_` without checking it. TearDown still runs, and then finds no user id in the log
    // either.
    if (!proxy::testing::v2rayInstalled()) GTEST_SKIP() << "no " << proxy::testing::kV2rayPath;
    port_ = freeLoopbackPort();
    std::string inbound =
        std::string(GetParam().type) == "vless"
            ? proxy::testing::vlessInbound(port_, kTestUserIdText, GetParam().http)
            : proxy::testing::vmessInbound(port_, kTestUserIdText, GetParam().http);
    // The server's inbound and the outbound below must agree on type, port, user id and HTTP
    // transport, so both are built from the same parameter.
    server_ = std::make_unique<V2rayServer>(inbound, port_);
    ASSERT_TRUE(server_->ok());
    outbound_ =
        loop_.outbound(proxyOptions(GetParam().type, port_, GetParam().http, GetParam().security));
  }
  void TearDown() override { EXPECT_EQ(loop_.log().find(kTestUserIdText), std::string::npos); }

  // Declared first and so destroyed last, after the outbound that was made from its services.
  Loop loop_;
  uint16_t port_ = 0;
  std::unique_ptr<V2rayServer> server_;
  std::unique_ptr<Outbound> outbound_;
};

// Large writes both ways, the half-close carried to the echo server and its close back.
TEST_P(ThroughV2ray, EchoesAndHalfCloses) {
  TcpEcho echo;
  // 1 MiB is far more than the 64 KiB buffers on both sides, so the data goes through in many
  // reads and writes.
  Bytes payload = randomBytes(1 << 20);
  auto result = loop_.run(exchange(*outbound_, tcpTo(echo.port()), payload));
  // Two ways to fail: no result means the time limit passed, and a result without a value means
  // connecting or writing failed.
  ASSERT_TRUE(result && *result) << (result ? result->error().text : "hung") << loop_.log();
  EXPECT_TRUE((*result)->orderly);
  // Compared inside EXPECT_TRUE so that a mismatch prints the size received and not a megabyte of
  // bytes.
  EXPECT_TRUE((*result)->bytes == payload) << (*result)->bytes.size();
}

TEST_P(ThroughV2ray, ManyConnectionsAtOnce) {
  TcpEcho echo;
  constexpr int kConnections = 50;
  Bytes payload = randomBytes(64 * 1024);
  // Plain ints are enough: the coroutines run on the test's own thread, inside runUntil.
  int intact = 0, finished = 0;
  for (int i = 0; i < kConnections; ++i) {
    asio::co_spawn(
        loop_.executor(),
        [&]() -> Task<void> {
          auto result = co_await exchange(*outbound_, tcpTo(echo.port()), payload);
          if (result && result->bytes == payload) ++intact;
          ++finished;
        },
        asio::detached);
  }
  // Waits for `finished`, not `intact`, so a broken connection shows up in the count below at once
  // and does not use up the whole limit.
  loop_.runUntil([&] { return finished == kConnections; });
  EXPECT_EQ(intact, kConnections) << loop_.log();
}

// UDP with VLESS command 2 or VMess: one destination per flow, the reply from it.
TEST_P(ThroughV2ray, UdpExchange) {
  UdpEcho echo;
  auto conn = loop_.run(outbound_->listenPacket(udpTo(echo.port())));
  ASSERT_TRUE(conn && *conn) << loop_.log();
  std::vector<std::pair<packet::Endpoint, std::string>> replies;
  (**conn)->start([&](const packet::Endpoint& from, std::span<const uint8_t> data) {
    replies.emplace_back(from, std::string(data.begin(), data.end()));
  });
  std::string ping = "ping";
  // A datagram may get lost, so there are up to three tries of 3 s each; the first reply ends
  // them.
  for (int attempt = 0; attempt < 3 && replies.empty(); ++attempt) {
    (**conn)->send({{kLoopback}, echo.port()}, {reinterpret_cast<const uint8_t*>(ping.data()), 4});
    loop_.runUntil([&] { return !replies.empty(); }, std::chrono::seconds(3));
  }
  ASSERT_FALSE(replies.empty()) << loop_.log();
  // The prefix shows that the datagram went through the echo server and was not merely looped back
  // on the way.
  EXPECT_EQ(replies[0].second, "echo:ping");
  EXPECT_EQ(replies[0].first.port, echo.port());
  (**conn)->close();
}

// gtest needs these names to be unique and made of letters, digits and underscores, since they
// become part of the test names.
INSTANTIATE_TEST_SUITE_P(Outbounds, ThroughV2ray,
                         ::testing::Values(Case{"vless_plain", "vless", false, ""},
                                           Case{"vless_http", "vless", true, ""},
                                           Case{"vmess_aes_http", "vmess", true, "aes-128-gcm"},
                                           Case{"vmess_chacha_http", "vmess", true,
                                                "chacha20-poly1305"},
                                           Case{"vmess_none_plain", "vmess", false, "none"}),
                         [](const auto& param) { return std::string(param.param.name); });

// A listener on loopback whose connections a thread serves with `serve(fd)`.
class LoopbackServer {
 public:
  explicit LoopbackServer(std::function<void(int)> serve) : serve_(std::move(serve)) {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    // Listening starts before the constructor returns, so a client may connect right away; the
    // kernel queues it until the thread accepts.
    listen(listener_, 64);
    thread_ = std::thread([this] {
      while (!stop_) {
        pollfd p{listener_, POLLIN, 0};
        if (poll(&p, 1, 50) <= 0) continue;
        int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        connections_.emplace_back([this, fd] {
          // The descriptor is closed as soon as `serve` returns, so returning is how a test's
          // server ends a connection.
          serve_(fd);
          close(fd);
        });
      }
    });
  }
  ~LoopbackServer() {
    stop_ = true;
    thread_.join();
    // Waits for each `serve` call to return: one that does not would hang the test here.
    for (auto& connection : connections_) connection.join();
    close(listener_);
  }
  uint16_t port() const { return port_; }

 private:
  std::function<void(int)> serve_;
  int listener_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::vector<std::thread> connections_;
};

// Reads what arrives within `ms` (at most 64 KiB).
Bytes readFor(int fd, int ms) {
  Bytes bytes(65536);
  pollfd p{fd, POLLIN, 0};
  // An empty result stands alike for a time-out, the end of the stream and a failed read. There is
  // one read only, so the caller gets what has arrived by then.
  if (poll(&p, 1, ms) <= 0) return {};
  ssize_t n = read(fd, bytes.data(), bytes.size());
  bytes.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return bytes;
}

void writeFully(int fd, proxy::ByteView bytes) {
  // An empty view writes nothing, which is how a server that answers with `nothing` comes down to
  // a plain close.
  while (!bytes.empty()) {
    ssize_t n = write(fd, bytes.data(), bytes.size());
    if (n <= 0) return;
    bytes = bytes.subspan(static_cast<size_t>(n));
  }
}

class Xudp : public ::testing::Test {
 protected:
  void SetUp() override {
    OutboundOptions options = proxyOptions("vless", server_.port(), false);
    // Selects XUDP for UDP flows; the VLESS cases above leave it unset and get command 2, with its
    // single destination.
    options.packet_encoding = "xudp";
    outbound_ = loop_.outbound(options);
  }
  void TearDown() override { EXPECT_EQ(loop_.log().find(kTestUserIdText), std::string::npos); }

  // A flow's channel to `peer`, started, its replies ignored.
  std::unique_ptr<PacketConn> open(const Metadata& flow) {
    auto conn = loop_.run(outbound_->listenPacket(flow));
    if (!conn || !*conn) {
      // ADD_FAILURE records the failure but does not stop the test, so callers assert on the
      // pointer before they use it.
      ADD_FAILURE() << loop_.log();
      return nullptr;
    }
    (**conn)->start([](const packet::Endpoint&, std::span<const uint8_t>) {});
    // Takes the channel out of the optional and the result around it; the test owns it from here
    // on.
    return std::move(**conn);
  }
  void send(PacketConn& conn, const UdpWitness& peer, const Bytes& datagram) {
    conn.send({{kLoopback}, peer.port()}, datagram);
  }
  // The next datagram `peer` hears, the loop running meanwhile.
  std::optional<UdpWitness::Heard> hear(UdpWitness& peer) {
    std::optional<UdpWitness::Heard> heard;
    // `next` blocks the thread that also runs the loop, so it gets only 20 ms at a time; between
    // two calls the loop can push the datagram out and read from the server. The condition also
    // stores what was heard.
    loop_.runUntil([&] { return (heard = peer.next(20)).has_value(); }, std::chrono::seconds(5));
    return heard;
  }
  // The port `peer` heard `text` from; 0 when it heard something else or nothing.
  uint16_t heardFrom(UdpWitness& peer, const std::string& text) {
    auto heard = hear(peer);
    if (!heard) return 0;
    EXPECT_EQ(std::string(heard->data.begin(), heard->data.end()), text);
    return heard->port;
  }

  // Destroyed in reverse order: the outbound first, then the server, which joins its threads, and
  // last the loop whose services the outbound was given.
  Loop loop_;
  LoopbackServer server_{proxy::testing::serveXudp};
  std::unique_ptr<Outbound> outbound_;
};

Bytes text(const std::string& t) { return Bytes(t.begin(), t.end()); }

// Every connection a flow opens names the flow's global id, so the server hands it the same
// socket: the game server keeps seeing one address and port, whether the flow reconnects while
// its old connection still stands (a change of network) or after it closed.
TEST_F(Xudp, AFlowKeepsItsServerSocketAcrossConnectionsAnotherSourceDoesNot) {
  UdpWitness peer;
  const Metadata flow = udpTo(peer.port());
  auto first = open(flow);
  ASSERT_TRUE(first);
  send(*first, peer, text("1"));
  // The peer sees the port of the server's socket, not the client's, so an equal port later on
  // means that the server used the same socket again.
  uint16_t port = heardFrom(peer, "1");
  ASSERT_NE(port, 0);

  auto second = open(flow);
  ASSERT_TRUE(second);
  send(*second, peer, text("2"));
  EXPECT_EQ(heardFrom(peer, "2"), port) << "reconnected while the first connection stands";
  first->close();
  second->close();
  auto third = open(flow);
  ASSERT_TRUE(third);
  send(*third, peer, text("3"));
  EXPECT_EQ(heardFrom(peer, "3"), port) << "reconnected after the connections closed";

  Metadata other = flow;
  // Port 40001 in place of 40000 and nothing else: the source port alone must be enough for a
  // different global id.
  other.source.port = static_cast<uint16_t>(flow.source.port + 1);
  auto fourth = open(other);
  ASSERT_TRUE(fourth);
  send(*fourth, peer, text("4"));
  uint16_t otherPort = heardFrom(peer, "4");
  EXPECT_NE(otherPort, 0);
  EXPECT_NE(otherPort, port) << "another source";
  third->close();
  fourth->close();
}

// Current servers end the whole connection on a frame with more than 8,192 bytes of data.
TEST_F(Xudp, DropsADatagramOver8192BytesAndTheConnectionAndOtherFlowsGoOn) {
  UdpWitness peer;
  auto conn = open(udpTo(peer.port()));
  ASSERT_TRUE(conn);
  send(*conn, peer, text("first"));
  EXPECT_NE(heardFrom(peer, "first"), 0);
  // Sent ahead of the datagram that fits. Had it been passed on, the peer would hear 8193 times
  // 'y' first, and the comparison below would fail.
  send(*conn, peer, Bytes(8193, 'y'));
  send(*conn, peer, Bytes(8192, 'x'));
  auto heard = hear(peer);
  ASSERT_TRUE(heard);
  EXPECT_EQ(heard->data, Bytes(8192, 'x'));
  // Shows that the connection outlives the drop; the second flow after it shows the same for its
  // neighbours.
  send(*conn, peer, text("after"));
  EXPECT_NE(heardFrom(peer, "after"), 0);

  Metadata other = udpTo(peer.port());
  other.source.port = static_cast<uint16_t>(other.source.port + 1);
  auto second = open(other);
  ASSERT_TRUE(second);
  send(*second, peer, text("other flow"));
  EXPECT_NE(heardFrom(peer, "other flow"), 0);
  // One drop in the whole log: the datagram of exactly 8192 bytes must not be counted.
  EXPECT_NE(loop_.log().find("proxy: 1 UDP datagrams over 8192 bytes dropped (1 in all)"),
            std::string::npos)
      << loop_.log();
  conn->close();
  second->close();
}

// XUDP, VLESS command 2 and VMess alike: the servers' bound, counted where it is passed.
TEST(ProxyFraming, EveryUdpPathCarries8192BytesAndDropsAndCountsMore) {
  std::vector<std::string> lines;
  Logger logger(LogLevel::info, false, [&](std::string_view line) { lines.emplace_back(line); });
  const packet::Endpoint to{{0xcb007114}, 30120};
  using Make = std::function<std::unique_ptr<DatagramFraming>(std::shared_ptr<DropCounter>)>;
  // The flag of makeSingleDestinationFraming is true for VLESS and false for VMess; the counter
  // goes in from outside so that the test can read its total.
  const std::pair<const char*, Make> paths[] = {
      {"xudp", [](auto c) { return makeXudpFraming(proxy::XudpGlobalId{1}, c); }},
      {"vless", [&](auto c) { return makeSingleDestinationFraming(to, true, c); }},
      {"vmess", [&](auto c) { return makeSingleDestinationFraming(to, false, c); }},
  };
  for (const auto& [name, make] : paths) {
    // A new counter for each path, since a shared one would add the totals up.
    auto oversize = std::make_shared<DropCounter>(logger, name, "UDP datagrams over 8192 bytes");
    auto framing = make(oversize);
    // Two sizes over the bound and two within it, the first just one byte over and the third
    // exactly on it; hence the total of 2 below.
    for (size_t size : {size_t{8193}, size_t{65535}, size_t{8192}, size_t{1}}) {
      Bytes out;
      framing->frame(to, Bytes(size, 'x'), out);
      // A dropped datagram leaves `out` empty; framing has no other way to report it than this and
      // the counter.
      EXPECT_EQ(out.empty(), size > 8192) << name << " " << size;
      if (!out.empty()) {
        EXPECT_GE(out.size(), size) << name;
      }
    }
    EXPECT_EQ(oversize->total(), 2u) << name;
  }
  ASSERT_FALSE(lines.empty());
  // The first line comes from the first path and its 8193-byte datagram: the first drop is logged
  // at once and not held back for a later summary.
  EXPECT_NE(lines[0].find("xudp: 1 UDP datagrams over 8192 bytes dropped"), std::string::npos)
      << lines[0];
}

TEST(XudpGlobalIds, StablePerSourceAndOutboundDistinctOtherwise) {
  // A key the test knows, so that a second object made with it can be expected to give the same
  // ids.
  XudpGlobalIds::Key key{};
  key[0] = 7;
  const XudpGlobalIds ids(key);
  const packet::Endpoint source{{0xc6120002}, 40000};
  const proxy::XudpGlobalId id = ids.of("proxy", source);
  // An all-zero id is read as no id at all, so a flow that had it could not be recognised when it
  // reconnects.
  EXPECT_NE(id, proxy::XudpGlobalId{});
  EXPECT_EQ(XudpGlobalIds(key).of("proxy", source), id) << "the same key and source";
  // Each row changes one input and keeps the rest: port, address, outbound tag or key. The object
  // made without a key has one of its own, so its ids differ from those made with the test's key.
  const std::pair<const char*, proxy::XudpGlobalId> others[] = {
      {"another port", ids.of("proxy", {{0xc6120002}, 40001})},
      {"another address", ids.of("proxy", {{0xc6120003}, 40000})},
      {"another outbound", ids.of("proxy2", source)},
      {"another key (engine start)", XudpGlobalIds().of("proxy", source)},
  };
  for (const auto& [what, other] : others) EXPECT_NE(other, id) << what;
}

TEST_F(Xudp, OneFlowReachesThreePeersAndHearsEachFromItsOwnAddress) {
  UdpEcho peers[3];
  // The flow is opened towards the first peer only; the other two are reached through the same
  // channel by naming them in send().
  auto conn = loop_.run(outbound_->listenPacket(udpTo(peers[0].port())));
  ASSERT_TRUE(conn && *conn) << loop_.log();
  std::map<uint16_t, std::string> replies;
  (**conn)->start([&](const packet::Endpoint& from, std::span<const uint8_t> data) {
    // Keyed by the port the reply came from, so a second echo after a retry replaces the first and
    // the size still counts distinct peers.
    if (from.address.value == kLoopback) replies[from.port] = std::string(data.begin(), data.end());
  });
  for (int attempt = 0; attempt < 3 && replies.size() < 3; ++attempt) {
    for (auto& peer : peers) {
      std::string text = "to " + std::to_string(peer.port());
      (**conn)->send({{kLoopback}, peer.port()},
                     {reinterpret_cast<const uint8_t*>(text.data()), text.size()});
    }
    loop_.runUntil([&] { return replies.size() == 3; }, std::chrono::seconds(3));
  }
  ASSERT_EQ(replies.size(), 3u) << loop_.log();
  // The text carries the port it was sent to, so a reply credited to the wrong peer would not
  // match.
  for (auto& peer : peers)
    EXPECT_EQ(replies[peer.port()], "echo:to " + std::to_string(peer.port()));
  (**conn)->close();
}

TEST_F(Xudp, TenThousandDatagramsArriveInOrderAndIntact) {
  UdpEcho peer;
  auto conn = loop_.run(outbound_->listenPacket(udpTo(peer.port())));
  ASSERT_TRUE(conn && *conn) << loop_.log();
  auto datagram = [](uint32_t sequence) {
    Bytes bytes(200);
    for (size_t i = 0; i < bytes.size(); ++i)
      bytes[i] = static_cast<uint8_t>(sequence * 31 + i * 7);
    // Makes each datagram distinct. The pattern keeps only the low byte of the sum and so repeats
    // after 256 sequence numbers: 0 and 256 would otherwise be equal.
    std::memcpy(bytes.data(), &sequence, 4);
    return bytes;
  };
  std::vector<Bytes> received;
  (**conn)->start([&](const packet::Endpoint&, std::span<const uint8_t> data) {
    received.emplace_back(data.begin(), data.end());
  });
  constexpr uint32_t kCount = 10000, kBatch = 100;
  // The next batch of 100 waits for all echoes of the one before, so at most 100 datagrams are
  // under way and socket buffers are not flooded; a missing one then points to the proxy code.
  for (uint32_t sent = 0; sent < kCount; sent += kBatch) {
    for (uint32_t i = sent; i < sent + kBatch; ++i)
      (**conn)->send({{kLoopback}, peer.port()}, datagram(i));
    loop_.runUntil([&] { return received.size() >= sent + kBatch; }, std::chrono::seconds(10));
    ASSERT_EQ(received.size(), sent + kBatch) << "a datagram was lost on loopback";
  }
  for (uint32_t i = 0; i < kCount; ++i) {
    Bytes expected = {'e', 'c', 'h', 'o', ':'};
    Bytes body = datagram(i);
    expected.insert(expected.end(), body.begin(), body.end());
    // Position i must hold datagram i, so a changed order fails here just as damaged bytes do.
    ASSERT_TRUE(received[i] == expected) << "datagram " << i;
  }
  (**conn)->close();
}

// A server that fails in one way; the application's connection ends with a reset or its
// connect fails, and the reason is one log line (or the connect error the dispatcher logs).
struct Failure {
  const char* name;
  const char* type;
  bool http;
  std::function<void(int fd)> serve;  // what the server does with the connection
  // A part of the text to look for, in the log and the connect error taken together.
  const char* expected;
};

class FailingServer : public ::testing::TestWithParam<Failure> {};

TEST_P(FailingServer, EndsOnlyThatConnectionWithAReason) {
  const Failure& failure = GetParam();
  Loop loop;
  LoopbackServer server(failure.serve);
  auto outbound = loop.outbound(proxyOptions(failure.type, server.port(), failure.http));
  TcpEcho echo;
  auto result = loop.run(exchange(*outbound, tcpTo(echo.port()), randomBytes(1000)));
  ASSERT_TRUE(result);
  // Connecting may succeed before the server's failure shows. In that case the application must
  // not see eof, or it would take a cut-off answer for a complete one.
  if (*result) {
    EXPECT_FALSE((*result)->orderly);
  }
  // Depending on when the server fails, the reason is in the log or in the returned error; joined,
  // one search covers both.
  std::string said = loop.log() + (*result ? "" : result->error().text);
  EXPECT_NE(said.find(failure.expected), std::string::npos) << said;
  EXPECT_EQ(said.find(kTestUserIdText), std::string::npos);
}

// Reads the request, answers `reply` and closes.
std::function<void(int)> answering(Bytes (*reply)()) {
  return [reply](int fd) {
    // Taking the request out of the receive buffer first makes the close an ordinary end of
    // stream. Closing with bytes unread would reset the connection, which is the case
    // resettingUnread covers.
    readFor(fd, 2000);
    writeFully(fd, reply());
  };
}
Bytes garbage() {
  Bytes bytes = randomBytes(64);
  bytes[0] = 0x7f;  // never a VLESS version, never a valid sealed length
  return bytes;
}
Bytes nothing() { return {}; }
Bytes notFound() {
  std::string text = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n";
  return Bytes(text.begin(), text.end());
}
// Closes with the request still unread, so the kernel resets the connection instead of ending it.
void resettingUnread(int fd) {
  uint8_t first = 0;
  // One byte shows that the request has begun to arrive. Reading more could empty the buffer and
  // turn the reset into an ordinary end.
  if (read(fd, &first, 1) != 1) return;
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the rest arrives unread
}

// Expected for an ordinary end and for a reset alike: either way no response header came.
constexpr const char* kClosedEarly = "closed the connection before its response header";

INSTANTIATE_TEST_SUITE_P(
    Cases, FailingServer,
    ::testing::Values(
        Failure{"vless_garbage", "vless", false, answering(garbage), "response header"},
        Failure{"vmess_garbage", "vmess", false, answering(garbage), "response header"},
        Failure{"vless_closes_after_header", "vless", false, answering(nothing), kClosedEarly},
        Failure{"vmess_closes_after_header", "vmess", true, answering(nothing), kClosedEarly},
        Failure{"vless_resets_unread", "vless", false, resettingUnread, kClosedEarly},
        Failure{"vless_http_resets_unread", "vless", true, resettingUnread, kClosedEarly},
        Failure{"vless_http_404", "vless", true, answering(notFound), "HTTP transport"},
        Failure{"vmess_http_404", "vmess", true, answering(notFound), "HTTP transport"}),
    [](const auto& param) { return std::string(param.param.name); });

TEST(ServerUnreachable, DownOrUnresolvableFailsTheConnect) {
  Loop loop;
  // Nothing listens on this port, so the kernel refuses the connection.
  uint16_t closedPort = freeLoopbackPort();
  OutboundOptions down = proxyOptions("vless", closedPort, false);
  OutboundOptions unresolvable = proxyOptions("vmess", 10086, true);
  // `.invalid` is a reserved top-level domain, so this name is not one that can resolve.
  unresolvable.server = "proxy.invalid";
  struct {
    OutboundOptions options;
    const char* expected;
  } cases[] = {{down, "connect: Connection refused"}, {unresolvable, "cannot resolve"}};
  for (auto& c : cases) {
    auto outbound = loop.outbound(c.options);
    // Port 9 is never contacted: the connection to the proxy server fails first.
    auto stream = loop.run(outbound->connect(tcpTo(9)));
    ASSERT_TRUE(stream);
    ASSERT_FALSE(*stream);
    EXPECT_NE(stream->error().text.find(c.expected), std::string::npos) << stream->error().text;
    EXPECT_EQ(stream->error().text.find(kTestUserIdText), std::string::npos);
    // A UDP flow also needs the connection to the server, so it has to fail here and not hand out
    // a channel that leads nowhere.
    auto flow = loop.run(outbound->listenPacket(udpTo(9)));
    ASSERT_TRUE(flow);
    EXPECT_FALSE(*flow);
  }
}

TEST(WrongUserId, V2rayClosesAndTheConnectionEndsWithAReason) {
  SKIP_WITHOUT_V2RAY();
  // The id the server accepts; the client goes on using the test id, which this server does not
  // know.
  const std::string otherId = "0f0e0d0c-0b0a-4908-8706-050403020100";
  for (const char* type : {"vless", "vmess"}) {
    Loop loop;
    uint16_t port = freeLoopbackPort();
    V2rayServer server(std::string(type) == "vless"
                           ? proxy::testing::vlessInbound(port, otherId, false)
                           : proxy::testing::vmessInbound(port, otherId, false),
                       port);
    ASSERT_TRUE(server.ok());
    TcpEcho echo;
    auto outbound = loop.outbound(proxyOptions(type, port, false));
    auto result = loop.run(exchange(*outbound, tcpTo(echo.port()), randomBytes(100)),
                           std::chrono::seconds(60));
    // Connecting and writing both succeed, since a server does not answer a wrong id with an
    // error. The refusal shows only while reading: no bytes, and an end that is not orderly.
    ASSERT_TRUE(result && *result) << type;
    EXPECT_FALSE((*result)->orderly) << type;
    EXPECT_TRUE((*result)->bytes.empty()) << type;
    EXPECT_NE(loop.log().find("before its response header"), std::string::npos) << loop.log();
    EXPECT_EQ(loop.log().find(kTestUserIdText), std::string::npos);
  }
}

size_t openDescriptors() {
  size_t count = 0;
  // The iterator itself holds a descriptor open while it counts. That adds one to each call alike,
  // so comparing two counts is not affected.
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
    ++count;
  return count;
}

// Reads exactly `size` bytes, or fewer when the stream ends or fails first.
Task<Bytes> readExactly(Stream& stream, size_t size) {
  Bytes bytes;
  std::array<uint8_t, 65536> buffer;
  // Returns without waiting for the end of the stream, which leaves the connection standing for
  // the caller to close.
  while (bytes.size() < size) {
    std::error_code error;
    size_t n = stream.readSome(buffer, error);
    if (wouldBlock(error)) {
      if (co_await stream.waitReadable()) break;
      continue;
    }
    if (error) break;
    bytes.insert(bytes.end(), buffer.begin(), buffer.begin() + n);
  }
  co_return bytes;
}

// Ten thousand connections, fifty at a time, each closed by the application after its
// echo: afterwards the process holds no more descriptors than before.
TEST(ManyConnections, LeaveNoDescriptorBehind) {
  SKIP_WITHOUT_V2RAY();
  for (const char* type : {"vless", "vmess"}) {
    Loop loop;
    uint16_t port = freeLoopbackPort();
    V2rayServer server(std::string(type) == "vless"
                           ? proxy::testing::vlessInbound(port, kTestUserIdText, false)
                           : proxy::testing::vmessInbound(port, kTestUserIdText, false),
                       port);
    ASSERT_TRUE(server.ok());
    TcpEcho echo;
    auto outbound = loop.outbound(proxyOptions(type, port, false, "aes-128-gcm"));
    Bytes payload = randomBytes(1024);
    // The loop's own descriptors come with its first socket.
    auto warmUp = loop.run(exchange(*outbound, tcpTo(echo.port()), payload));
    ASSERT_TRUE(warmUp && *warmUp);
    // Taken after the warm-up and with both servers running, so what is above this number later
    // was left by the connections counted below.
    size_t before = openDescriptors();
    constexpr int kTotal = 10000, kAtOnce = 50;
    int started = 0, finished = 0, intact = 0;
    // Each connection that finishes starts the next one, which keeps fifty under way until 10000
    // have been started. It is a std::function so that the coroutine can call it by name.
    std::function<void()> next = [&] {
      if (started == kTotal) return;
      ++started;
      asio::co_spawn(
          loop.executor(),
          [&]() -> Task<void> {
            auto stream = co_await outbound->connect(tcpTo(echo.port()));
            // writeAll returns an error code, so `!` means it succeeded; the echo is read only
            // then.
            if (stream && !co_await (*stream)->writeAll(payload) &&
                co_await readExactly(**stream, payload.size()) == payload)
              ++intact;
            if (stream) (*stream)->close();
            // Counted for failed connections as well, since the wait below would otherwise run to
            // its limit after a single failure.
            ++finished;
            next();
          },
          asio::detached);
    };
    for (int i = 0; i < kAtOnce; ++i) next();
    loop.runUntil([&] { return finished == kTotal; }, std::chrono::seconds(100));
    // v2ray turns away about one VMess request in a thousand in a burst this long (closing before
    // its response header, each such end logged); VLESS requests it takes every time.
    if (std::string(type) == "vless") {
      EXPECT_EQ(intact, kTotal);
    } else {
      // At least 9900 of the 10000.
      EXPECT_GE(intact, kTotal - kTotal / 100);
    }
    // The echo server's ends (in this process too) close once v2ray has closed its side.
    for (int i = 0; i < 300 && openDescriptors() > before; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // By now up to 300 waits of 50 ms, 15 s in all, have given the closing ends time. Fewer than
    // before is fine too, as ends of the warm-up may still have been open when `before` was taken.
    EXPECT_LE(openDescriptors(), before) << type;
  }
}

// The http transport's request as a server sees it: path "/" and a Host from the list, chosen
// anew per connection.
TEST(HttpTransport, RequestHeadNamesPathAndAHostFromTheList) {
  // Each connection is served on its own thread, and they all add to the two sets. The server is
  // declared after these, so its threads are joined before the sets go away.
  std::mutex mutex;
  std::set<std::string> hosts, requestLines;
  LoopbackServer server([&](int fd) {
    Bytes head = readFor(fd, 2000);
    std::string text(head.begin(), head.end());
    std::lock_guard lock(mutex);
    requestLines.insert(text.substr(0, text.find("\r\n")));
    auto at = text.find("\r\nHost: ");
    if (at != std::string::npos) {
      // Skips the 8 characters of "\r\nHost: ".
      at += 8;
      hosts.insert(text.substr(at, text.find("\r\n", at) - at));
    }
    // The refusal ends the exchange quickly; only the request matters here, so its result is
    // ignored.
    writeFully(fd, notFound());
  });
  Loop loop;
  for (const char* type : {"vless", "vmess"}) {
    auto outbound = loop.outbound(proxyOptions(type, server.port(), true));
    // 16 connections for each type, 32 in all. If both hosts are equally likely, one of them stays
    // unseen with a chance of 2 in 2^32.
    for (int i = 0; i < 16; ++i) loop.run(exchange(*outbound, tcpTo(9), randomBytes(10)));
  }
  // Threads of the server may still be running at this point, so the sets are read under the lock
  // too.
  std::lock_guard lock(mutex);
  EXPECT_EQ(hosts, (std::set<std::string>{"a.test", "b.test"}));
  EXPECT_EQ(requestLines, (std::set<std::string>{"PUT / HTTP/1.1"}));
}

}  // namespace
}  // namespace vantun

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
#include <map>
#include <string>
#include <thread>

#include "engine/dns/literal_host_resolver.h"
#include "engine/log/logger.h"
#include "engine/outbound/outbound_factory.h"
#include "engine/outbound/socket_policy.h"
#include "engine/proxy/mux_frame.h"
#include "engine/proxy/vless_header.h"
#include "engine/router/metadata.h"
#include "tests/proxy/loopback_peers.h"
#include "tests/proxy/test_ids.h"
#include "tests/proxy/v2ray_server.h"

namespace vantun {
namespace {

using proxy::Bytes;
using proxy::testing::freeLoopbackPort;
using proxy::testing::kTestUserIdText;
using proxy::testing::TcpEcho;
using proxy::testing::UdpEcho;
using proxy::testing::V2rayServer;

constexpr uint32_t kLoopback = 0x7f000001;

#define SKIP_WITHOUT_V2RAY() \
  if (!proxy::testing::v2rayInstalled()) GTEST_SKIP() << "no " << proxy::testing::kV2rayPath

Bytes randomBytes(size_t size) {
  Bytes bytes(size);
  RAND_bytes(bytes.data(), static_cast<int>(size));
  return bytes;
}

bool wouldBlock(const std::error_code& error) {
  return error == asio::error::would_block || error == asio::error::try_again;
}

// One engine loop with the services outbounds get, and its log.
class Loop {
 public:
  Loop()
      : logger_(LogLevel::info, false,
                [this](std::string_view line) {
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
    std::optional<T> out;
    asio::co_spawn(
        io_, [&]() -> Task<void> { out.emplace(co_await std::move(task)); }, asio::detached);
    runUntil([&] { return out.has_value(); }, limit);
    return out;
  }
  template <class Done>
  void runUntil(Done done, std::chrono::seconds limit = std::chrono::seconds(30)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    io_.restart();
    while (!done() && std::chrono::steady_clock::now() < deadline)
      io_.run_one_for(std::chrono::milliseconds(50));
  }

  asio::any_io_executor executor() { return io_.get_executor(); }

  std::string log() {
    std::lock_guard lock(mutex_);
    std::string all;
    for (const auto& line : lines_) all += line + "\n";
    return all;
  }

 private:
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
  auto stream = co_await outbound.connect(metadata);
  if (!stream) co_return stream.error();
  if (!payload.empty()) {
    if (auto error = co_await (*stream)->writeAll(payload))
      co_return vantrelo::Error{"write: " + error.message()};
  }
  (*stream)->shutdownWrite();
  co_return co_await readToEnd(**stream);
}

struct Case {
  const char* name;
  const char* type;
  bool http;
  const char* security;
};

class ThroughV2ray : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    if (!proxy::testing::v2rayInstalled()) GTEST_SKIP() << "no " << proxy::testing::kV2rayPath;
    port_ = freeLoopbackPort();
    std::string inbound =
        std::string(GetParam().type) == "vless"
            ? proxy::testing::vlessInbound(port_, kTestUserIdText, GetParam().http)
            : proxy::testing::vmessInbound(port_, kTestUserIdText, GetParam().http);
    server_ = std::make_unique<V2rayServer>(inbound, port_);
    ASSERT_TRUE(server_->ok());
    outbound_ =
        loop_.outbound(proxyOptions(GetParam().type, port_, GetParam().http, GetParam().security));
  }
  void TearDown() override { EXPECT_EQ(loop_.log().find(kTestUserIdText), std::string::npos); }

  Loop loop_;
  uint16_t port_ = 0;
  std::unique_ptr<V2rayServer> server_;
  std::unique_ptr<Outbound> outbound_;
};

// Large writes both ways, the half-close carried to the echo server and its close back.
TEST_P(ThroughV2ray, EchoesAndHalfCloses) {
  TcpEcho echo;
  Bytes payload = randomBytes(1 << 20);
  auto result = loop_.run(exchange(*outbound_, tcpTo(echo.port()), payload));
  ASSERT_TRUE(result && *result) << (result ? result->error().text : "hung") << loop_.log();
  EXPECT_TRUE((*result)->orderly);
  EXPECT_TRUE((*result)->bytes == payload) << (*result)->bytes.size();
}

TEST_P(ThroughV2ray, ManyConnectionsAtOnce) {
  TcpEcho echo;
  constexpr int kConnections = 50;
  Bytes payload = randomBytes(64 * 1024);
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
  for (int attempt = 0; attempt < 3 && replies.empty(); ++attempt) {
    (**conn)->send({{kLoopback}, echo.port()}, {reinterpret_cast<const uint8_t*>(ping.data()), 4});
    loop_.runUntil([&] { return !replies.empty(); }, std::chrono::seconds(3));
  }
  ASSERT_FALSE(replies.empty()) << loop_.log();
  EXPECT_EQ(replies[0].second, "echo:ping");
  EXPECT_EQ(replies[0].first.port, echo.port());
  (**conn)->close();
}

INSTANTIATE_TEST_SUITE_P(Outbounds, ThroughV2ray,
                         ::testing::Values(Case{"vless_plain", "vless", false, ""},
                                           Case{"vless_http", "vless", true, ""},
                                           Case{"vmess_aes_http", "vmess", true, "aes-128-gcm"},
                                           Case{"vmess_chacha_http", "vmess", true,
                                                "chacha20-poly1305"},
                                           Case{"vmess_none_plain", "vmess", false, "none"}),
                         [](const auto& param) { return std::string(param.param.name); });

}  // namespace
}  // namespace vantun

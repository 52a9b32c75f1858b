// The engine as operators and the application run it: `vantun run -` inside the client namespace
// of a Lab, with auto_route and strict_route, carrying TCP and UDP to a host of the internet
// namespace; then stopped, or killed.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <regex>
#include <sstream>
#include <string>
#include <thread>

#include "configs/config_pieces.h"
#include "engine/route/route_setup.h"
#include "lab.h"
#include "peers.h"

namespace vantun {
namespace {

using namespace std::chrono_literals;
using vantrelo::netns::kServerAddress;
using vantrelo::netns::Lab;

constexpr size_t kDownloadSize = 16 << 20;

// The product's own document for its first variant (auto_route, strict_route, 172.18.0.1/30,
// MTU 9000, "direct" as the route's final outbound), its log raised to debug for failure output.
std::string productDocument() {
  std::string d = vantrelo::configs::buildDocument(0, "");
  d.replace(d.find("\"warn\""), 6, "\"debug\"");
  return d;
}

// A document of our own with the same device, for cases the product's does not cover.
std::string ownDocument() {
  return R"({
    "log": {"level": "info", "timestamp": true},
    "inbounds": [{"type": "tun", "tag": "tun-in", "interface_name": "Vantrelo",
                  "address": ["172.18.0.1/30"], "mtu": 9000, "auto_route": true,
                  "strict_route": true, "stack": "vantun-nat"}],
    "outbounds": [{"tag": "direct", "type": "direct"}, {"tag": "block", "type": "block"}],
    "route": {"auto_detect_interface": true, "final": "direct"}
  })";
}

class EngineProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!vantrelo::netns::canMakeNamespaces()) GTEST_SKIP() << "needs root for namespaces";
    auto created = Lab::create();
    ASSERT_TRUE(created) << created.error().text;
    lab_ = std::move(created.value());
    original_ = lab_->routingState(lab_->client());
    server_ = std::make_unique<vantrelo::netns::BlobServer>(*lab_, kDownloadSize);
    echo_ = std::make_unique<vantrelo::netns::UdpEchoServer>(*lab_);
  }

  void TearDown() override {
    server_.reset();
    echo_.reset();
    lab_.reset();
  }

  // Starts the engine and waits until its routes are in: the last thing a start does.
  pid_t startEngine(const std::string& document, bool strict = true) {
    auto pid = lab_->spawn(lab_->client(), {VANTUN_PATH, "run", "-"}, document);
    EXPECT_TRUE(pid) << pid.error().text;
    if (!pid) return -1;
    engine_ = *pid;
    for (int i = 0; i < 500; ++i) {
      if (routesInstalled(strict)) return *pid;
      if (!lab_->running(*pid)) break;
      std::this_thread::sleep_for(20ms);
    }
    ADD_FAILURE() << "engine did not come up: " << lab_->output(*pid);
    return -1;
  }

  // The device's route in the engine's table and the rules that lead there, IPv4 and IPv6. A
  // killed engine's rules may still be there; its route went with its device.
  bool routesInstalled(bool strict = true) {
    for (const char* family : {"-4", "-6"}) {
      if (!strict && std::string(family) == "-6") continue;
      auto table = engineTable(family);
      auto rules = lab_->exec(lab_->client(), {"ip", family, "rule", "show"}).output;
      if (table.empty() || rules.find("lookup " + table) == std::string::npos) return false;
    }
    return true;
  }

  // The table holding the device's default route, "" when there is none.
  std::string engineTable(const char* family = "-4") {
    auto routes = lab_->exec(lab_->client(),
                             {"ip", family, "route", "show", "table", "all", "dev", "Vantrelo"})
                      .output;
    std::smatch match;
    if (!std::regex_search(routes, match, std::regex(R"(default .*table (\d+))"))) return {};
    return match[1];
  }

  std::optional<int> stopEngine(pid_t pid, int signal) {
    ::kill(pid, signal);
    return lab_->wait(pid, 30s);
  }

  bool deviceExists() {
    return lab_->exec(lab_->client(), {"ip", "link", "show", "Vantrelo"}).status == 0;
  }

  uint64_t counter(const std::string& device, const std::string& name) {
    auto text =
        lab_->exec(lab_->client(), {"cat", "/sys/class/net/" + device + "/statistics/" + name})
            .output;
    return text.empty() ? 0 : std::stoull(text);
  }

  void expectDownload() {
    auto hash =
        vantrelo::netns::downloadHash(*lab_, lab_->client(), kServerAddress, server_->port());
    ASSERT_TRUE(hash) << hash.error().text << "\n" << engineOutput();
    EXPECT_EQ(*hash, vantrelo::netns::sha256Hex(vantrelo::netns::blob(kDownloadSize)));
  }

  std::string engineOutput() { return engine_ > 0 ? "engine: " + lab_->output(engine_) : ""; }

  void expectUdpEcho() {
    std::vector<std::vector<uint8_t>> datagrams;
    for (size_t size : {1, 100, 1472, 8000}) datagrams.push_back(vantrelo::netns::blob(size));
    auto answers = vantrelo::netns::udpExchange(*lab_, lab_->client(), kServerAddress,
                                                echo_->port(), datagrams);
    ASSERT_TRUE(answers) << answers.error().text << "\n" << engineOutput();
    EXPECT_EQ(*answers, datagrams);
  }

  std::unique_ptr<Lab> lab_;
  pid_t engine_ = -1;  // the latest engine started
  std::string original_;
  std::unique_ptr<vantrelo::netns::BlobServer> server_;
  std::unique_ptr<vantrelo::netns::UdpEchoServer> echo_;
};

TEST_F(EngineProcess, CarriesTcpAndUdpThroughTheDeviceAndRestoresTheRoutesOnStop) {
  // Strict reverse-path filtering, as hardened systems set it: what the device hands back still
  // arrives on the interface its source is routed through.
  ASSERT_EQ(lab_->exec(lab_->client(), {"sh", "-c",
                                        "echo 1 > /proc/sys/net/ipv4/conf/all/rp_filter && "
                                        "echo 1 > /proc/sys/net/ipv4/conf/default/rp_filter"})
                .status,
            0);
  pid_t engine = startEngine(productDocument());
  ASSERT_GT(engine, 0);

  auto link = lab_->exec(lab_->client(), {"ip", "-o", "link", "show", "Vantrelo"}).output;
  EXPECT_NE(link.find("mtu 9000"), std::string::npos) << link;
  EXPECT_NE(link.find(",UP"), std::string::npos) << link;
  auto address = lab_->exec(lab_->client(), {"ip", "-o", "-4", "addr", "show", "dev", "Vantrelo"});
  EXPECT_NE(address.output.find("inet 172.18.0.1/30"), std::string::npos) << address.output;

  uint64_t before = counter("Vantrelo", "rx_packets");
  expectDownload();
  // The download came back to the application through the device: its handshake crossed the
  // engine's reader (the segments the system translates itself are not in the device's counts).
  EXPECT_GT(counter("Vantrelo", "rx_packets") - before, 0u);
  expectUdpEcho();

  EXPECT_EQ(stopEngine(engine, SIGTERM), 0) << lab_->output(engine);
  EXPECT_FALSE(deviceExists());
  EXPECT_EQ(lab_->routingState(lab_->client()), original_);
}

// A game that marks its datagrams (EF, for instance) keeps the mark on the engine's own socket,
// where Wi-Fi and routers can still see it.
TEST_F(EngineProcess, MarkedDatagramsLeaveWithTheirCodePoint) {
  ASSERT_GT(startEngine(productDocument()), 0);
  constexpr uint8_t kExpedited = 46;
  vantrelo::netns::DscpWatch watch(*lab_, lab_->internet(), IPPROTO_UDP, echo_->port());
  auto answers = vantrelo::netns::udpExchange(*lab_, lab_->client(), kServerAddress, echo_->port(),
                                              {{'g', 'o'}}, 3, kExpedited);
  ASSERT_TRUE(answers) << answers.error().text << "\n" << engineOutput();
  EXPECT_TRUE(watch.saw(kExpedited));
}

TEST_F(EngineProcess, AKilledEngineLeavesAWorkingNetworkAndTheNextStartCleansUp) {
  pid_t engine = startEngine(productDocument());
  ASSERT_GT(engine, 0);
  auto rules = [&] {
    return lab_->exec(lab_->client(), {"ip", "-4", "rule", "show"}).output +
           lab_->exec(lab_->client(), {"ip", "-6", "rule", "show"}).output;
  };
  std::string running = rules();
  {
    SCOPED_TRACE("through the first engine");
    expectDownload();
  }
  EXPECT_EQ(stopEngine(engine, SIGKILL), -1);

  // The device went with the process; what stayed behind does not get in the way.
  EXPECT_FALSE(deviceExists());
  {
    SCOPED_TRACE("with the engine killed");
    expectDownload();
    expectUdpEcho();
  }

  engine = startEngine(productDocument());
  ASSERT_GT(engine, 0);
  EXPECT_EQ(rules(), running) << "the leftovers were replaced, not added to";
  {
    SCOPED_TRACE("through the second engine");
    expectDownload();
  }
  EXPECT_EQ(stopEngine(engine, SIGTERM), 0) << lab_->output(engine);
  EXPECT_EQ(lab_->routingState(lab_->client()), original_);
}

TEST_F(EngineProcess, FollowsAChangeOfTheDefaultInterface) {
  auto second = lab_->addSecondLink();
  ASSERT_TRUE(second) << second.error().text;
  original_ = lab_->routingState(lab_->client());
  pid_t engine = startEngine(ownDocument());
  ASSERT_GT(engine, 0);
  expectDownload();

  // The network changes under the running engine: the first link goes away.
  ASSERT_EQ(lab_->exec(lab_->client(),
                       {"ip", "route", "replace", "default", "via", "198.18.0.5", "dev", *second})
                .status,
            0);
  ASSERT_EQ(lab_->exec(lab_->client(), {"ip", "link", "set", "cl0", "down"}).status, 0);
  uint64_t before = counter(*second, "rx_bytes");
  // The engine notices within moments; until then a connection may fail.
  vantrelo::Result<std::string> hash = vantrelo::Error{"not tried"};
  for (int attempt = 0; attempt < 50 && !hash; ++attempt) {
    hash = vantrelo::netns::downloadHash(*lab_, lab_->client(), kServerAddress, server_->port());
    if (!hash) std::this_thread::sleep_for(200ms);
  }
  ASSERT_TRUE(hash) << hash.error().text << "\n" << lab_->output(engine);
  EXPECT_EQ(*hash, vantrelo::netns::sha256Hex(vantrelo::netns::blob(kDownloadSize)));
  EXPECT_GE(counter(*second, "rx_bytes") - before, kDownloadSize);
  EXPECT_NE(lab_->output(engine).find("default interface: " + *second), std::string::npos);
  EXPECT_EQ(stopEngine(engine, SIGTERM), 0) << lab_->output(engine);
}

TEST_F(EngineProcess, LeavesOtherProgramsRulesAndTablesAlone) {
  // Another program has rules inside the engine's priority block, one of them of the very form
  // the engine writes, and routes in the table the engine would take first.
  std::string first = std::to_string(kRouteFirstTable);
  for (std::vector<std::string> command : {
           std::vector<std::string>{"ip", "rule", "add", "priority", "7272", "from",
                                    "203.0.113.0/24", "lookup", "main"},
           {"ip", "rule", "add", "priority", "7273", "from", "0.0.0.0/32", "lookup", "main"},
           {"ip", "route", "add", "203.0.113.0/24", "dev", "cl0", "table", first},
       }) {
    auto done = lab_->exec(lab_->client(), command);
    ASSERT_EQ(done.status, 0) << done.output;
  }
  original_ = lab_->routingState(lab_->client());
  pid_t engine = startEngine(productDocument());
  ASSERT_GT(engine, 0);
  EXPECT_NE(engineTable(), first) << "a table another program uses";
  EXPECT_EQ(engineTable("-6"), engineTable());
  expectDownload();
  // Killed, then started again: the next start removes what the first left, and only that.
  EXPECT_EQ(stopEngine(engine, SIGKILL), -1);
  engine = startEngine(productDocument());
  ASSERT_GT(engine, 0);
  expectDownload();
  EXPECT_EQ(stopEngine(engine, SIGTERM), 0) << lab_->output(engine);
  EXPECT_EQ(lab_->routingState(lab_->client()), original_);
  // Each change to the system was logged as it was made.
  auto log = lab_->output(engine);
  for (const char* change :
       {"DEBUG tun: device Vantrelo created", "DEBUG tun: address 172.18.0.1/30",
        "DEBUG route: removed rule 7270 (IPv4) that an earlier run left",
        "DEBUG route: added IPv4 default route into table",
        "DEBUG route: added rule 7275 not iif lo lookup",
        "DEBUG route: removed rule 7273 (IPv6) lookup"}) {
    EXPECT_NE(log.find(change), std::string::npos) << change << "\n" << log;
  }
}

TEST_F(EngineProcess, ASecondEngineFailsWithoutTouchingTheRunningOne) {
  pid_t engine = startEngine(productDocument());
  ASSERT_GT(engine, 0);
  auto rules = lab_->exec(lab_->client(), {"ip", "rule", "show"}).output;
  // Same device name: the second cannot make its device, and must not clean the first's routes
  // away as leftovers.
  auto second = lab_->exec(lab_->client(), {VANTUN_PATH, "run", "-"}, productDocument());
  EXPECT_EQ(second.status, 1);
  EXPECT_NE(second.output.find("Vantrelo"), std::string::npos) << second.output;
  EXPECT_EQ(lab_->exec(lab_->client(), {"ip", "rule", "show"}).output, rules);
  expectDownload();
  EXPECT_GT(counter("Vantrelo", "rx_packets"), 0u) << "still through the device";
  EXPECT_EQ(stopEngine(engine, SIGTERM), 0) << lab_->output(engine);
  EXPECT_EQ(lab_->routingState(lab_->client()), original_);
}

TEST_F(EngineProcess, RoutesWhatStrictRouteAsksAndLetsTheEngineOut) {
  struct Case {
    const char* lookup;  // arguments of `ip route get`
    const char* strict;  // the device it leaves through with strict_route
    const char* loose;   // and without
  };
  const Case cases[] = {
      {"-4 route get 198.19.0.10", "dev Vantrelo", "dev Vantrelo"},
      // The client's own link network: captured only when strict.
      {"-4 route get 198.18.0.1", "dev Vantrelo", "dev cl0"},
      // DNS to the local network is captured either way (the engine answers it later on).
      {"-4 route get 198.18.0.1 ipproto udp dport 53", "dev Vantrelo", "dev Vantrelo"},
      // Answers of a local server to a peer that came in over the link keep their source and
      // leave the way they came (the reverse-path check looks the same way).
      {"-4 route get 198.19.0.10 from 198.18.0.2", "dev cl0", "dev cl0"},
      // The engine's own marked sockets leave normally.
      {"-4 route get 198.19.0.10 mark 7276", "dev cl0", "dev cl0"},
      // IPv6 goes into the device (and no further) when strict; otherwise it has no route here.
      {"-6 route get 2001:db8::1", "dev Vantrelo", "unreachable"},
  };
  for (bool strict : {true, false}) {
    std::string document = ownDocument();
    if (!strict) {
      document.replace(document.find(R"("strict_route": true)"), 20, R"("strict_route": false)");
    }
    pid_t engine = startEngine(document, strict);
    ASSERT_GT(engine, 0);
    for (const auto& c : cases) {
      std::vector<std::string> argv = {"ip"};
      std::istringstream words(c.lookup);
      for (std::string word; words >> word;) argv.push_back(word);
      auto route = lab_->exec(lab_->client(), argv).output;
      const char* expected = strict ? c.strict : c.loose;
      EXPECT_NE(route.find(expected), std::string::npos)
          << (strict ? "strict: " : "not strict: ") << c.lookup << " -> " << route;
    }
    expectDownload();
    EXPECT_EQ(stopEngine(engine, SIGTERM), 0) << lab_->output(engine);
    EXPECT_EQ(lab_->routingState(lab_->client()), original_);
  }
}

TEST_F(EngineProcess, StrictRouteEndsIpv6AtOnceInsteadOfLettingItLeak) {
  // The client has IPv6 on its link; strict_route keeps it from leaving around the IPv4 device,
  // and the engine answers it as unreachable, so a connection or a connected UDP socket fails at
  // once instead of hanging.
  ASSERT_EQ(lab_->exec(lab_->client(),
                       {"ip", "-6", "addr", "add", "2001:db8:1::2/64", "dev", "cl0", "nodad"})
                .status,
            0);
  ASSERT_EQ(lab_->exec(lab_->client(), {"ip", "-6", "route", "add", "default", "via",
                                        "2001:db8:1::1", "dev", "cl0"})
                .status,
            0);
  original_ = lab_->routingState(lab_->client());
  pid_t engine = startEngine(ownDocument());
  ASSERT_GT(engine, 0);
  auto route = lab_->exec(lab_->client(), {"ip", "-6", "route", "get", "2001:db8:2::1"}).output;
  EXPECT_NE(route.find("dev Vantrelo"), std::string::npos) << route;
  int error = lab_->within(lab_->client(), [] {
    int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval limit{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    sockaddr_in6 remote{};
    remote.sin6_family = AF_INET6;
    remote.sin6_port = htons(443);
    ::inet_pton(AF_INET6, "2001:db8:2::1", &remote.sin6_addr);
    int result = ::connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote);
    int saved = result == 0 ? 0 : errno;
    ::close(fd);
    return saved;
  });
  // Dropped, it would have run into the time limit (EINPROGRESS) instead.
  EXPECT_EQ(error, ENETUNREACH) << std::strerror(error);
  // A connected UDP socket (a game's, a QUIC client's) hears of it at its next receive, where
  // "no route" would reach it only with IPV6_RECVERR set and it would wait out its time-out.
  int udpError = lab_->within(lab_->client(), [] {
    int fd = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    timeval limit{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    sockaddr_in6 remote{};
    remote.sin6_family = AF_INET6;
    remote.sin6_port = htons(443);
    ::inet_pton(AF_INET6, "2001:db8:2::1", &remote.sin6_addr);
    int saved = 0;
    uint8_t byte = 1;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0 ||
        ::send(fd, &byte, 1, 0) != 1 || ::recv(fd, &byte, 1, 0) < 0) {
      saved = errno;
    }
    ::close(fd);
    return saved;
  });
  EXPECT_EQ(udpError, EACCES) << std::strerror(udpError);
  EXPECT_EQ(stopEngine(engine, SIGTERM), 0) << lab_->output(engine);
  EXPECT_EQ(lab_->routingState(lab_->client()), original_);
}

TEST_F(EngineProcess, TheBlockOutboundRefusesConnectionsAndDropsDatagrams) {
  std::string document = ownDocument();
  document.replace(document.find(R"("final": "direct")"), 17, R"("final": "block")");
  pid_t engine = startEngine(document);
  ASSERT_GT(engine, 0);
  auto hash = vantrelo::netns::downloadHash(*lab_, lab_->client(), kServerAddress, server_->port());
  ASSERT_FALSE(hash);
  EXPECT_NE(hash.error().text.find("reset"), std::string::npos) << hash.error().text;
  auto answers = vantrelo::netns::udpExchange(*lab_, lab_->client(), kServerAddress, echo_->port(),
                                              {{1, 2, 3}}, 1);
  EXPECT_FALSE(answers);
  EXPECT_EQ(stopEngine(engine, SIGTERM), 0) << lab_->output(engine);
}

TEST_F(EngineProcess, AStopSignalEndsEveryConnectionAtOnceAndCleansUp) {
  vantrelo::netns::HoldingServer holding(*lab_);
  // SIGHUP (the terminal went away) stops the engine like SIGTERM and SIGINT.
  for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(strsignal(signal));
    pid_t engine = startEngine(ownDocument());
    ASSERT_GT(engine, 0);
    // Mid-transfer: the clients never read, so the server's bytes stall half delivered. Idle:
    // nothing moves either way.
    std::vector<int> clients;
    size_t busyBefore = server_->accepted(), idleBefore = holding.accepted();
    for (int i = 0; i < 40; ++i) {
      uint16_t port = i % 2 == 0 ? server_->port() : holding.port();
      int fd = vantrelo::netns::connectFrom(*lab_, lab_->client(), kServerAddress, port);
      ASSERT_GE(fd, 0) << std::strerror(errno);
      clients.push_back(fd);
    }
    for (int i = 0; i < 500; ++i) {
      if (server_->accepted() - busyBefore == 20 && holding.accepted() - idleBefore == 20) break;
      std::this_thread::sleep_for(20ms);
    }
    ASSERT_EQ(server_->accepted() - busyBefore, 20u);
    ASSERT_EQ(holding.accepted() - idleBefore, 20u);

    EXPECT_EQ(stopEngine(engine, signal), 0) << lab_->output(engine);
    // Every application learns at once that its connection is gone, instead of waiting on a
    // peer that will never answer.
    auto deadline = std::chrono::steady_clock::now() + 10s;
    for (int fd : clients) EXPECT_EQ(vantrelo::netns::waitForEnd(fd, deadline), ECONNRESET);
    char byte = 1;
    EXPECT_LT(::send(clients.front(), &byte, 1, MSG_NOSIGNAL), 0) << "a later write fails too";
    for (int fd : clients) ::close(fd);
    EXPECT_FALSE(deviceExists());
    EXPECT_EQ(lab_->routingState(lab_->client()), original_);
  }
}

TEST_F(EngineProcess, IgnoresSigpipe) {
  pid_t engine = startEngine(ownDocument());
  ASSERT_GT(engine, 0);
  ::kill(engine, SIGPIPE);
  expectDownload();
  EXPECT_TRUE(lab_->running(engine));
  EXPECT_EQ(stopEngine(engine, SIGTERM), 0) << lab_->output(engine);
  EXPECT_EQ(lab_->routingState(lab_->client()), original_);
}

TEST_F(EngineProcess, EndsWithAnErrorAndCleansUpWhenItsDeviceIsTakenAway) {
  pid_t engine = startEngine(ownDocument());
  ASSERT_GT(engine, 0);
  // Another program removes the interface under the running engine.
  ASSERT_EQ(lab_->exec(lab_->client(), {"ip", "link", "del", "Vantrelo"}).status, 0);
  auto status = lab_->wait(engine, 30s);
  ASSERT_TRUE(status) << "the engine keeps running without its device";
  EXPECT_EQ(*status, 1);
  auto output = lab_->output(engine);
  EXPECT_NE(output.find("tun read"), std::string::npos) << output;
  EXPECT_EQ(lab_->routingState(lab_->client()), original_);
}

TEST_F(EngineProcess, CheckAndRunReportADocumentError) {
  auto checked = lab_->exec(lab_->client(), {VANTUN_PATH, "check", "-"}, productDocument());
  EXPECT_EQ(checked.status, 0) << checked.output;
  EXPECT_EQ(checked.output, "");
  std::string broken = ownDocument();
  broken.replace(broken.find("\"mtu\""), 5, "\"mtux\"");
  checked = lab_->exec(lab_->client(), {VANTUN_PATH, "check", "-"}, broken);
  EXPECT_EQ(checked.status, 1);
  EXPECT_NE(checked.output.find("mtux"), std::string::npos) << checked.output;
  auto ran = lab_->exec(lab_->client(), {VANTUN_PATH, "run", "-"}, broken);
  EXPECT_EQ(ran.status, 1);
  EXPECT_EQ(ran.output, checked.output);
  EXPECT_FALSE(deviceExists());
}

}  // namespace
}  // namespace vantun

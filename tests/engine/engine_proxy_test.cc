// The engine with a vless or vmess outbound, end to end: an application in the Lab's client
// namespace talks through the engine's device; the engine carries it to Debian's v2ray in the
// internet namespace, which reaches the test's servers there. Downloads and uploads are checked
// by SHA-256, concurrent echoes byte for byte, UDP by its answers.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <thread>

#include "configs/config_pieces.h"
#include "engine/engine.h"
#include "lab.h"
#include "peers.h"
#include "tests/proxy/test_ids.h"
#include "tests/proxy/v2ray_server.h"
#include "tests/proxy/xudp_server.h"

namespace vantun {
namespace {

using namespace std::chrono_literals;
using vantrelo::netns::kServerAddress;
using vantrelo::netns::Lab;

constexpr size_t kLarge = 64 << 20;
constexpr char kOtherHost[] = "203.0.113.10";

// A listener on the test host in the internet namespace; each connection served on a thread.
class HostServer {
 public:
  HostServer(Lab& lab, std::function<void(int)> serve, const char* host = kServerAddress)
      : serve_(std::move(serve)) {
    listener_ = lab.within(lab.internet(), [host] {
      int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in address{};
      address.sin_family = AF_INET;
      ::inet_pton(AF_INET, host, &address.sin_addr);
      if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return -1;
      ::listen(fd, 1024);
      return fd;
    });
    sockaddr_in address{};
    socklen_t length = sizeof address;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this, &lab] {
      while (!stop_) {
        pollfd p{listener_, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        // Sockets a server makes (XUDP's UDP socket) belong in the host's namespace too.
        connections_.emplace_back([this, &lab, fd] {
          lab.within(lab.internet(), [&] {
            serve_(fd);
            return 0;
          });
          ::close(fd);
        });
      }
    });
  }
  ~HostServer() {
    stop_ = true;
    thread_.join();
    for (auto& connection : connections_) connection.join();
    ::close(listener_);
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

bool sendAll(int fd, const uint8_t* data, size_t size) {
  while (size) {
    ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

std::vector<uint8_t> receiveAll(int fd) {
  std::vector<uint8_t> bytes;
  uint8_t buffer[65536];
  for (;;) {
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    bytes.insert(bytes.end(), buffer, buffer + n);
  }
  return bytes;
}

void setTimeout(int fd, int seconds) {
  timeval tv{seconds, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// Echoes until the client half-closes.
void serveEcho(int fd) {
  setTimeout(fd, 60);
  uint8_t buffer[65536];
  for (;;) {
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0 || !sendAll(fd, buffer, static_cast<size_t>(n))) break;
  }
}

// Answers the SHA-256 (hex) of the first kLarge bytes it receives. It counts rather than waits
// for the end: v2ray does not pass a client's half-close on to the destination (it ends the
// whole connection a few seconds after the uplink ends).
void serveHash(int fd) {
  setTimeout(fd, 60);
  std::vector<uint8_t> bytes;
  uint8_t buffer[65536];
  while (bytes.size() < kLarge) {
    ssize_t n = ::recv(fd, buffer, std::min(sizeof buffer, kLarge - bytes.size()), 0);
    if (n <= 0) break;
    bytes.insert(bytes.end(), buffer, buffer + n);
  }
  std::string hash = vantrelo::netns::sha256Hex(bytes);
  sendAll(fd, reinterpret_cast<const uint8_t*>(hash.data()), hash.size());
}

// v2ray in the internet namespace, listening on the test host.
class NamespaceV2ray {
 public:
  NamespaceV2ray(Lab& lab, const std::string& inbound, uint16_t port) : lab_(lab) {
    char pattern[] = "/tmp/vantrelo-v2ray-XXXXXX";
    if (!::mkdtemp(pattern)) return;
    directory_ = pattern;
    std::string config = directory_ + "/server.json";
    std::ofstream(config) << R"({"log": {"loglevel": "none"}, "inbounds": [)" << inbound
                          << R"(], "outbounds": [{"protocol": "freedom"}]})";
    auto pid = lab.spawn(lab.internet(), {proxy::testing::kV2rayPath, "-config", config});
    if (!pid) return;
    pid_ = *pid;
    for (int i = 0; i < 200; ++i) {
      int fd = vantrelo::netns::connectFrom(lab, lab.internet(), kServerAddress, port);
      if (fd >= 0) {
        ::close(fd);
        ready_ = true;
        break;
      }
      if (!lab.running(pid_)) break;
      std::this_thread::sleep_for(25ms);
    }
  }
  ~NamespaceV2ray() {
    if (pid_ > 0) ::kill(pid_, SIGTERM);
    if (pid_ > 0) lab_.wait(pid_, 5s);
    std::error_code ignored;
    if (!directory_.empty()) std::filesystem::remove_all(directory_, ignored);
  }
  bool ok() const { return ready_; }
  // The server's own temporary directory, deleted with it.
  const std::string& directory() const { return directory_; }

 private:
  Lab& lab_;
  std::string directory_;
  pid_t pid_ = -1;
  bool ready_ = false;
};

// v2ray's inbounds as the loopback tests have them, on the test host instead.
std::string onTestHost(std::string inbound) {
  auto at = inbound.find("127.0.0.1");
  return inbound.replace(at, 9, kServerAddress);
}

struct Variant {
  const char* name;
  const char* type;
  bool http;
  const char* security;
};

std::string document(const Variant& variant, uint16_t port) {
  std::string outbound = R"({"tag": "proxy", "type": ")" + std::string(variant.type) +
                         R"(", "server": ")" + kServerAddress + R"(", "server_port": )" +
                         std::to_string(port) + R"(, "uuid": ")" + proxy::testing::kTestUserIdText +
                         "\"";
  if (std::string(variant.type) == "vmess")
    outbound += R"(, "security": ")" + std::string(variant.security) + R"(", "alter_id": 0)";
  if (variant.http) outbound += R"(, "transport": {"type": "http", "host": ["a.test", "b.test"]})";
  outbound += "}";
  return R"({
    "log": {"level": "warn"},
    "inbounds": [{"type": "tun", "tag": "tun-in", "interface_name": "Vantrelo",
                  "address": ["172.18.0.1/30"], "mtu": 9000}],
    "outbounds": [)" +
         outbound + R"(, {"tag": "direct", "type": "direct"}],
    "route": {"auto_detect_interface": true, "final": "proxy"}
  })";
}

class EngineThroughProxy : public ::testing::TestWithParam<Variant> {
 protected:
  static constexpr uint16_t kProxyPort = 10086;

  void SetUp() override {
    if (!vantrelo::netns::canMakeNamespaces()) GTEST_SKIP() << "needs root for namespaces";
    if (!proxy::testing::v2rayInstalled()) GTEST_SKIP() << "no " << proxy::testing::kV2rayPath;
    auto created = Lab::create();
    ASSERT_TRUE(created) << created.error().text;
    lab_ = std::move(created.value());
    uint16_t port = kProxyPort;
    const Variant& variant = GetParam();
    std::string inbound =
        std::string(variant.type) == "vless"
            ? proxy::testing::vlessInbound(port, proxy::testing::kTestUserIdText, variant.http)
            : proxy::testing::vmessInbound(port, proxy::testing::kTestUserIdText, variant.http);
    v2ray_ = std::make_unique<NamespaceV2ray>(*lab_, onTestHost(inbound), port);
    ASSERT_TRUE(v2ray_->ok());
    auto options = readOptions(document(variant, port));
    ASSERT_TRUE(options) << options.error().text;
    auto instance = createInstance(std::move(options.value()), Context::make());
    ASSERT_TRUE(instance) << instance.error().text;
    instance_ = std::move(instance.value());
    auto failed = lab_->within(lab_->client(), [&] { return instance_->start(); });
    ASSERT_FALSE(failed) << failed->text;
    // The application's traffic to the test host goes through the device; the engine's own
    // connection to the server leaves by the link.
    ASSERT_EQ(lab_->exec(lab_->client(), {"ip", "route", "add", std::string(kServerAddress) + "/32",
                                          "dev", "Vantrelo"})
                  .status,
              0);
  }
  void TearDown() override {
    if (instance_) {
      EXPECT_FALSE(instance_->close());
    }
    instance_.reset();
    v2ray_.reset();
  }

  int connectToHost(uint16_t port) {
    return vantrelo::netns::connectFrom(*lab_, lab_->client(), kServerAddress, port);
  }

  std::unique_ptr<Lab> lab_;
  std::unique_ptr<NamespaceV2ray> v2ray_;
  std::unique_ptr<Instance> instance_;
};

TEST_P(EngineThroughProxy, LargeDownloadAndUploadArriveIntact) {
  auto payload = vantrelo::netns::blob(kLarge);
  std::string expected = vantrelo::netns::sha256Hex(payload);
  vantrelo::netns::BlobServer blobs(*lab_, kLarge);
  auto downloaded =
      vantrelo::netns::downloadHash(*lab_, lab_->client(), kServerAddress, blobs.port());
  ASSERT_TRUE(downloaded) << downloaded.error().text;
  EXPECT_EQ(*downloaded, expected);

  HostServer hasher(*lab_, serveHash);
  int fd = connectToHost(hasher.port());
  ASSERT_GE(fd, 0) << std::strerror(errno);
  setTimeout(fd, 60);
  ASSERT_TRUE(sendAll(fd, payload.data(), payload.size()));
  ::shutdown(fd, SHUT_WR);
  auto answer = receiveAll(fd);
  ::close(fd);
  EXPECT_EQ(std::string(answer.begin(), answer.end()), expected);
}

TEST_P(EngineThroughProxy, ConcurrentConnectionsEchoIntact) {
  constexpr int kConnections = 200;
  HostServer echo(*lab_, serveEcho);
  auto payload = vantrelo::netns::blob(64 * 1024);
  std::vector<int> fds;
  for (int i = 0; i < kConnections; ++i) {
    int fd = connectToHost(echo.port());
    ASSERT_GE(fd, 0) << std::strerror(errno);
    setTimeout(fd, 60);
    fds.push_back(fd);
  }
  std::atomic<int> intact = 0;
  std::vector<std::thread> clients;
  for (int fd : fds) {
    clients.emplace_back([&, fd] {
      if (!sendAll(fd, payload.data(), payload.size())) return;
      ::shutdown(fd, SHUT_WR);
      if (receiveAll(fd) == payload) ++intact;
    });
  }
  for (auto& client : clients) client.join();
  for (int fd : fds) ::close(fd);
  EXPECT_EQ(intact, kConnections);
}

// The flow's connection to the server carries the datagrams' code point (EF here).
TEST_P(EngineThroughProxy, UdpExchange) {
  constexpr uint8_t kExpedited = 46;
  vantrelo::netns::UdpEchoServer echo(*lab_);
  vantrelo::netns::DscpWatch watch(*lab_, lab_->internet(), IPPROTO_TCP, kProxyPort);
  std::vector<std::vector<uint8_t>> datagrams = {
      {'o', 'n', 'e'}, {'t', 'w', 'o'}, vantrelo::netns::blob(1200)};
  auto answers = vantrelo::netns::udpExchange(*lab_, lab_->client(), kServerAddress, echo.port(),
                                              datagrams, 3, kExpedited);
  ASSERT_TRUE(answers) << answers.error().text;
  EXPECT_EQ(*answers, datagrams);
  EXPECT_TRUE(watch.saw(kExpedited));
}

// An application's segmented send (a run of 1,200-byte datagrams ending mid-segment) reaches the
// host as the datagrams it holds, each framed on its own (a chunk each for VMess), intact and
// in order, and each comes back the same way.
TEST_P(EngineThroughProxy, ARunOfDatagramsCrossesAsItsDatagrams) {
  vantrelo::netns::UdpEchoServer echo(*lab_);
  int fd = lab_->within(lab_->client(), [] {
    int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    timeval limit{3, 0};
    ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    return s;
  });
  ASSERT_GE(fd, 0);
  sockaddr_in host{};
  host.sin_family = AF_INET;
  host.sin_port = htons(echo.port());
  ::inet_pton(AF_INET, kServerAddress, &host.sin_addr);
  // A first datagram opens the flow's channel: the run then goes through it at once.
  sockaddr_in from{};
  ASSERT_TRUE(vantrelo::netns::sendRun(fd, host, {1, 2, 3}, 0));
  ASSERT_EQ(vantrelo::netns::receiveDatagrams(fd, 1, &from).size(), 1u);
  std::vector<uint8_t> run(20 * 1200 + 300);
  for (size_t i = 0; i < run.size(); ++i) run[i] = static_cast<uint8_t>(i * 13 + i / 1200);
  ASSERT_TRUE(vantrelo::netns::sendRun(fd, host, run, 1200)) << std::strerror(errno);
  auto echoed = vantrelo::netns::receiveDatagrams(fd, 21, &from);
  ::close(fd);
  ASSERT_EQ(echoed.size(), 21u);
  for (size_t i = 0; i < echoed.size(); ++i) {
    size_t at = i * 1200;
    std::vector<uint8_t> sent(
        run.begin() + static_cast<ptrdiff_t>(at),
        run.begin() + static_cast<ptrdiff_t>(std::min(at + 1200, run.size())));
    EXPECT_TRUE(echoed[i] == sent) << "datagram " << i << " of " << echoed[i].size() << " bytes";
  }
}

INSTANTIATE_TEST_SUITE_P(Outbounds, EngineThroughProxy,
                         ::testing::Values(Variant{"vless_plain", "vless", false, ""},
                                           Variant{"vless_http", "vless", true, ""},
                                           Variant{"vmess_aes_http", "vmess", true, "aes-128-gcm"},
                                           Variant{"vmess_chacha_http", "vmess", true,
                                                   "chacha20-poly1305"}),
                         [](const auto& param) { return std::string(param.param.name); });

// The product's five documents as assembled, run by `vantun run -` with auto_route and
// strict_route in the client namespace; only the proxy's server name and port are pointed at the
// test's v2ray (which knows the document's own made-up user id). The download goes to the proxy
// by the documents' own rules: its process has a name they send there, and its host lies outside
// the ranges they send directly.
class AssembledDocument : public ::testing::TestWithParam<size_t> {};

TEST_P(AssembledDocument, CarriesATcpDownloadThroughTheProxy) {
  if (!vantrelo::netns::canMakeNamespaces()) GTEST_SKIP() << "needs root for namespaces";
  if (!proxy::testing::v2rayInstalled()) GTEST_SKIP() << "no " << proxy::testing::kV2rayPath;
  auto created = Lab::create();
  ASSERT_TRUE(created) << created.error().text;
  auto lab = std::move(created.value());

  std::string document = vantrelo::configs::buildDocument(GetParam(), "");
  document.replace(document.find("\"warn\""), 6, "\"debug\"");
  // The outbound's fields sit in the first outbound object, after its tag.
  std::string outbound = document.substr(document.find("\"outbounds\""));
  outbound = outbound.substr(0, outbound.find("\"tag\": \"direct\""));
  auto value = [&](const std::string& key) {
    std::smatch match;
    std::regex pattern("\"" + key + "\": \"?([^\",\\n\\]]*)\"?");
    return std::regex_search(outbound, match, pattern) ? match[1].str() : std::string();
  };
  std::string type = value("type"), server = value("server"), port = value("server_port");
  std::string userId = value("uuid");
  bool http = outbound.find("\"http\"") != std::string::npos;
  ASSERT_FALSE(server.empty());
  uint16_t serverPort = 10086;
  document.replace(document.find("\"" + server + "\""), server.size() + 2,
                   "\"" + std::string(kServerAddress) + "\"");
  document.replace(document.find("\"server_port\": " + port), 15 + port.size(),
                   "\"server_port\": " + std::to_string(serverPort));

  std::string inbound = type == "vless" ? proxy::testing::vlessInbound(serverPort, userId, http)
                                        : proxy::testing::vmessInbound(serverPort, userId, http);
  NamespaceV2ray v2ray(*lab, onTestHost(inbound), serverPort);
  ASSERT_TRUE(v2ray.ok());
  // The documents send 198.19.0.0/16 directly, so the download comes from a host beside it.
  ASSERT_EQ(lab->exec(lab->internet(),
                      {"ip", "addr", "add", std::string(kOtherHost) + "/32", "dev", "lo"})
                .status,
            0);
  auto blob = vantrelo::netns::blob(4 << 20);
  HostServer blobs(
      *lab, [&](int client) { sendAll(client, blob.data(), blob.size()); }, kOtherHost);

  auto pid = lab->spawn(lab->client(), {VANTUN_PATH, "run", "-"}, document);
  ASSERT_TRUE(pid) << pid.error().text;
  bool up = false;
  for (int i = 0; i < 500 && !up; ++i) {
    up = lab->exec(lab->client(), {"ip", "-4", "route", "show", "table", "all", "dev", "Vantrelo"})
             .output.find("default") != std::string::npos;
    if (!up) std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(up) << "engine did not come up";

  // The application is a process the document's rules send to the proxy by its name: a copy of
  // the shell reading the download from its own socket.
  std::string directory = v2ray.directory();
  std::string program = directory + "/FiveM.exe";
  std::filesystem::copy_file("/bin/bash", program);
  auto download =
      lab->exec(lab->client(), {program, "-c",
                                "exec 3<>/dev/tcp/" + std::string(kOtherHost) + "/" +
                                    std::to_string(blobs.port()) + " && sha256sum <&3"});
  EXPECT_EQ(download.output.substr(0, 64), vantrelo::netns::sha256Hex(blob));

  ::kill(*pid, SIGTERM);
  EXPECT_EQ(lab->wait(*pid, 30s), 0);
  std::string log = lab->output(*pid);
  EXPECT_NE(log.find("=> proxy"), std::string::npos) << "not routed to the proxy";
  EXPECT_EQ(log.find(userId), std::string::npos) << "the user id reached the log";
}

INSTANTIATE_TEST_SUITE_P(Variants, AssembledDocument, ::testing::Range<size_t>(0, 5));

// XUDP through the engine: one UDP socket of a program sends to three peers; the engine carries
// the flow in one VLESS connection to the test's XUDP server, and each reply comes back from its
// own peer's address.
TEST(EngineXudp, OneSocketHearsThreePeersFromTheirOwnAddresses) {
  if (!vantrelo::netns::canMakeNamespaces()) GTEST_SKIP() << "needs root for namespaces";
  auto created = Lab::create();
  ASSERT_TRUE(created) << created.error().text;
  auto lab = std::move(created.value());
  HostServer server(*lab, proxy::testing::serveXudp);
  std::string text = document(Variant{"xudp", "vless", false, ""}, server.port());
  text.replace(text.find("\"type\": \"vless\", "), 17,
               "\"type\": \"vless\", \"packet_encoding\": \"xudp\", ");
  auto options = readOptions(text);
  ASSERT_TRUE(options) << options.error().text;
  auto instance = createInstance(std::move(options.value()), Context::make());
  ASSERT_TRUE(instance) << instance.error().text;
  auto failed = lab->within(lab->client(), [&] { return (*instance)->start(); });
  ASSERT_FALSE(failed) << failed->text;
  ASSERT_EQ(lab->exec(lab->client(), {"ip", "route", "add", std::string(kServerAddress) + "/32",
                                      "dev", "Vantrelo"})
                .status,
            0);

  std::vector<std::unique_ptr<vantrelo::netns::UdpEchoServer>> peers;
  for (int i = 0; i < 3; ++i)
    peers.push_back(std::make_unique<vantrelo::netns::UdpEchoServer>(*lab));
  int fd =
      lab->within(lab->client(), [] { return ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0); });
  ASSERT_GE(fd, 0);
  timeval tv{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::map<uint16_t, std::string> replies;
  for (int attempt = 0; attempt < 5 && replies.size() < 3; ++attempt) {
    for (auto& peer : peers) {
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_port = htons(peer->port());
      ::inet_pton(AF_INET, kServerAddress, &to.sin_addr);
      std::string message = "to " + std::to_string(peer->port());
      ::sendto(fd, message.data(), message.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    }
    for (;;) {
      char buffer[2048];
      sockaddr_in from{};
      socklen_t length = sizeof from;
      ssize_t n =
          ::recvfrom(fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &length);
      if (n < 0) break;
      char address[INET_ADDRSTRLEN];
      ::inet_ntop(AF_INET, &from.sin_addr, address, sizeof address);
      if (std::string(address) == kServerAddress)
        replies[ntohs(from.sin_port)] = std::string(buffer, static_cast<size_t>(n));
    }
  }
  ::close(fd);
  ASSERT_EQ(replies.size(), 3u);
  for (auto& peer : peers) EXPECT_EQ(replies[peer->port()], "to " + std::to_string(peer->port()));
  EXPECT_FALSE((*instance)->close());
}

// Failures through `vantun run`: the application's connection is reset, the engine logs why and
// goes on serving.
TEST(EngineProxyFailure, EachEndsOnlyItsConnectionWithALogLine) {
  if (!vantrelo::netns::canMakeNamespaces()) GTEST_SKIP() << "needs root for namespaces";
  if (!proxy::testing::v2rayInstalled()) GTEST_SKIP() << "no " << proxy::testing::kV2rayPath;
  auto created = Lab::create();
  ASSERT_TRUE(created) << created.error().text;
  auto lab = std::move(created.value());
  const std::string otherId = "0f0e0d0c-0b0a-4908-8706-050403020100";
  NamespaceV2ray v2ray(*lab, onTestHost(proxy::testing::vlessInbound(10086, otherId, false)),
                       10086);
  ASSERT_TRUE(v2ray.ok());
  vantrelo::netns::BlobServer blobs(*lab, 1 << 20);
  struct Case {
    const char* name;
    std::string server;
    uint16_t port;
    const char* expected;
  } cases[] = {
      {"server down", kServerAddress, 10099, "connect: Connection refused"},
      {"name that does not resolve", "proxy.invalid", 10086, "server proxy.invalid:10086: "},
      {"wrong user id", kServerAddress, 10086, "before its response header"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string text = document(Variant{"vless", "vless", false, ""}, c.port);
    text.replace(text.find(std::string("\"") + kServerAddress + "\""),
                 std::strlen(kServerAddress) + 2, "\"" + c.server + "\"");
    text.replace(text.find("\"warn\""), 6, "\"info\"");
    auto pid = lab->spawn(lab->client(), {VANTUN_PATH, "run", "-"}, text);
    ASSERT_TRUE(pid) << pid.error().text;
    bool up = false;
    for (int i = 0; i < 500 && !up; ++i) {
      up = lab->exec(lab->client(), {"ip", "link", "show", "Vantrelo"}).status == 0;
      if (!up) std::this_thread::sleep_for(20ms);
    }
    ASSERT_TRUE(up);
    ASSERT_EQ(lab->exec(lab->client(), {"ip", "route", "add", std::string(kServerAddress) + "/32",
                                        "dev", "Vantrelo"})
                  .status,
              0);
    for (int attempt = 0; attempt < 2; ++attempt) {
      int fd = vantrelo::netns::connectFrom(*lab, lab->client(), kServerAddress, blobs.port());
      if (fd < 0) continue;  // reset during the handshake
      EXPECT_EQ(vantrelo::netns::waitForEnd(fd, std::chrono::steady_clock::now() + 20s),
                ECONNRESET);
      ::close(fd);
    }
    EXPECT_TRUE(lab->running(*pid)) << "the engine ended";
    ::kill(*pid, SIGTERM);
    EXPECT_EQ(lab->wait(*pid, 30s), 0);
    std::string log = lab->output(*pid);
    EXPECT_NE(log.find(c.expected), std::string::npos) << "no log line naming the failure";
    EXPECT_EQ(log.find(proxy::testing::kTestUserIdText), std::string::npos);
  }
}

}  // namespace
}  // namespace vantun

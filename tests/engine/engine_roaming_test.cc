// The network moves under a running game, end to end. The vantun program in the Lab's client
// namespace carries a game's UDP flow (one datagram every 20 ms) through its VLESS outbound with
// XUDP to tools/xudp-server in the internet namespace, which passes TCP on to v2ray. The game
// server lives on an address that only the proxy reaches. Then the machine changes link, the
// proxy server restarts, or the path goes silent: the game must hear answers again soon after,
// a link move must not show the game server a second proxy address, and an idle TCP connection
// through the proxy must end with a reset rather than hang on a link that is gone.
//
// The bounds are generous on purpose (a loaded 2-core machine); bench/roaming.sh measures.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "lab.h"
#include "peers.h"
#include "tests/proxy/test_ids.h"
#include "tests/proxy/v2ray_server.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using vantrelo::netns::kServerAddress;
using vantrelo::netns::Lab;

// The game host: on the internet namespace's loopback, refused to anyone arriving over a link.
constexpr char kGameHost[] = "203.0.113.10";
constexpr uint16_t kProxyPort = 10086;
constexpr uint16_t kBackendPort = 10087;  // v2ray, for what is not XUDP
constexpr auto kTick = 20ms;
// From the event (or the path's return) to the first answer, and to the idle connection's reset.
constexpr auto kRecovery = 10s;

std::string endpointText(const sockaddr_in& address) {
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &address.sin_addr, text, sizeof text);
  return std::string(text) + ":" + std::to_string(ntohs(address.sin_port));
}

sockaddr_in endpoint(const char* address, uint16_t port) {
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(port);
  ::inet_pton(AF_INET, address, &at.sin_addr);
  return at;
}

bool readable(int fd, int milliseconds) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, milliseconds) > 0;
}

// The game: a client socket in the client namespace sends a numbered datagram every tick to a
// server socket on the game host, which echoes it and keeps every source it heard from.
class Game {
 public:
  explicit Game(Lab& lab) {
    server_ = lab.within(lab.internet(), [] {
      int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      sockaddr_in at = endpoint(kGameHost, 0);
      if (::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) return -1;
      return fd;
    });
    client_ =
        lab.within(lab.client(), [] { return ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0); });
    sockaddr_in at{};
    socklen_t length = sizeof at;
    ::getsockname(server_, reinterpret_cast<sockaddr*>(&at), &length);
    port_ = ntohs(at.sin_port);
    threads_.emplace_back([this] { serve(); });
    threads_.emplace_back([this] { send(); });
    threads_.emplace_back([this] { hear(); });
  }
  ~Game() {
    stop_ = true;
    for (auto& thread : threads_) thread.join();
    ::close(client_);
    ::close(server_);
  }
  bool ok() const { return server_ >= 0 && client_ >= 0; }

  // Waits for the first answer to a datagram sent at or after `since`; how long after `since`
  // it came, or nothing within `bound`.
  std::optional<Clock::duration> firstAnswerSentAfter(Clock::time_point since,
                                                      Clock::duration bound) {
    while (Clock::now() < since + bound) {
      {
        std::lock_guard lock(mutex_);
        for (const auto& [sequence, answered] : answered_) {
          if (sent_[sequence] >= since) return answered - since;
        }
      }
      std::this_thread::sleep_for(10ms);
    }
    return std::nullopt;
  }
  std::set<std::string> sources() {
    std::lock_guard lock(mutex_);
    return sources_;
  }

 private:
  void serve() {
    while (!stop_) {
      if (!readable(server_, 50)) continue;
      char buffer[64];
      sockaddr_in from{};
      socklen_t length = sizeof from;
      ssize_t n = ::recvfrom(server_, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from),
                             &length);
      if (n <= 0) continue;
      {
        std::lock_guard lock(mutex_);
        sources_.insert(endpointText(from));
      }
      ::sendto(server_, buffer, static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&from),
               length);
    }
  }
  void send() {
    sockaddr_in to = endpoint(kGameHost, port_);
    auto next = Clock::now();
    for (uint64_t sequence = 0; !stop_; ++sequence) {
      {
        std::lock_guard lock(mutex_);
        sent_.push_back(Clock::now());
      }
      ::sendto(client_, &sequence, sizeof sequence, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
      next += kTick;
      std::this_thread::sleep_until(next);
    }
  }
  void hear() {
    while (!stop_) {
      if (!readable(client_, 50)) continue;
      uint64_t sequence = 0;
      if (::recv(client_, &sequence, sizeof sequence, 0) != sizeof sequence) continue;
      std::lock_guard lock(mutex_);
      if (sequence < sent_.size()) answered_.emplace(sequence, Clock::now());
    }
  }

  int server_ = -1;
  int client_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::vector<Clock::time_point> sent_;             // by sequence number
  std::map<uint64_t, Clock::time_point> answered_;  // sequence -> when its answer came
  std::set<std::string> sources_;                   // as the game server saw them
  std::vector<std::thread> threads_;
};

class Roaming : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!vantrelo::netns::canMakeNamespaces()) GTEST_SKIP() << "needs root for namespaces";
    if (!vantun::proxy::testing::v2rayInstalled()) GTEST_SKIP() << "no v2ray";
    auto created = Lab::create();
    ASSERT_TRUE(created) << created.error().text;
    lab_ = std::move(created.value());
    auto& lab = *lab_;
    for (const auto& step : std::vector<std::vector<std::string>>{
             {"ip", "addr", "add", std::string(kGameHost) + "/32", "dev", "lo"},
             {"iptables", "-A", "INPUT", "-d", kGameHost, "!", "-i", "lo", "-j", "DROP"}}) {
      auto done = lab.exec(lab.internet(), step);
      ASSERT_EQ(done.status, 0) << done.output;
    }
    startBackend();
    startProxy();
    ASSERT_TRUE(proxyListens()) << lab.output(proxy_);
    startEngine();
    game_ = std::make_unique<Game>(lab);
    ASSERT_TRUE(game_->ok());
    ASSERT_TRUE(game_->firstAnswerSentAfter(Clock::now(), kRecovery))
        << "the game got no answer before anything moved\n"
        << lab.output(engine_);
  }

  void TearDown() override {
    game_.reset();
    if (HasFailure() && lab_ && engine_ > 0) {
      std::string log = lab_->output(engine_);
      if (log.size() > 4000) log = log.substr(log.size() - 4000);
      std::cout << "engine log (tail):\n" << log << "proxy log:\n" << lab_->output(proxy_);
    }
    if (engine_ > 0) ::kill(engine_, SIGTERM);
    if (engine_ > 0) lab_->wait(engine_, 10s);
    lab_.reset();
    std::error_code ignored;
    if (!directory_.empty()) std::filesystem::remove_all(directory_, ignored);
  }

  // v2ray on the internet namespace's loopback: the backend for the proxy's TCP.
  void startBackend() {
    char pattern[] = "/tmp/vantrelo-roaming-XXXXXX";
    ASSERT_TRUE(::mkdtemp(pattern));
    directory_ = pattern;
    std::string config = directory_ + "/server.json";
    std::ofstream(config) << R"({"log": {"loglevel": "none"}, "inbounds": [)"
                          << vantun::proxy::testing::vlessInbound(
                                 kBackendPort, vantun::proxy::testing::kTestUserIdText, false)
                          << R"(], "outbounds": [{"protocol": "freedom"}]})";
    auto pid =
        lab_->spawn(lab_->internet(), {vantun::proxy::testing::kV2rayPath, "-config", config});
    ASSERT_TRUE(pid) << pid.error().text;
    bool up = false;
    for (int i = 0; i < 400 && !up; ++i) {
      int fd = vantrelo::netns::connectFrom(*lab_, lab_->internet(), "127.0.0.1", kBackendPort);
      up = fd >= 0;
      if (up)
        ::close(fd);
      else
        std::this_thread::sleep_for(25ms);
    }
    ASSERT_TRUE(up) << "v2ray did not come up";
  }

  void startProxy() {
    std::string config = R"({"listeners": [{"address": ")" + std::string(kServerAddress) +
                         R"(", "port": )" + std::to_string(kProxyPort) + R"(, "user_id": ")" +
                         vantun::proxy::testing::kTestUserIdText +
                         R"(", "backend": {"address": "127.0.0.1", "port": )" +
                         std::to_string(kBackendPort) + "}}]}";
    auto pid = lab_->spawn(lab_->internet(), {XUDP_SERVER_PATH}, config);
    ASSERT_TRUE(pid) << pid.error().text;
    proxy_ = *pid;
  }

  bool proxyListens() {
    for (int i = 0; i < 400; ++i) {
      int fd = vantrelo::netns::connectFrom(*lab_, lab_->internet(), kServerAddress, kProxyPort);
      if (fd >= 0) {
        ::close(fd);
        return true;
      }
      if (!lab_->running(proxy_)) return false;
      std::this_thread::sleep_for(25ms);
    }
    return false;
  }

  void startEngine() {
    std::string document = R"({
      "log": {"level": "info"},
      "inbounds": [{"type": "tun", "tag": "tun-in", "interface_name": "Vantrelo",
                    "address": ["172.18.0.1/30"], "mtu": 9000}],
      "outbounds": [{"tag": "proxy", "type": "vless", "server": ")" +
                           std::string(kServerAddress) + R"(", "server_port": )" +
                           std::to_string(kProxyPort) + R"(, "uuid": ")" +
                           vantun::proxy::testing::kTestUserIdText +
                           R"(", "packet_encoding": "xudp"},
                    {"tag": "direct", "type": "direct"}],
      "route": {"auto_detect_interface": true, "final": "proxy"}
    })";
    auto pid = lab_->spawn(lab_->client(), {VANTUN_PATH, "run", "-"}, document);
    ASSERT_TRUE(pid) << pid.error().text;
    engine_ = *pid;
    bool up = false;
    for (int i = 0; i < 500 && !up; ++i) {
      up = lab_->exec(lab_->client(), {"ip", "link", "show", "Vantrelo"}).status == 0;
      if (!up) std::this_thread::sleep_for(20ms);
    }
    ASSERT_TRUE(up) << lab_->output(engine_);
    auto routed = lab_->exec(
        lab_->client(), {"ip", "route", "add", std::string(kGameHost) + "/32", "dev", "Vantrelo"});
    ASSERT_EQ(routed.status, 0) << routed.output;
  }

  void run(const std::vector<std::string>& argv, const std::string& ns) {
    auto done = lab_->exec(ns, argv);
    ASSERT_EQ(done.status, 0) << done.output;
  }

  std::unique_ptr<Lab> lab_;
  std::string directory_;
  pid_t proxy_ = -1;
  pid_t engine_ = -1;
  std::unique_ptr<Game> game_;
};

// The machine moves to another link: a second link comes up with its own address and a new
// default route, then the old link goes. An idle TCP connection through the proxy, made on the
// old link, is reset towards the program; the game keeps one proxy address at its server.
TEST_F(Roaming, MoveToAnotherLinkResetsIdleTcpAndGameKeepsOneAddress) {
  auto& lab = *lab_;
  // A TCP host that completes the handshake and never says anything.
  int holder = lab.within(lab.internet(), [] {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in at = endpoint(kGameHost, 0);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 || ::listen(fd, 8) != 0)
      return -1;
    return fd;
  });
  ASSERT_GE(holder, 0);
  sockaddr_in at{};
  socklen_t length = sizeof at;
  ::getsockname(holder, reinterpret_cast<sockaddr*>(&at), &length);
  int idle = vantrelo::netns::connectFrom(lab, lab.client(), kGameHost, ntohs(at.sin_port));
  ASSERT_GE(idle, 0);
  // The proxy's far end has reached the host: the whole chain stands.
  ASSERT_TRUE(readable(holder, 10000)) << "the idle connection never reached its host";

  auto link = lab.addSecondLink();
  ASSERT_TRUE(link) << link.error().text;
  run({"ip", "route", "replace", "default", "via", "198.18.0.5", "dev", *link}, lab.client());
  run({"ip", "link", "del", "cl0"}, lab.client());
  auto moved = Clock::now();

  EXPECT_EQ(vantrelo::netns::waitForEnd(idle, moved + kRecovery), ECONNRESET)
      << "the idle connection made on the old link did not end with a reset";
  auto resumed = game_->firstAnswerSentAfter(moved, kRecovery);
  EXPECT_TRUE(resumed) << "no answer within 10 s of the move";
  // Play on a little: a late second address would show here.
  std::this_thread::sleep_for(2s);
  auto sources = game_->sources();
  std::string seen;
  for (const auto& source : sources) seen += " " + source;
  EXPECT_EQ(sources.size(), 1u) << "the game server saw:" << seen;
  ::close(idle);
  ::close(holder);
}

// The proxy server goes away for a second and comes back on the same port.
TEST_F(Roaming, ProxyServerRestartGameAnswersAgain) {
  ::kill(proxy_, SIGTERM);
  ASSERT_TRUE(lab_->wait(proxy_, 10s));
  std::this_thread::sleep_for(1s);
  startProxy();
  ASSERT_TRUE(proxyListens()) << lab_->output(proxy_);
  auto back = Clock::now();
  EXPECT_TRUE(game_->firstAnswerSentAfter(back, kRecovery))
      << "no answer within 10 s of the server's return";
}

// The path drops everything for 15 s, then carries again. The bound here is tighter than the
// others on purpose: the kernel's own retransmission backoff, left alone, brings the stalled
// connection back 10-12 s after a 15 s silence, and that is the wait to beat.
TEST_F(Roaming, SilentPathGameAnswersSoonAfterItReturns) {
  auto& lab = *lab_;
  const std::vector<std::vector<std::string>> silence = {
      {"iptables", "-I", "INPUT", "-i", "in0", "-j", "DROP"},
      {"iptables", "-I", "OUTPUT", "-o", "in0", "-j", "DROP"}};
  for (const auto& step : silence) run(step, lab.internet());
  std::this_thread::sleep_for(15s);
  for (auto step : silence) {
    step[1] = "-D";
    run(step, lab.internet());
  }
  auto back = Clock::now();
  // Waits past the bound, to say in the failure when the answers did come back.
  auto resumed = game_->firstAnswerSentAfter(back, 20s);
  EXPECT_TRUE(resumed && *resumed <= 8s)
      << "answers came back "
      << (resumed ? std::to_string(
                        std::chrono::duration_cast<std::chrono::milliseconds>(*resumed).count()) +
                        " ms"
                  : std::string("not within 20 s"))
      << " after the path's return (bound 8 s)";
}

}  // namespace

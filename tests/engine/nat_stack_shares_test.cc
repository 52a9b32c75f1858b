// A program of another user holds connections through the packet layer until the engine's
// descriptors run short; the game's new connections beside it must all still go through. The
// descriptor limit is lowered for the test, so that a few hundred connections fill it: the
// engine then refuses the user holding the most, and only that user.
#include <gtest/gtest.h>
#include <net/if.h>
#include <sys/resource.h>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/log/logger.h"
#include "engine/outbound/direct.h"
#include "engine/router/router.h"
#include "engine/session/dispatcher.h"
#include "engine/stack/nat_stack.h"
#include "engine/tun/tun_device.h"
#include "lab.h"
#include "peers.h"

namespace vantun {
namespace {

using namespace std::chrono_literals;
using vantrelo::netns::kServerAddress;
using vantrelo::netns::Lab;

constexpr rlim_t kDescriptors = 700;
constexpr int kHolderPort = 8800;

class DirectRouter final : public Router {
 public:
  explicit DirectRouter(Outbound& outbound) : outbound_(outbound) {}
  Outbound& route(Metadata&) override { return outbound_; }

 private:
  Outbound& outbound_;
};

class NatStackShares : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!vantrelo::netns::canMakeNamespaces()) GTEST_SKIP() << "needs root for namespaces";
    auto created = Lab::create();
    ASSERT_TRUE(created) << created.error().text;
    lab_ = std::move(created.value());
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved_), 0);
    rlimit lowered{kDescriptors, saved_.rlim_max};
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
    limited_ = true;
    std::string failure = lab_->within(lab_->client(), [this]() -> std::string {
      auto opened = TunDevice::open({"vtshare", {"172.18.0.1/30"}, 9000, false}, logger_);
      if (!opened) return opened.error().text;
      device_ = std::move(opened.value());
      policy_.setInterface(static_cast<int>(::if_nametoindex("cl0")), "cl0");
      StackSettings settings{*packet::Ipv4Prefix::parse("172.18.0.1/30"), "tun-in", false};
      stack_ = std::make_unique<NatStack>(*device_, io_, logger_, settings, dispatcher_);
      if (auto failed = stack_->start()) return failed->text;
      loop_ = std::thread([this] {
        auto work = asio::make_work_guard(io_);
        io_.run();
      });
      return {};
    });
    ASSERT_EQ(failure, "");
    auto routed =
        lab_->exec(lab_->client(),
                   {"ip", "route", "add", std::string(kServerAddress) + "/32", "dev", "vtshare"});
    ASSERT_EQ(routed.status, 0) << routed.output;
  }

  void TearDown() override {
    if (stack_) stack_->stopPackets();
    if (loop_.joinable()) {
      asio::post(io_, [this] {
        stack_->stopListener();
        dispatcher_.closeAll();
        io_.stop();
      });
      loop_.join();
    }
    stack_.reset();
    device_.reset();
    if (limited_) ::setrlimit(RLIMIT_NOFILE, &saved_);
  }

  // Waits up to `limit` for the spawned program to print a line; returns what it printed.
  std::string firstLine(pid_t pid, std::chrono::seconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      std::string said = lab_->output(pid);
      if (said.find('\n') != std::string::npos) return said.substr(0, said.find('\n'));
      if (!lab_->running(pid)) return said;
      std::this_thread::sleep_for(50ms);
    }
    return {};
  }

  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }

  std::unique_ptr<Lab> lab_;
  rlimit saved_{};
  bool limited_ = false;
  std::mutex mutex_;
  std::vector<std::string> lines_;
  Logger logger_{LogLevel::warn, false, [this](std::string_view line) {
                   std::lock_guard lock(mutex_);
                   lines_.emplace_back(line);
                 }};
  asio::io_context io_;
  SocketPolicy policy_;
  DirectOutbound direct_{"direct", io_, policy_};
  DirectRouter router_{direct_};
  Dispatcher dispatcher_{io_, router_, logger_,
                         [this](const packet::Endpoint& from, const packet::Endpoint& to,
                                std::span<const uint8_t> payload, size_t segmentSize) {
                           stack_->sendUdp(from, to, payload, segmentSize);
                         }};
  std::unique_ptr<TunDevice> device_;
  std::unique_ptr<NatStack> stack_;
  std::thread loop_;
};

TEST_F(NatStackShares, AnotherUserHoldingConnectionsLeavesTheGameRoom) {
  // The far end accepts every connection and holds it (a program of its own: its descriptors
  // are not the engine's).
  const std::string holder = R"(
import selectors, socket, sys
listener = socket.socket()
listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
listener.bind((sys.argv[1], int(sys.argv[2])))
listener.listen(4096)
print("listening", flush=True)
held = []
while True:
    connection, _ = listener.accept()
    held.append(connection)
)";
  auto server = lab_->spawn(lab_->internet(), {"/usr/bin/python3", "-c", holder, kServerAddress,
                                               std::to_string(kHolderPort)});
  ASSERT_TRUE(server) << server.error().text;
  ASSERT_EQ(firstLine(*server, 10s), "listening") << lab_->output(*server);

  // Another user opens 500 connections and keeps them: more than the engine's descriptors carry.
  const std::string flood = R"(
import socket, sys, time
held, refused = [], 0
for i in range(500):
    s = socket.socket()
    s.settimeout(5)
    try:
        s.connect((sys.argv[1], int(sys.argv[2])))
        held.append(s)
    except OSError:
        refused += 1
        s.close()
print("held", len(held), "refused", refused, flush=True)
time.sleep(120)
)";
  auto flooder = lab_->spawn(lab_->client(), {"setpriv", "--reuid=nobody", "--regid=nogroup",
                                              "--clear-groups", "/usr/bin/python3", "-c", flood,
                                              kServerAddress, std::to_string(kHolderPort)});
  ASSERT_TRUE(flooder) << flooder.error().text;
  std::string said = firstLine(*flooder, 60s);
  std::printf("flood: %s\n", said.c_str());
  int held = 0, refused = 0;
  ASSERT_EQ(std::sscanf(said.c_str(), "held %d refused %d", &held, &refused), 2) << said;
  EXPECT_GT(refused, 0) << "the flood outgrew the descriptors, so some of it is refused";
  EXPECT_GT(held, 100) << "a fair share is still carried";

  // The game's connections beside the held ones all go through.
  vantrelo::netns::BlobServer blobs(*lab_, 1000);
  const std::string expected = vantrelo::netns::sha256Hex(vantrelo::netns::blob(1000));
  for (int i = 0; i < 5; ++i) {
    auto hash = vantrelo::netns::downloadHash(*lab_, lab_->client(), kServerAddress, blobs.port());
    ASSERT_TRUE(hash) << "game connection " << i << ": " << hash.error().text;
    EXPECT_EQ(*hash, expected);
  }
  // The refusals are logged with the owner they fell on.
  bool named = false;
  for (const auto& line : lines()) {
    if (line.find("of user 65534") != std::string::npos) named = true;
  }
  EXPECT_TRUE(named) << "no refusal of user 65534 logged";
}

}  // namespace
}  // namespace vantun

// UDP flows through the direct outbound, on loopback: one mapping per application port whatever
// the destination, replies back to that port, idle flows closed.
#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "engine/log/logger.h"
#include "engine/outbound/direct.h"
#include "engine/router/final_router.h"
#include "engine/session/udp_flows.h"

namespace vantun {
namespace {

using asio::ip::udp;
using namespace std::chrono_literals;

packet::Endpoint endpoint(const char* address, uint16_t port) {
  return {*packet::Ipv4Address::parse(address), port};
}

// Answers each datagram with the port it came from, as two bytes.
class PortEcho {
 public:
  PortEcho() : socket_(io_, {asio::ip::make_address_v4("127.0.0.1"), 0}) {
    thread_ = std::thread([this] {
      for (;;) {
        uint8_t buffer[64];
        udp::endpoint from;
        std::error_code error;
        size_t n = socket_.receive_from(asio::buffer(buffer), from, 0, error);
        if (error || n == 0) return;  // closed
        uint8_t port[2] = {static_cast<uint8_t>(from.port() >> 8),
                           static_cast<uint8_t>(from.port())};
        socket_.send_to(asio::buffer(port), from, 0, error);
      }
    });
  }
  ~PortEcho() {
    std::error_code ignored;
    socket_.shutdown(udp::socket::shutdown_both, ignored);
    socket_.close(ignored);
    thread_.join();
  }
  uint16_t port() const { return socket_.local_endpoint().port(); }

 private:
  asio::io_context io_;
  udp::socket socket_;
  std::thread thread_;
};

// The direct outbound, except that opening a channel fails while `failing` is set, or never
// finishes while `stalled` is set.
class UnreliableOutbound final : public Outbound {
 public:
  UnreliableOutbound(asio::io_context& io, Outbound& inner) : io_(io), inner_(inner) {}
  const std::string& tag() const override { return inner_.tag(); }
  std::string_view type() const override { return "test"; }
  Task<vantrelo::Result<std::unique_ptr<Stream>>> connect(const Metadata& metadata) override {
    return inner_.connect(metadata);
  }
  Task<vantrelo::Result<std::unique_ptr<PacketConn>>> listenPacket(
      const Metadata& metadata) override {
    ++opened;
    if (stalled) {
      asio::steady_timer never(io_, std::chrono::hours(1));
      co_await never.async_wait(kNoThrow);
    }
    if (failing) co_return vantrelo::Error{"refused for the test"};
    co_return co_await inner_.listenPacket(metadata);
  }
  std::atomic<bool> failing = false;
  std::atomic<bool> stalled = false;
  std::atomic<int> opened = 0;

 private:
  asio::io_context& io_;
  Outbound& inner_;
};

struct Reply {
  packet::Endpoint from, to;
  uint16_t seenPort;
};

class UdpFlowsTest : public ::testing::Test {
 protected:
  void start(UdpFlows::Limits limits) {
    flows_ = std::make_unique<UdpFlows>(
        loop_, router_, logger_,
        [this](const packet::Endpoint& from, const packet::Endpoint& to,
               std::span<const uint8_t> payload) {
          std::lock_guard lock(mutex_);
          replies_.push_back({from, to, static_cast<uint16_t>(payload[0] << 8 | payload[1])});
        },
        limits);
    thread_ = std::thread([this] {
      auto work = asio::make_work_guard(loop_);
      loop_.run();
    });
  }
  template <class F>
  auto onLoop(F f) {
    std::packaged_task<decltype(f())()> task(f);
    auto result = task.get_future();
    asio::post(loop_, [&task] { task(); });
    return result.get();
  }
  void TearDown() override {
    onLoop([this] { flows_->closeAll(); });
    loop_.stop();
    thread_.join();
  }
  void send(packet::Endpoint source, packet::Endpoint destination, int times = 1) {
    onLoop([&] {
      Metadata metadata;
      metadata.network = Network::udp;
      metadata.source = source;
      metadata.destination = destination;
      uint8_t payload[3] = {1, 2, 3};
      for (int i = 0; i < times; ++i) flows_->onPacket(metadata, payload);
    });
  }
  std::vector<Reply> waitForReplies(size_t count) {
    for (int i = 0; i < 1000; ++i) {
      {
        std::lock_guard lock(mutex_);
        if (replies_.size() >= count) return replies_;
      }
      std::this_thread::sleep_for(10ms);
    }
    std::lock_guard lock(mutex_);
    return replies_;
  }

  asio::io_context loop_;
  Logger logger_{LogLevel::warn, false};
  SocketPolicy policy_;
  DirectOutbound direct_{"direct", loop_, policy_};
  UnreliableOutbound unreliable_{loop_, direct_};
  FinalRouter router_{unreliable_};
  std::unique_ptr<UdpFlows> flows_;
  std::thread thread_;
  std::mutex mutex_;
  std::vector<Reply> replies_;
};

TEST_F(UdpFlowsTest, OneMappingPerApplicationPortWhateverTheDestination) {
  start({});
  PortEcho a, b;
  auto app = endpoint("172.18.0.1", 40000);
  auto otherApp = endpoint("172.18.0.1", 40001);
  send(app, endpoint("127.0.0.1", a.port()));
  send(app, endpoint("127.0.0.1", b.port()));
  send(otherApp, endpoint("127.0.0.1", a.port()));
  auto replies = waitForReplies(3);
  ASSERT_EQ(replies.size(), 3u);
  std::map<uint16_t, std::set<uint16_t>> seenByAppPort;
  for (const auto& reply : replies) {
    EXPECT_EQ(reply.from.address.text(), "127.0.0.1");
    seenByAppPort[reply.to.port].insert(reply.seenPort);
  }
  // Both servers saw one and the same port for the first application port...
  ASSERT_EQ(seenByAppPort[40000].size(), 1u);
  // ...and another one for the second.
  ASSERT_EQ(seenByAppPort[40001].size(), 1u);
  EXPECT_NE(*seenByAppPort[40000].begin(), *seenByAppPort[40001].begin());
  EXPECT_EQ(onLoop([this] { return flows_->size(); }), 2u);
}

TEST_F(UdpFlowsTest, ClosesIdleFlows) {
  start({.idleTimeout = 200ms, .oneShotTimeout = 200ms});
  PortEcho echo;
  send(endpoint("172.18.0.1", 40000), endpoint("127.0.0.1", echo.port()));
  ASSERT_EQ(waitForReplies(1).size(), 1u);
  size_t left = 1;
  for (int i = 0; i < 1000 && left > 0; ++i) {
    std::this_thread::sleep_for(10ms);
    left = onLoop([this] { return flows_->size(); });
  }
  EXPECT_EQ(left, 0u);
  // A new datagram opens a new flow with a new mapping.
  send(endpoint("172.18.0.1", 40000), endpoint("127.0.0.1", echo.port()));
  auto replies = waitForReplies(2);
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_EQ(replies[1].to.port, 40000);
}

TEST_F(UdpFlowsTest, OpensAFailedChannelAgainAfterABackOffDroppingMeanwhile) {
  start({.retryDelay = 1s});
  PortEcho echo;
  auto app = endpoint("172.18.0.1", 40000);
  auto server = endpoint("127.0.0.1", echo.port());
  unreliable_.failing = true;
  send(app, server);
  while (unreliable_.opened < 1) std::this_thread::sleep_for(1ms);
  unreliable_.failing = false;
  // Within the back-off: dropped and counted, no new attempt.
  send(app, server, 3);
  EXPECT_EQ(unreliable_.opened, 1);
  EXPECT_GE(onLoop([this] { return flows_->dropped(); }), 3u);
  {
    std::lock_guard lock(mutex_);
    EXPECT_TRUE(replies_.empty());
  }
  std::this_thread::sleep_for(1200ms);
  // The flow was kept alive all along by the sending; now its channel opens and works.
  send(app, server);
  auto replies = waitForReplies(1);
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].to.port, 40000);
  EXPECT_EQ(unreliable_.opened, 2);
}

TEST_F(UdpFlowsTest, HoldsAtMostTheMostRecentlyActiveFlows) {
  start({.maxFlows = 3});
  PortEcho echo;
  auto server = endpoint("127.0.0.1", echo.port());
  for (uint16_t port : {40001, 40002, 40003}) send(endpoint("172.18.0.1", port), server);
  // A reply is activity too: let them all come before the order is set.
  ASSERT_EQ(waitForReplies(3).size(), 3u);
  send(endpoint("172.18.0.1", 40001), server);  // the first is active again
  ASSERT_EQ(waitForReplies(4).size(), 4u);
  send(endpoint("172.18.0.1", 40004), server);
  EXPECT_EQ(onLoop([this] { return flows_->size(); }), 3u);
  auto present = [this](uint16_t port) {
    return onLoop([&] { return flows_->contains(endpoint("172.18.0.1", port)); });
  };
  EXPECT_TRUE(present(40001));
  EXPECT_FALSE(present(40002)) << "idle longest, so closed first";
  EXPECT_TRUE(present(40003));
  EXPECT_TRUE(present(40004));
}

TEST_F(UdpFlowsTest, ClosesOneShotFlowsSoonerThanLongLivedOnes) {
  start({.idleTimeout = 60s, .oneShotTimeout = 200ms});
  PortEcho echo;
  auto server = endpoint("127.0.0.1", echo.port());
  auto query = endpoint("172.18.0.1", 40001);
  auto game = endpoint("172.18.0.1", 40002);
  send(query, server);
  send(game, server, 5);
  bool queryLeft = true;
  for (int i = 0; i < 1000 && queryLeft; ++i) {
    std::this_thread::sleep_for(10ms);
    queryLeft = onLoop([&] { return flows_->contains(query); });
  }
  EXPECT_FALSE(queryLeft);
  EXPECT_TRUE(onLoop([&] { return flows_->contains(game); }));
}

TEST_F(UdpFlowsTest, HoldsABoundedQueueWhileAChannelOpens) {
  start({.maxQueued = 8, .maxQueuedBytes = 1 << 20});
  unreliable_.stalled = true;
  auto app = endpoint("172.18.0.1", 40000);
  send(app, endpoint("127.0.0.1", 9), 100);
  EXPECT_EQ(onLoop([this] { return flows_->dropped(); }), 92u);
}

TEST(DropCounter, SaysHowManyAtMostOnceASecond) {
  std::vector<std::string> lines;
  Logger logger(LogLevel::info, false, [&](std::string_view line) { lines.emplace_back(line); });
  DropCounter drops(logger, "udp", "datagrams");
  auto start = DropCounter::Clock::now();
  for (int i = 0; i < 1000; ++i) drops.add(1, start + std::chrono::milliseconds(i / 2));
  drops.add(5, start + 1500ms);
  EXPECT_EQ(drops.total(), 1005u);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("1 datagrams dropped (1 in all)"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("1004 datagrams dropped (1005 in all)"), std::string::npos) << lines[1];
}

}  // namespace
}  // namespace vantun

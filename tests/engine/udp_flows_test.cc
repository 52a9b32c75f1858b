// UDP flows through the direct outbound, on loopback: one mapping per application port whatever
// the destination, replies back to that port, idle flows closed.
#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <asio/post.hpp>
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
  void send(packet::Endpoint source, packet::Endpoint destination) {
    onLoop([&] {
      Metadata metadata;
      metadata.network = Network::udp;
      metadata.source = source;
      metadata.destination = destination;
      uint8_t payload[3] = {1, 2, 3};
      flows_->onPacket(std::move(metadata), payload);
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
  FinalRouter router_{direct_};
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

}  // namespace
}  // namespace vantun

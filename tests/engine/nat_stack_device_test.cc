// The packet layer against a device that misbehaves: a device that refuses writes, and one whose
// reads fail for good. The device is a small stand-in (a real one cannot be made to fail on
// demand); the packets are the kernel's own.
#include <gtest/gtest.h>

#include <algorithm>
#include <asio/io_context.hpp>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "engine/log/logger.h"
#include "engine/stack/nat_stack.h"
#include "known_packets.h"

namespace vantun {
namespace {

using namespace std::chrono_literals;

// Hands out the packets (or errors) it is given, then waits; refuses every write.
class ScriptedDevice final : public TunDevice {
 public:
  void push(vantrelo::Result<std::vector<uint8_t>> next) {
    std::lock_guard lock(mutex_);
    reads_.push_back(std::move(next));
    changed_.notify_all();
  }
  size_t writes() {
    std::lock_guard lock(mutex_);
    return writes_;
  }

  const std::string& name() const override { return name_; }
  int index() const override { return 1; }
  vantrelo::Result<size_t> read(std::span<uint8_t> buffer, PacketOffload&) override {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return interrupted_ || !reads_.empty(); });
    if (interrupted_) return size_t{0};
    auto next = std::move(reads_.front());
    reads_.pop_front();
    if (!next) return next.error();
    std::copy(next->begin(), next->end(), buffer.begin());
    return next->size();
  }
  vantrelo::Status write(std::span<const uint8_t>, const PacketOffload&) override {
    std::lock_guard lock(mutex_);
    ++writes_;
    return vantrelo::Error{"tun write: Invalid argument"};
  }
  void interrupt() override {
    std::lock_guard lock(mutex_);
    interrupted_ = true;
    changed_.notify_all();
  }

 private:
  std::string name_ = "scripted";
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<vantrelo::Result<std::vector<uint8_t>>> reads_;
  size_t writes_ = 0;
  bool interrupted_ = false;
};

class NullSink final : public PacketSink {
 public:
  void onTcp(Metadata, std::unique_ptr<Stream>, std::function<void()> finished) override {
    finished();
  }
  void onUdp(Metadata, std::span<const uint8_t>, size_t) override {}
};

class NatStackDevice : public ::testing::Test {
 protected:
  void SetUp() override {
    // The listener goes on loopback: 127.0.0.1/8 leaves 127.0.0.2 for the peer.
    stack_ = std::make_unique<NatStack>(
        device_, io_, logger_, StackSettings{*packet::Ipv4Prefix::parse("127.0.0.1/8"), "tun-in"},
        sink_);
  }

  // Waits until `done` holds, for up to 10 s.
  template <class F>
  bool eventually(F done) {
    for (int i = 0; i < 1000; ++i) {
      if (done()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return done();
  }

  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }

  std::mutex mutex_;
  std::vector<std::string> lines_;
  Logger logger_{LogLevel::debug, false, [this](std::string_view line) {
                   std::lock_guard lock(mutex_);
                   lines_.emplace_back(line);
                 }};
  asio::io_context io_;
  ScriptedDevice device_;
  NullSink sink_;
  std::unique_ptr<NatStack> stack_;
};

TEST_F(NatStackDevice, CountsAndLogsWritesTheDeviceRefuses) {
  ASSERT_FALSE(stack_->start());
  // Segments of no known connection: each is answered with a reset, which the device refuses.
  for (int i = 0; i < 3; ++i) device_.push(packet::known::kAckProbe);
  ASSERT_TRUE(eventually([&] { return device_.writes() == 3; }));
  stack_->stopPackets();
  std::vector<std::string> refused;
  for (const auto& line : lines()) {
    if (line.find("tun write") != std::string::npos) refused.push_back(line);
  }
  // Logged once (at most once a second), with what happened and how often so far.
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0], "WARN stack: tun write: Invalid argument (1 packets dropped so far)\n");
}

TEST_F(NatStackDevice, ReportsADeviceThatFailsForGood) {
  std::mutex mutex;
  std::condition_variable reported;
  std::optional<std::string> failure;
  stack_->onDeviceFailure([&](const vantrelo::Error& error) {
    std::lock_guard lock(mutex);
    failure = error.text;
    reported.notify_all();
  });
  ASSERT_FALSE(stack_->start());
  device_.push(vantrelo::Error{"tun read: File descriptor in bad state"});
  std::unique_lock lock(mutex);
  ASSERT_TRUE(reported.wait_for(lock, 10s, [&] { return failure.has_value(); }));
  EXPECT_EQ(*failure, "tun read: File descriptor in bad state");
  lock.unlock();
  stack_->stopPackets();
}

}  // namespace
}  // namespace vantun

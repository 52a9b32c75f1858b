// The default-interface monitor in a Lab's client namespace: it reports another default
// interface, and an address removed from the default interface while the default route stays;
// an address added is no change.
#include <gtest/gtest.h>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "engine/log/logger.h"
#include "engine/route/default_interface.h"
#include "lab.h"

namespace vantun {
namespace {

using namespace std::chrono_literals;
using vantrelo::netns::Lab;

class DefaultInterfaceWatch : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!vantrelo::netns::canMakeNamespaces()) GTEST_SKIP() << "needs root for namespaces";
    auto created = Lab::create();
    ASSERT_TRUE(created) << created.error().text;
    lab_ = std::move(created.value());
    // Made in the client namespace, and its loop runs there (each look opens a netlink socket),
    // as the engine's would.
    auto started = lab_->within(lab_->client(), [&] {
      auto made =
          DefaultInterfaceMonitor::start(io_, 0, logger_, [this](const NetworkInterface& found) {
            std::lock_guard lock(mutex_);
            reports_.push_back(found);
          });
      if (made) {
        thread_ = std::thread([this] {
          auto work = asio::make_work_guard(io_);
          io_.run();
        });
      }
      return std::optional(std::move(made));
    });
    ASSERT_TRUE(started && *started) << (*started).error().text;
    monitor_ = std::move(started->value());
  }
  void TearDown() override {
    if (!thread_.joinable()) return;
    std::promise<void> stopped;
    asio::post(io_, [&] {
      monitor_.reset();
      stopped.set_value();
    });
    stopped.get_future().wait();
    io_.stop();
    thread_.join();
  }

  // The reports after the first, waiting up to `wait` for the `count`th.
  std::vector<NetworkInterface> changes(size_t count, std::chrono::milliseconds wait = 5s) {
    auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
      {
        std::lock_guard lock(mutex_);
        if (reports_.size() > count || std::chrono::steady_clock::now() >= deadline)
          return {reports_.begin() + 1, reports_.end()};
      }
      std::this_thread::sleep_for(20ms);
    }
  }
  void run(std::vector<std::string> argv) {
    auto result = lab_->exec(lab_->client(), argv);
    ASSERT_EQ(result.status, 0) << result.output;
  }

  std::unique_ptr<Lab> lab_;
  asio::io_context io_;
  Logger logger_{LogLevel::error, false};
  std::unique_ptr<DefaultInterfaceMonitor> monitor_;
  std::thread thread_;
  std::mutex mutex_;
  std::vector<NetworkInterface> reports_;  // guarded by mutex_
};

TEST_F(DefaultInterfaceWatch, ReportsAnAddressGoneFromTheDefaultInterface) {
  {
    std::lock_guard lock(mutex_);
    ASSERT_EQ(reports_.size(), 1u);
    EXPECT_EQ(reports_[0].name, "cl0");
  }
  run({"ip", "addr", "add", "198.18.0.9/32", "dev", "cl0"});
  EXPECT_TRUE(changes(1, 1500ms).empty()) << "an address added strands no socket";
  run({"ip", "addr", "del", "198.18.0.9/32", "dev", "cl0"});
  auto seen = changes(1);
  ASSERT_EQ(seen.size(), 1u) << "the default route stayed, its interface lost an address";
  EXPECT_EQ(seen[0].name, "cl0");
}

TEST_F(DefaultInterfaceWatch, ReportsAnotherDefaultInterface) {
  auto second = lab_->addSecondLink();
  ASSERT_TRUE(second) << second.error().text;
  EXPECT_TRUE(changes(1, 1500ms).empty()) << "a link without the default route is no change";
  run({"ip", "route", "replace", "default", "via", "198.18.0.5", "dev", *second});
  auto seen = changes(1);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].name, *second);
}

}  // namespace
}  // namespace vantun

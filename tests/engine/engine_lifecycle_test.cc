// The instance's lifecycle in this process, inside a Lab's client namespace (the instance is
// created and started on a thread that entered it, so its device and threads live there): create
// touches nothing, close undoes start from any thread and twice, cancelling the context stops
// everything, a failed start leaves nothing behind. No auto_route here: the routes are the
// engine process tests' subject.
#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <sstream>
#include <string>
#include <thread>

#include "engine/engine.h"
#include "lab.h"
#include "peers.h"

namespace vantun {
namespace {

using namespace std::chrono_literals;
using vantrelo::netns::kServerAddress;
using vantrelo::netns::Lab;

std::string document(const std::string& interfaceName = "Vantrelo") {
  return R"({
    "log": {"level": "error"},
    "inbounds": [{"type": "tun", "tag": "tun-in", "interface_name": ")" +
         interfaceName + R"(", "address": ["172.18.0.1/30"], "mtu": 9000}],
    "outbounds": [{"tag": "direct", "type": "direct"}],
    "route": {"auto_detect_interface": true}
  })";
}

size_t openDescriptors() {
  size_t count = 0;
  if (DIR* dir = ::opendir("/proc/self/fd")) {
    while (::readdir(dir) != nullptr) ++count;
    ::closedir(dir);
  }
  return count;
}

class EngineLifecycle : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!vantrelo::netns::canMakeNamespaces()) GTEST_SKIP() << "needs root for namespaces";
    auto created = Lab::create();
    ASSERT_TRUE(created) << created.error().text;
    lab_ = std::move(created.value());
  }

  // Creates and starts an instance from the client namespace.
  std::unique_ptr<Instance> started(std::shared_ptr<Context> context,
                                    const std::string& text = document()) {
    auto options = readOptions(text);
    EXPECT_TRUE(options) << options.error().text;
    if (!options) return nullptr;
    auto instance = createInstance(std::move(options.value()), std::move(context));
    EXPECT_TRUE(instance) << instance.error().text;
    if (!instance) return nullptr;
    auto failed = lab_->within(lab_->client(), [&] { return (*instance)->start(); });
    EXPECT_FALSE(failed) << failed->text;
    return std::move(instance.value());
  }

  bool deviceExists(const std::string& name = "Vantrelo") {
    return lab_->exec(lab_->client(), {"ip", "link", "show", name}).status == 0;
  }

  std::unique_ptr<Lab> lab_;
};

// The client namespace's links. `ip` also complains on stderr about a peer namespace that another
// test deleted meanwhile; that line is not a link.
std::string linksOf(Lab& lab) {
  std::string out;
  std::istringstream lines(lab.exec(lab.client(), {"ip", "-o", "link"}).output);
  for (std::string line; std::getline(lines, line);)
    if (!line.starts_with("Error: Peer netns")) out += line + '\n';
  return out;
}

TEST_F(EngineLifecycle, CreateTouchesNothingOnTheSystem) {
  auto options = readOptions(document());
  ASSERT_TRUE(options);
  size_t descriptors = openDescriptors();
  auto links = linksOf(*lab_);
  auto instance = lab_->within(lab_->client(), [&] {
    return std::optional(createInstance(std::move(options.value()), Context::make()));
  });
  ASSERT_TRUE(instance && *instance) << (*instance).error().text;
  EXPECT_EQ(openDescriptors(), descriptors);
  EXPECT_EQ(linksOf(*lab_), links);
  // Dropping an instance that never started is fine too.
  instance.reset();
  EXPECT_EQ(openDescriptors(), descriptors);
}

TEST_F(EngineLifecycle, CloseUndoesStartFromAnotherThreadAndTwice) {
  size_t descriptors = openDescriptors();
  auto instance = started(Context::make());
  ASSERT_TRUE(instance);
  EXPECT_TRUE(deviceExists());
  EXPECT_TRUE(instance->start()) << "a second start is refused";

  std::optional<vantrelo::Error> closed;
  std::thread([&] { closed = instance->close(); }).join();
  EXPECT_FALSE(closed);
  EXPECT_FALSE(deviceExists());
  EXPECT_FALSE(instance->close());
  EXPECT_TRUE(instance->start()) << "a closed instance does not start again";
  instance.reset();
  EXPECT_EQ(openDescriptors(), descriptors);
}

TEST_F(EngineLifecycle, CancellingTheContextStopsEverything) {
  size_t descriptors = openDescriptors();
  auto context = Context::make();
  auto instance = started(context);
  ASSERT_TRUE(instance);
  EXPECT_TRUE(deviceExists());
  context->cancel();
  EXPECT_FALSE(deviceExists());
  EXPECT_EQ(openDescriptors(), descriptors) << "every thread, socket and descriptor is gone";
  EXPECT_FALSE(instance->close());

  // A context cancelled before start: start refuses and leaves nothing.
  auto options = readOptions(document());
  auto late = createInstance(std::move(options.value()), context);
  ASSERT_TRUE(late);
  auto failed = lab_->within(lab_->client(), [&] { return (*late)->start(); });
  EXPECT_TRUE(failed);
  EXPECT_FALSE(deviceExists());
}

TEST_F(EngineLifecycle, AFailedStartClosesItselfAndLeavesTheRunningOneAlone) {
  auto first = started(Context::make());
  ASSERT_TRUE(first);
  size_t descriptors = openDescriptors();
  // The same interface name again: the device cannot be made.
  auto options = readOptions(document());
  auto second = createInstance(std::move(options.value()), Context::make());
  ASSERT_TRUE(second);
  auto failed = lab_->within(lab_->client(), [&] { return (*second)->start(); });
  ASSERT_TRUE(failed);
  EXPECT_NE(failed->text.find("Vantrelo"), std::string::npos) << failed->text;
  EXPECT_EQ(openDescriptors(), descriptors);
  EXPECT_FALSE((*second)->close());
  EXPECT_TRUE(deviceExists()) << "the first instance keeps its device";
}

TEST_F(EngineLifecycle, CloseEndsEveryRelayedConnectionBeforeTheDeviceGoes) {
  vantrelo::netns::BlobServer busy(*lab_, 16 << 20);
  vantrelo::netns::HoldingServer idle(*lab_);
  auto instance = started(Context::make());
  ASSERT_TRUE(instance);
  // Only the test host goes through the device (no auto_route here).
  ASSERT_EQ(lab_->exec(lab_->client(), {"ip", "route", "add", std::string(kServerAddress) + "/32",
                                        "dev", "Vantrelo"})
                .status,
            0);
  std::vector<int> clients;
  for (uint16_t port : {busy.port(), idle.port(), busy.port(), idle.port()}) {
    int fd = vantrelo::netns::connectFrom(*lab_, lab_->client(), kServerAddress, port);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    clients.push_back(fd);
  }
  for (int i = 0; i < 500 && (busy.accepted() < 2 || idle.accepted() < 2); ++i) {
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_EQ(busy.accepted(), 2u);
  ASSERT_EQ(idle.accepted(), 2u);
  EXPECT_FALSE(instance->close());
  auto deadline = std::chrono::steady_clock::now() + 10s;
  for (int fd : clients) {
    EXPECT_EQ(vantrelo::netns::waitForEnd(fd, deadline), ECONNRESET);
    ::close(fd);
  }
}

TEST_F(EngineLifecycle, AnotherDefaultInterfaceResetsRelayedConnectionsAndMovesFlows) {
  vantrelo::netns::UdpSenderEcho whoAmI(*lab_, vantrelo::netns::UdpSenderEcho::Tells::address);
  vantrelo::netns::BlobServer busy(*lab_, 16 << 20);
  vantrelo::netns::HoldingServer idle(*lab_);
  auto instance = started(Context::make());
  ASSERT_TRUE(instance);
  ASSERT_EQ(lab_->exec(lab_->client(), {"ip", "route", "add", std::string(kServerAddress) + "/32",
                                        "dev", "Vantrelo"})
                .status,
            0);
  std::vector<int> clients;
  for (uint16_t port : {busy.port(), idle.port()}) {
    int fd = vantrelo::netns::connectFrom(*lab_, lab_->client(), kServerAddress, port);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    clients.push_back(fd);
  }
  for (int i = 0; i < 500 && (busy.accepted() < 1 || idle.accepted() < 1); ++i) {
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_EQ(idle.accepted(), 1u);
  // A UDP flow: every datagram from the one application socket.
  int flow =
      lab_->within(lab_->client(), [] { return ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0); });
  ASSERT_GE(flow, 0);
  std::string before;
  for (int i = 0; i < 5 && before.empty(); ++i)
    before = vantrelo::netns::askServer(flow, whoAmI.port());
  EXPECT_EQ(before, "198.18.0.2");
  // The engine's sockets were made on cl0; the system's default now leaves through cl1.
  auto second = lab_->addSecondLink();
  ASSERT_TRUE(second) << second.error().text;
  ASSERT_EQ(lab_->exec(lab_->client(),
                       {"ip", "route", "replace", "default", "via", "198.18.0.5", "dev", *second})
                .status,
            0);
  // Without the reset the idle one would wait for ever. The busy one is read only after it: its
  // download, stalled until then, must not end in the ordinary way first.
  auto deadline = std::chrono::steady_clock::now() + 10s;
  for (int fd : {clients[1], clients[0]}) {
    EXPECT_EQ(vantrelo::netns::waitForEnd(fd, deadline), ECONNRESET);
    ::close(fd);
  }
  // The program connects again, over the new path.
  int again = vantrelo::netns::connectFrom(*lab_, lab_->client(), kServerAddress, idle.port());
  ASSERT_GE(again, 0) << std::strerror(errno);
  for (int i = 0; i < 500 && idle.accepted() < 2; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(idle.accepted(), 2u);
  ::close(again);
  // The flow's next datagrams leave over the new path (its old socket would still be heard).
  std::string after;
  for (int i = 0; i < 10 && after != "198.18.0.6"; ++i)
    after = vantrelo::netns::askServer(flow, whoAmI.port());
  EXPECT_EQ(after, "198.18.0.6");
  ::close(flow);
}

TEST_F(EngineLifecycle, ADeviceFailureEndsTheInstanceAndCancelsItsContext) {
  size_t descriptors = openDescriptors();
  auto context = Context::make();
  auto instance = started(context);
  ASSERT_TRUE(instance);
  ASSERT_EQ(lab_->exec(lab_->client(), {"ip", "link", "del", "Vantrelo"}).status, 0);
  // The owner learns of the end through the context it holds.
  EXPECT_TRUE(context->waitFor(30s));
  EXPECT_FALSE(instance->close());
  instance.reset();
  EXPECT_EQ(openDescriptors(), descriptors);
}

TEST_F(EngineLifecycle, RefusesOptionsItCannotServe) {
  struct Case {
    const char* name;
    std::string from, to;
  };
  const Case cases[] = {
      {"no free address for the listener's peer", "172.18.0.1/30", "172.18.0.1/31"},
      {"a stack of another engine", R"("mtu": 9000)", R"("mtu": 9000, "stack": "system")"},
  };
  for (const auto& c : cases) {
    std::string text = document();
    text.replace(text.find(c.from), c.from.size(), c.to);
    auto options = readOptions(text);
    ASSERT_TRUE(options) << c.name << ": " << options.error().text;
    auto instance = createInstance(std::move(options.value()), Context::make());
    EXPECT_FALSE(instance) << c.name;
  }
}

}  // namespace
}  // namespace vantun

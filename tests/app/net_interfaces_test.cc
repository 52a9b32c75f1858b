// The interface listing on this machine, and in network namespaces made for the test, where the
// links and their hardware addresses are known.
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <thread>

#include "app/hardware_id.h"
#include "platform/net_interfaces.h"

namespace vantrelo::platform {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

TEST(NetInterfaces, LoopbackIsListedWithoutHardwareAddress) {
  auto interfaces = listInterfaces();
  ASSERT_TRUE(interfaces.ok()) << interfaces.error().text;
  ASSERT_FALSE(interfaces->empty());
  auto lo = findInterface("lo");
  ASSERT_TRUE(lo.ok()) << lo.error().text;
  EXPECT_THAT(lo->hardwareAddress, IsEmpty());  // 00:00:00:00:00:00 counts as none
}

TEST(NetInterfaces, LoopbackAddressesWithPrefix) {
  auto addresses = interfaceAddresses("lo");
  ASSERT_TRUE(addresses.ok()) << addresses.error().text;
  EXPECT_THAT(*addresses, Contains("127.0.0.1/8"));
}

// An unknown name has to fail in both calls. That keeps it apart from a link that exists but has
// no address, which succeeds with an empty list, as vt-br2 does further down.
TEST(NetInterfaces, UnknownNameIsAnError) {
  EXPECT_FALSE(findInterface("vt-none-such").ok());
  EXPECT_FALSE(interfaceAddresses("vt-none-such").ok());
}

// A network namespace of the test's own, removed again whatever happens in the test.
class Namespace {
 public:
  // The process id in the name keeps test processes that run at the same time apart. The delete
  // comes first to clear a namespace left under the same name by a run that never reached its
  // destructor; its result is ignored because usually there is nothing to delete.
  Namespace() : name_("vt-app-" + std::to_string(getpid())) {
    run("ip netns del " + name_ + " 2>/dev/null");
    created_ = run("ip netns add " + name_);
  }
  ~Namespace() {
    if (created_) run("ip netns del " + name_);
  }
  bool created() const { return created_; }
  bool ip(const std::string& arguments) { return run("ip -n " + name_ + " " + arguments); }

  // Runs `work` on a thread that has entered the namespace; the calling thread stays outside.
  void inside(const std::function<void()>& work) {
    // setns with CLONE_NEWNET moves only the calling thread, so a short-lived thread enters the
    // namespace and nobody has to switch back. An ASSERT in this lambda returns from the lambda
    // alone: the failure is recorded and `work` is skipped, but the test goes on after inside().
    std::thread thread([&] {
      int fd = open(("/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(setns(fd, CLONE_NEWNET), 0);
      close(fd);
      work();
    });
    // Joining here makes the call synchronous and keeps the captured references valid for as long
    // as the thread uses them.
    thread.join();
  }

 private:
  static bool run(const std::string& command) { return std::system(command.c_str()) == 0; }
  std::string name_;
  bool created_ = false;
};

class NamespaceTest : public ::testing::Test {
 protected:
  // The namespace member is constructed before SetUp runs, so the `ip` commands have already been
  // tried by now. A skip here keeps the test body from running.
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces";
    if (!ns.created()) GTEST_SKIP() << "cannot create a network namespace";
  }
  Namespace ns;
};

TEST_F(NamespaceTest, ListsInSystemOrderAndSkipsEmptyAddresses) {
  // lo (all-zero address), then a tun device (none), then two links with known addresses.
  ASSERT_TRUE(ns.ip("tuntap add mode tun name vt-tun0"));
  ASSERT_TRUE(ns.ip("link add vt-br1 type bridge"));
  ASSERT_TRUE(ns.ip("link set vt-br1 address 00:1a:2b:3c:4d:5e"));
  ASSERT_TRUE(ns.ip("link add vt-br2 type bridge"));
  ASSERT_TRUE(ns.ip("link set vt-br2 address 02:00:00:00:00:01"));
  // Neither bridge is ever set up, so the kernel assigns vt-br2 no IPv6 link-local address; the
  // check for its empty list depends on that.
  ASSERT_TRUE(ns.ip("address add 198.18.7.1/24 dev vt-br1"));

  ns.inside([] {
    auto interfaces = listInterfaces();
    ASSERT_TRUE(interfaces.ok()) << interfaces.error().text;
    std::vector<std::string> names;
    for (const auto& interface : *interfaces) names.push_back(interface.name);
    EXPECT_THAT(names, ElementsAre("lo", "vt-tun0", "vt-br1", "vt-br2"));
    EXPECT_THAT((*interfaces)[1].hardwareAddress, IsEmpty());

    auto id = hardwareId(listInterfaces);
    ASSERT_TRUE(id.ok()) << id.error().text;
    // The identifier comes from the first link that has a hardware address: lo and vt-tun0 have
    // none, so vt-br1 wins over vt-br2.
    EXPECT_EQ(*id, "00:1a:2b:3c:4d:5e");

    auto bridge = findInterface("vt-br2");
    ASSERT_TRUE(bridge.ok());
    EXPECT_THAT(bridge->hardwareAddress, ElementsAre(0x02, 0, 0, 0, 0, 0x01));

    auto addresses = interfaceAddresses("vt-br1");
    ASSERT_TRUE(addresses.ok()) << addresses.error().text;
    EXPECT_THAT(*addresses, Contains("198.18.7.1/24"));
    auto none = interfaceAddresses("vt-br2");
    ASSERT_TRUE(none.ok());
    EXPECT_THAT(*none, IsEmpty());
  });
}

// With only lo and a tun device the result is a success holding "", not an error.
TEST_F(NamespaceTest, NoHardwareAddressGivesAnEmptyIdentifier) {
  ASSERT_TRUE(ns.ip("tuntap add mode tun name vt-tun0"));
  ns.inside([] {
    auto id = hardwareId(listInterfaces);
    ASSERT_TRUE(id.ok()) << id.error().text;
    EXPECT_EQ(*id, "");
  });
}

}  // namespace
}  // namespace vantrelo::platform

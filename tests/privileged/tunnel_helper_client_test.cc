// The program's client of the tunnel helper against the real helper, started without pkexec
// inside a Lab's client namespace: the connection procedure's path through the port (read,
// create, start, interface, close), a helper that dies and the one started after it, and what
// the client reports when the helper never becomes ready.
#include "app/session/tunnel_helper.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string_view>

#include "configs/config_pieces.h"
#include "helper_lab.h"
#include "privileged/variant_options.h"

namespace vantrelo::testing {
namespace {

using namespace std::chrono_literals;
using session::TunnelHelperClient;

class TunnelHelperClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!netns::canMakeNamespaces()) GTEST_SKIP() << "needs root for namespaces";
    auto created = netns::Lab::create();
    ASSERT_TRUE(created) << created.error().text;
    lab_ = std::move(created.value());
    original_ = lab_->routingState(lab_->client());
    client_ = std::make_shared<TunnelHelperClient>();
    port_ = session::helperTunnelPort(client_);
  }
  void TearDown() override {
    port_.reset();
    client_.reset();  // its helper's input closes: the helper stops its engine and ends
    lab_.reset();
  }

  // What the connection procedure does up to its interface check, on variant `variant`.
  Result<std::unique_ptr<vantun::Instance>> create(std::size_t variant,
                                                   std::shared_ptr<vantun::Context> context) {
    auto options = port_->readOptions(configs::buildDocument(variant, "any session id"));
    if (!options) return options.error();
    if (auto refused = helper::prepareVariantOptions(*options)) return *refused;
    return port_->create(variant, std::move(*options), std::move(context));
  }

  // The interface's addresses as the port finds them inside the namespace, or the error's text.
  std::vector<std::string> addressesInLab() {
    return lab_->within(lab_->client(), [&]() -> std::vector<std::string> {
      auto found = port_->findInterface(kInterface);
      if (!found) return {"no interface: " + found.error().text};
      auto addresses = port_->interfaceAddresses(found->name);
      if (!addresses) return {"no addresses: " + addresses.error().text};
      return *addresses;
    });
  }

  bool restored() {
    return !interfacePresent(*lab_) && lab_->routingState(lab_->client()) == original_;
  }

  std::unique_ptr<netns::Lab> lab_;
  std::string original_;
  std::shared_ptr<TunnelHelperClient> client_;
  std::shared_ptr<session::TunnelPort> port_;
};

TEST_F(TunnelHelperClientTest, ConnectPathThroughThePort) {
  ASSERT_FALSE(client_->start(helperInLab(*lab_)));
  auto context = vantun::Context::make();
  auto created = create(0, context);
  ASSERT_TRUE(created) << created.error().text;
  std::unique_ptr<vantun::Instance> instance = std::move(created).value();
  EXPECT_FALSE(interfacePresent(*lab_)) << "creating allocates nothing";

  ASSERT_FALSE(instance->start());
  const std::vector<std::string> addresses = addressesInLab();
  ASSERT_FALSE(addresses.empty());
  EXPECT_EQ(addresses[0], "172.18.0.1/30");

  // Released as a failed attempt releases it: cancel, then close (twice is harmless).
  context->cancel();
  EXPECT_FALSE(instance->close());
  EXPECT_FALSE(instance->close());
  EXPECT_TRUE(restored());

  // A second attempt on another variant, ended by its context alone, as the watcher does first.
  auto again = vantun::Context::make();
  created = create(1, again);
  ASSERT_TRUE(created) << created.error().text;
  instance = std::move(created).value();
  ASSERT_FALSE(instance->start());
  EXPECT_TRUE(interfacePresent(*lab_));
  again->cancel();
  EXPECT_TRUE(restored()) << "cancelling closes, as with the engine in-process";
  instance.reset();

  // An instance dropped without a close is closed: the helper takes the next Create.
  created = create(2, vantun::Context::make());
  ASSERT_TRUE(created) << created.error().text;
  created.value().reset();
  created = create(3, vantun::Context::make());
  EXPECT_TRUE(created) << created.error().text;
}

TEST_F(TunnelHelperClientTest, AHelperThatDiedFailsTheNextRequestAndTheOneAfterStartsANewOne) {
  ASSERT_FALSE(client_->start(helperInLab(*lab_)));
  auto created = create(0, vantun::Context::make());
  ASSERT_TRUE(created) << created.error().text;
  std::unique_ptr<vantun::Instance> old = std::move(created).value();
  const pid_t first = client_->helperPid();
  ASSERT_GT(first, 0);

  ASSERT_EQ(::kill(first, SIGKILL), 0);
  created = create(0, vantun::Context::make());
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error().text, "the tunnel helper ended");
  EXPECT_EQ(client_->helperPid(), 0);

  created = create(0, vantun::Context::make());
  ASSERT_TRUE(created) << created.error().text;
  std::unique_ptr<vantun::Instance> fresh = std::move(created).value();
  EXPECT_NE(client_->helperPid(), first);
  ASSERT_FALSE(fresh->start());
  EXPECT_TRUE(interfacePresent(*lab_));

  // The dead helper's instance reports an error and leaves the new helper's engine alone.
  auto closed = old->close();
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->text, "the tunnel helper has ended");
  EXPECT_TRUE(interfacePresent(*lab_));
  EXPECT_FALSE(fresh->close());
  EXPECT_TRUE(restored());
}

TEST_F(TunnelHelperClientTest, AHelperThatNeverAnswersIsEndedAfterTheBound) {
  TunnelHelperClient::Limits limits;
  limits.createReply = 1s;
  auto client = std::make_shared<TunnelHelperClient>(limits);
  // Ready, then nothing: a helper stuck before its first reply.
  ASSERT_FALSE(client->start({"/bin/sh", "-c", "printf '\\001\\201\\000\\000'; exec sleep 30"}));
  const pid_t stuck = client->helperPid();
  auto created = client->create(0);
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error().text, "the tunnel helper did not answer within 1 s");
  EXPECT_EQ(client->helperPid(), 0);
  EXPECT_NE(::kill(stuck, 0), 0) << "ended and reaped";
}

TEST(TunnelHelperStart, WhatTheClientReportsWhenTheHelperNeverBecomesReady) {
  const struct {
    const char* name;
    std::string script;
    std::string text;
  } cases[] = {
      {"prompt dismissed", "exit 126", "Request dismissed: the authentication dialog was closed"},
      {"not authorized", "exit 127", "Not authorized: the authorization could not be obtained"},
      {"another status", "exit 3", "pkexec failed with status 3"},
      {"killed", "kill -KILL $$", "pkexec: Killed"},
      {"not our protocol", "printf 'HTTP/1.1 200'; sleep 5",
       "the tunnel helper spoke out of protocol: version 72, expected 1"},
      {"a reply before Ready", "printf '\\001\\202\\000\\000'; sleep 5",
       "the tunnel helper spoke out of protocol: Done before Ready"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TunnelHelperClient client;
    auto failed = client.start({"/bin/sh", "-c", c.script});
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->text, c.text);
    EXPECT_EQ(client.helperPid(), 0);
  }
  TunnelHelperClient client;
  auto failed = client.start({"relative/path"});
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->text, "helper command: not a full path");
  // Never started: Create has no command to start it with.
  TunnelHelperClient never;
  auto created = never.create(0);
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error().text, "the tunnel helper was not started");
}

// Run by helper_pkexec_test.sh, as a user who is not root, with a polkit authority of its own:
// the real pkexec passes the pipes through, the helper says Ready and answers, or pkexec refuses
// a user no rule allows.
TEST(TunnelHelperThroughPkexec, AsTheProgramStartsIt) {
  const char* outcome = std::getenv("VANTRELO_TEST_PKEXEC");
  if (outcome == nullptr) GTEST_SKIP() << "run by helper_pkexec_test.sh";
  ASSERT_NE(::getuid(), 0u);
  TunnelHelperClient client;
  const Status started = client.start({"/usr/bin/pkexec", VANTRELO_HELPER_PATH});
  if (std::string_view(outcome) == "refused") {
    ASSERT_TRUE(started);
    EXPECT_EQ(started->text, "Not authorized: the authorization could not be obtained");
    return;
  }
  ASSERT_FALSE(started) << started->text;
  // Create touches nothing on the system; this namespace has no routes to take over anyway.
  auto created = client.create(0);
  ASSERT_TRUE(created) << created.error().text;
  EXPECT_FALSE(client.stop(*created));
  auto again = client.create(4);
  EXPECT_TRUE(again) << again.error().text;
}

TEST(TunnelHelperPath, BesideThisProgramInLibexec) {
  const std::string path = session::tunnelHelperPath();
  EXPECT_TRUE(path.ends_with("/libexec/vantrelo/vantrelo-tunnel-helper")) << path;
  EXPECT_EQ(path.find("/../"), std::string::npos) << "normalised: " << path;
  // The test binary sits one folder below the build tree's top, as the program does.
  EXPECT_EQ(path, std::string(VANTRELO_HELPER_PATH));
}

}  // namespace
}  // namespace vantrelo::testing

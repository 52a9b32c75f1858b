// SConnect, SDisconnect and the teardown through App, with a scripted engine and real probes on
// loopback. activeEngine is empty once the session's instance has been destroyed: nothing but
// activeEngine holds a running instance.
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <thread>

#include "app/app.h"
#include "app/session/session_state.h"
#include "captured_output.h"
#include "configs/config_pieces.h"
#include "loopback_https_server.h"
#include "scripted_tunnel.h"
#include "wait_until.h"

namespace vantrelo {
namespace {

using testing::AttemptRecord;
using testing::AttemptScript;
using testing::captureOutput;
using testing::LoopbackHttpsServer;
using testing::ScriptedTunnel;
using testing::TestCertificates;
using testing::waitUntil;

// The service's version check on loopback, giving one fixed answer.
class ValidationService {
 public:
  explicit ValidationService(std::string answer) {
    server_.Post("/api/authenticate", [answer](const httplib::Request&, httplib::Response& res) {
      res.set_content(answer, "application/json");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    // Bound and listening already: requests queue until the loop below accepts them.
    thread_ = std::thread([this] {
      server_.listen_after_bind();
      loopEnded_ = true;
    });
    // A stop before the loop runs is lost and the loop would never end.
    while (!server_.is_running() && !loopEnded_) std::this_thread::yield();
  }
  ~ValidationService() {
    server_.stop();
    thread_.join();
  }
  std::string baseUrl() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::atomic<bool> loopEnded_{false};
  std::thread thread_;
};

class AppSession : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { certificates_ = new TestCertificates(); }
  static void TearDownTestSuite() { delete certificates_; }

  std::unique_ptr<App> makeApp(std::vector<AttemptScript> scripts = {AttemptScript{}},
                               std::vector<std::string> targets = {},
                               std::string serviceBaseUrl = "") {
    tunnel_ = std::make_shared<ScriptedTunnel>(std::move(scripts));
    AppEnvironment environment;
    environment.serviceBaseUrl = std::move(serviceBaseUrl);
    environment.tunnel = tunnel_;
    environment.probeTargets =
        targets.empty() ? std::vector<std::string>(4, server_.url("/ok")) : std::move(targets);
    environment.settleTime = std::chrono::milliseconds(0);
    environment.probeCaFile = certificates_->caFile();
    return std::make_unique<App>(std::move(environment));
  }

  Status connect(App& app) {
    Status result;
    output_ = captureOutput([&] { result = app.SConnect(); });
    return result;
  }

  AttemptRecord lastAttempt() const { return tunnel_->attempts().back(); }

  // The session of `attempt` has been torn down: context cancelled, instance closed once (after
  // the cancel) and released by activeEngine.
  static void expectTornDown(const AttemptRecord& attempt) {
    ASSERT_TRUE(attempt.instance);
    EXPECT_TRUE(waitUntil([&] { return attempt.instance->destroyed; }));
    EXPECT_TRUE(attempt.context->cancelled());
    EXPECT_EQ(attempt.instance->closes, 1);
    EXPECT_TRUE(attempt.instance->cancelledAtFirstClose);
  }

  static void expectRunning(const AttemptRecord& attempt) {
    ASSERT_TRUE(attempt.instance);
    EXPECT_FALSE(attempt.context->cancelled());
    EXPECT_EQ(attempt.instance->closes, 0);
    EXPECT_FALSE(attempt.instance->destroyed);
  }

  static TestCertificates* certificates_;
  LoopbackHttpsServer server_{*certificates_};
  std::shared_ptr<ScriptedTunnel> tunnel_;
  testing::CapturedOutput output_;
};

TestCertificates* AppSession::certificates_ = nullptr;

TEST_F(AppSession, OutDatedProgramIsRefusedWithoutATraceLine) {
  ValidationService service(R"({"success":false,"message":"too old","uuid":""})");
  auto app = makeApp({AttemptScript{}}, {}, service.baseUrl());
  app->Validate("00:11:22:33:44:55");
  ASSERT_TRUE(app->isOutDated());

  Status result = connect(*app);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->text, "update your program");
  EXPECT_TRUE(output_.out.empty());
  EXPECT_TRUE(output_.err.empty());
  EXPECT_TRUE(tunnel_->attempts().empty());
}

TEST_F(AppSession, EngineReceivesTheAssemblyWhateverTheSessionId) {
  const std::string uuid = "6f1c2d3e-4b5a-4978-8a6b-5c4d3e2f1a0b";
  ValidationService service(R"({"success":true,"message":"","uuid":")" + uuid + R"("})");
  auto app = makeApp({AttemptScript{}}, {}, service.baseUrl());
  app->Validate("00:11:22:33:44:55");
  ASSERT_EQ(app->uuid(), uuid);

  EXPECT_FALSE(connect(*app).has_value());
  EXPECT_TRUE(lastAttempt().document == configs::assembleDocument(0));
  for (const auto& line : output_.out) EXPECT_EQ(line.find(uuid), std::string::npos) << line;
  EXPECT_EQ(output_.err.find(uuid), std::string::npos);
}

TEST_F(AppSession, DisconnectEndsTheRunningSession) {
  auto app = makeApp();
  ASSERT_FALSE(connect(*app).has_value());
  AttemptRecord session = lastAttempt();
  expectRunning(session);

  app->SDisconnect();
  expectTornDown(session);
}

TEST_F(AppSession, SecondDisconnectHasNoEffect) {
  auto app = makeApp();
  ASSERT_FALSE(connect(*app).has_value());
  AttemptRecord first = lastAttempt();
  app->SDisconnect();
  app->SDisconnect();
  expectTornDown(first);

  // Neither request is left over for the next session.
  ASSERT_FALSE(connect(*app).has_value());
  AttemptRecord second = lastAttempt();
  expectRunning(second);
  app->SDisconnect();
  expectTornDown(second);
}

TEST_F(AppSession, DisconnectWhileNoSessionRunsDoesNotStopALaterOne) {
  // A fresh program, then two failed connects, each followed by a disconnect as the page does.
  auto app = makeApp({AttemptScript{.createError = Error{"busy"}}});
  app->SDisconnect();
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(connect(*app).has_value());
    app->SDisconnect();
  }

  auto working = makeApp();  // a program whose engine works, after the same requests
  working->SDisconnect();
  working->SDisconnect();
  ASSERT_FALSE(connect(*working).has_value());
  AttemptRecord session = lastAttempt();
  expectRunning(session);
  working->SDisconnect();
  expectTornDown(session);
}

TEST_F(AppSession, WatcherOfAFailedAttemptTakesNoRequest) {
  // The first attempt fails its first probe after its watcher started; the second comes up.
  std::vector<std::string> targets(4, server_.url("/ok"));
  targets[0] = server_.url("/flaky");
  auto app = makeApp({AttemptScript{}}, targets);
  ASSERT_FALSE(connect(*app).has_value());
  auto attempts = tunnel_->attempts();
  ASSERT_EQ(attempts.size(), 2u);
  AttemptRecord session = attempts[1];
  expectRunning(session);

  // The session's own watcher takes the request: it cancels the session's context.
  app->SDisconnect();
  expectTornDown(session);
}

TEST_F(AppSession, FailedCloseStillReleasesTheEngine) {
  auto app = makeApp({AttemptScript{.closeError = Error{"routes already gone"}}});
  ASSERT_FALSE(connect(*app).has_value());
  AttemptRecord session = lastAttempt();
  app->SDisconnect();
  expectTornDown(session);
}

// The same at the level of the state itself, where activeEngine can be seen directly.
TEST(SessionStateTeardown, FailedCloseEmptiesActiveEngine) {
  ScriptedTunnel tunnel({AttemptScript{.closeError = Error{"close failed"}}});
  session::SessionState state;
  ASSERT_TRUE(tunnel.readOptions(configs::assembleDocument(0)));
  auto context = vantun::Context::make();
  auto instance = tunnel.create(0, vantun::Options{}, context);
  ASSERT_TRUE(instance);
  auto lease = state.startWatcher([context] { context->cancel(); });
  state.setActiveEngine(std::move(instance).value());
  lease.release();
  ASSERT_TRUE(state.hasActiveEngine());

  state.requestStop();
  EXPECT_TRUE(waitUntil([&] { return !state.hasActiveEngine(); }));
  auto record = tunnel.attempts()[0].instance;
  EXPECT_TRUE(waitUntil([&] { return record->destroyed; }));
  EXPECT_EQ(record->closes, 1);
  EXPECT_TRUE(context->cancelled());
  EXPECT_EQ(state.waitingWatchers(), 0u);

  state.requestStop();  // nobody waits: returns, changes nothing
  EXPECT_FALSE(state.hasActiveEngine());
}

}  // namespace
}  // namespace vantrelo

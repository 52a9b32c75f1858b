// The tunnel helper as a process, driven over its pipes the way the program drives it, inside a
// network namespace of a Lab: its answers, its refusals, and that its engine's device, routes and
// rules are gone soon after its input ends, however the program ended.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>

#include "helper_lab.h"
#include "platform/helper_process.h"
#include "privileged/engine_owner.h"
#include "privileged/helper_protocol.h"
#include "vantrelo/build_settings.h"

namespace vantrelo::testing {
namespace {

using namespace std::chrono_literals;
using helper::Reply;
using helper::Request;
using platform::HelperProcess;

// The bound within which a helper whose input ended, or which got a stop signal, has stopped its
// engine and ended.
constexpr auto kStopBound = 1000ms;

// One helper process and our ends of its pipes.
class Helper {
 public:
  explicit Helper(const std::vector<std::string>& command) {
    auto spawned = HelperProcess::spawn(command);
    if (spawned) process_ = std::move(spawned).value();
  }
  bool started() const { return process_ != nullptr; }
  HelperProcess& process() { return *process_; }

  void send(const std::vector<std::uint8_t>& bytes) { (void)process_->write(bytes); }
  void send(const Request& request) { send(helper::encode(request)); }

  // The next reply, or the reason there is none ("end of output" when the helper ended).
  Result<Reply> reply(std::chrono::milliseconds bound = 60s) {
    using Kind = helper::ReadOutcome<Reply>::Kind;
    std::uint8_t chunk[256];
    for (;;) {
      auto outcome = reader_.next();
      if (outcome.kind == Kind::kMessage) return outcome.message;
      if (outcome.kind == Kind::kMalformed) return Error{outcome.problem};
      auto read = process_->read(chunk, bound);
      if (!read) return read.error();
      if (*read == 0) return Error{"end of output"};
      reader_.feed(std::span<const std::uint8_t>(chunk, *read));
    }
  }

  Result<Reply> roundTrip(const Request& request) {
    send(request);
    return reply();
  }

 private:
  std::unique_ptr<HelperProcess> process_;
  helper::ReplyReader reader_;
};

std::string describe(const Result<Reply>& reply) {
  if (!reply) return "no reply: " + reply.error().text;
  if (const auto* failed = std::get_if<helper::Failed>(&reply.value()))
    return "Failed: " + failed->text;
  return std::string(helper::messageName(reply.value()));
}

std::string fileText(const std::string& path) {
  std::ifstream file(path);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

class TunnelHelperProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!netns::canMakeNamespaces()) GTEST_SKIP() << "needs root for namespaces";
    auto created = netns::Lab::create();
    ASSERT_TRUE(created) << created.error().text;
    lab_ = std::move(created.value());
    original_ = lab_->routingState(lab_->client());
    log_ = "/tmp/vantrelo-helper-test-" + std::to_string(::getpid()) + ".log";
    ::unlink(log_.c_str());
  }
  void TearDown() override {
    lab_.reset();
    if (!log_.empty()) ::unlink(log_.c_str());
  }

  // A helper in the client namespace that has said Ready.
  std::unique_ptr<Helper> startHelper() {
    auto started = std::make_unique<Helper>(helperInLab(*lab_, log_));
    EXPECT_TRUE(started->started());
    if (!started->started()) return nullptr;
    auto ready = started->reply();
    EXPECT_TRUE(ready && std::holds_alternative<helper::Ready>(*ready)) << describe(ready);
    return started;
  }

  // Create(0) and Start, and the engine's device and routes are in.
  void bringUp(Helper& helper) {
    ASSERT_EQ(describe(helper.roundTrip(helper::Create{0})), "Done");
    ASSERT_EQ(describe(helper.roundTrip(helper::Start{})), "Done");
    ASSERT_TRUE(interfacePresent(*lab_));
    ASSERT_NE(lab_->routingState(lab_->client()), original_) << "auto_route added routes";
  }

  bool restored() {
    return !interfacePresent(*lab_) && lab_->routingState(lab_->client()) == original_;
  }

  std::unique_ptr<netns::Lab> lab_;
  std::string original_;
  std::string log_;
};

TEST_F(TunnelHelperProcess, RequestsTheStateDoesNotAllowAreAnsweredAndTheHelperGoesOn) {
  auto helper = startHelper();
  ASSERT_TRUE(helper);
  const std::string noInstance = "Failed: " + std::string(helper::kNoInstance);
  EXPECT_EQ(describe(helper->roundTrip(helper::Start{})), noInstance);
  EXPECT_EQ(describe(helper->roundTrip(helper::Stop{})), "Done") << "Stop is always answered";
  EXPECT_EQ(describe(helper->roundTrip(helper::Create{0})), "Done");
  EXPECT_EQ(describe(helper->roundTrip(helper::Create{1})),
            "Failed: " + std::string(helper::kInstanceExists));
  EXPECT_FALSE(interfacePresent(*lab_)) << "Create allocates nothing on the system";
  EXPECT_EQ(describe(helper->roundTrip(helper::Stop{})), "Done");
  EXPECT_EQ(describe(helper->roundTrip(helper::Start{})), noInstance) << "Stop dropped it";
  // After all of that, a variant still comes up.
  bringUp(*helper);
  EXPECT_EQ(describe(helper->roundTrip(helper::Start{})),
            "Failed: " + std::string(helper::kAlreadyStarted));
  EXPECT_EQ(describe(helper->roundTrip(helper::Stop{})), "Done");
  EXPECT_TRUE(restored());
  // Its log (and the engine's) never carries a proxy's user id.
  const std::string log = fileText(log_);
  EXPECT_NE(log.find("tunnel helper: started"), std::string::npos) << log;
  for (const auto userId : settings::kProxyUserIds) {
    EXPECT_EQ(log.find(userId), std::string::npos) << "a user id in the log";
  }
}

struct Malformed {
  const char* name;
  std::vector<std::uint8_t> bytes;
  std::string logged;
};

TEST_F(TunnelHelperProcess, MalformedRequestsStopTheEngineAndEndTheHelper) {
  const std::vector<Malformed> cases = {
      {"oversized frame", {1, 0x01, 0xff, 0xff}, "frame of 65535 payload bytes over the bound"},
      {"unknown type", {1, 0x7f, 0, 0}, "unknown request type 0x7f"},
      {"variant out of range", {1, 0x01, 0, 1, 5}, "Create: variant 5 out of range (0 to 4)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(log_.c_str());
    auto helper = startHelper();
    ASSERT_TRUE(helper);
    bringUp(*helper);
    helper->send(c.bytes);
    EXPECT_EQ(describe(helper->reply()), "no reply: end of output");
    const auto end = helper->process().end();
    ASSERT_TRUE(end.has_value());
    EXPECT_TRUE(end->exited);
    EXPECT_EQ(end->code, 2);
    EXPECT_TRUE(restored()) << "the engine stopped before the helper ended";
    const std::string log = fileText(log_);
    EXPECT_NE(log.find("tunnel helper: refused a request: " + c.logged), std::string::npos) << log;
  }
}

TEST_F(TunnelHelperProcess, ItsEndOfInputOrAStopSignalTakesTheEngineDown) {
  const struct {
    const char* name;
    int signal;  // 0: our end of its input closes
  } cases[] = {{"input closed", 0}, {"SIGTERM", SIGTERM}, {"SIGINT", SIGINT}, {"SIGHUP", SIGHUP}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto helper = startHelper();
    ASSERT_TRUE(helper);
    bringUp(*helper);
    const auto before = std::chrono::steady_clock::now();
    if (c.signal != 0) ::kill(helper->process().pid(), c.signal);
    const auto end = helper->process().end();
    ASSERT_TRUE(end.has_value());
    EXPECT_LT(std::chrono::steady_clock::now() - before, kStopBound);
    EXPECT_TRUE(end->exited && end->code == 0) << end->exited << " " << end->code;
    EXPECT_TRUE(restored());
  }
}

// The program is killed outright: the pipe's other end closes with it. The test process adopts
// the orphaned helper (child subreaper), so it can tell when the helper has ended.
TEST_F(TunnelHelperProcess, KillingTheProgramThatHoldsThePipeTakesTheEngineDown) {
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  const std::vector<std::string> command = helperInLab(*lab_);
  const pid_t program = ::fork();
  ASSERT_GE(program, 0);
  if (program == 0) {
    // The stand-in for the program: it starts the helper, brings the engine up, tells the test
    // the helper's id and waits to be killed.
    ::close(report[0]);
    Helper helper(command);
    pid_t pid = helper.started() ? helper.process().pid() : 0;
    const bool up = helper.started() && describe(helper.reply()) == "Ready" &&
                    describe(helper.roundTrip(helper::Create{0})) == "Done" &&
                    describe(helper.roundTrip(helper::Start{})) == "Done";
    if (!up) pid = 0;
    (void)!::write(report[1], &pid, sizeof pid);
    for (;;) ::pause();
  }
  ::close(report[1]);
  pid_t helperPid = 0;
  const bool reported = ::read(report[0], &helperPid, sizeof helperPid) == sizeof helperPid;
  ::close(report[0]);
  if (!reported || helperPid == 0) {
    // The stand-in would wait forever, holding the test's output open.
    ::kill(program, SIGKILL);
    ::waitpid(program, nullptr, 0);
    FAIL() << "the engine did not come up";
  }
  EXPECT_TRUE(interfacePresent(*lab_));

  const auto before = std::chrono::steady_clock::now();
  ::kill(program, SIGKILL);
  ASSERT_EQ(::waitpid(program, nullptr, 0), program);
  int status = 0;
  const bool ended =
      holdsWithin(kStopBound, [&] { return ::waitpid(helperPid, &status, WNOHANG) == helperPid; });
  EXPECT_TRUE(ended) << "the helper still runs " << kStopBound.count() << " ms after the program";
  EXPECT_LT(std::chrono::steady_clock::now() - before, kStopBound);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_TRUE(restored());
  ::prctl(PR_SET_CHILD_SUBREAPER, 0);
}

}  // namespace
}  // namespace vantrelo::testing

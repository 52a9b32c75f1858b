// The connection procedure against a scripted engine: every row of the failure table, the trace
// lines in order, what each failure releases, and the success path with real probes on loopback.
#include "app/session/connection_procedure.h"

#include <gtest/gtest.h>

#include <regex>

#include "captured_output.h"
#include "configs/config_pieces.h"
#include "loopback_https_server.h"
#include "scripted_tunnel.h"
#include "vantrelo/build_settings.h"
#include "wait_until.h"

namespace vantrelo::session {
namespace {

using vantrelo::testing::AttemptRecord;
using vantrelo::testing::AttemptScript;
using vantrelo::testing::captureOutput;
using vantrelo::testing::LoopbackHttpsServer;
using vantrelo::testing::ScriptedTunnel;
using vantrelo::testing::TestCertificates;
using vantrelo::testing::waitUntil;

// Written once the interface has yielded an address, so rows that fail before that point must not
// contain it. Its "[INFO] " prefix is shared with probe lines, which is why isProbeLine tests
// longer prefixes.
const std::string kTunnelFound = "[INFO] Tunnel found: Vantrelo with IP [172.18.0.1/30]";

// Sorts captured lines by their opening text alone. A new kind of probe line must be added here,
// or it turns up among the procedure's own lines and breaks the exact comparisons.
bool isProbeLine(const std::string& line) {
  return line == std::string(36, '=') || line.starts_with("Pinging ") ||
         line.starts_with("[INFO] Resolved IPs for ") || line.starts_with("[INFO] Got response ") ||
         line.starts_with("[ERROR] ");
}

// The procedure's own lines, with each LogErr line as "LogErr: <text>" once its source path and
// line number are checked.
std::vector<std::string> procedureLines(const std::vector<std::string>& out) {
  // The path may carry any build directory without spaces in front. The last group may be empty: a
  // failure with no error text still matches through the blank after the line number and becomes
  // "LogErr: ".
  static const std::regex logErr(R"((\S*app/session/connection_procedure\.cc) ([0-9]+) (.*))");
  std::vector<std::string> lines;
  for (const auto& line : out) {
    std::smatch match;
    if (isProbeLine(line)) continue;
    if (std::regex_match(line, match, logErr)) {
      lines.push_back("LogErr: " + match[3].str());
    } else {
      // A line in neither form is kept as it is, so unexpected output makes the exact comparison
      // fail instead of vanishing.
      lines.push_back(line);
    }
  }
  return lines;
}

// Uses the same predicate as procedureLines, so a captured line lands in exactly one of the two
// lists, with its order kept.
std::vector<std::string> probeLines(const std::vector<std::string>& out) {
  std::vector<std::string> lines;
  for (const auto& line : out) {
    if (isProbeLine(line)) lines.push_back(line);
  }
  return lines;
}

// Runs the procedure with scripted engine results but real HTTPS probes. The server and the
// session state live as long as one test, while the tunnel is replaced on each run, so a test may
// call run repeatedly and then sees the requests of all its runs added up.
class ConnectionProcedure : public ::testing::Test {
 protected:
  // The certificates must exist before a fixture object is built, because the initialiser of
  // server_ dereferences the pointer.
  static void SetUpTestSuite() { certificates_ = new TestCertificates(); }
  static void TearDownTestSuite() { delete certificates_; }

  // Runs the whole procedure once and keeps its output and status. The tests count on the last
  // script serving all further attempts, so a single script can describe ten equal failures. A run
  // that leaves an engine active must be the last in its test, since the next one destroys the
  // tunnel that the state's instance came from.
  Status run(std::vector<AttemptScript> scripts, std::vector<std::string> targets,
             std::string uuid = "") {
    tunnel_.emplace(std::move(scripts));
    // The CA file is needed for the probes to succeed: the loopback server's certificate is
    // checked and is not trusted without it.
    ConnectionSetup setup{
        .tunnel = *tunnel_,
        .state = state_,
        .uuid = std::move(uuid),
        .probeTargets = std::move(targets),
        .settleTime = std::chrono::milliseconds(0),
        .probe = {.caFile = certificates_->caFile()},
    };
    Status result;
    auto captured = captureOutput([&] { result = runConnection(setup); });
    out_ = captured.out;
    err_ = captured.err;
    return result;
  }

  // Four targets that make five requests, because "/moved" redirects to "/ok".
  std::vector<std::string> passingTargets() const {
    return {server_.url("/ok"), server_.url("/"), server_.url("/empty"), server_.url("/moved")};
  }

  // Needs a previous run, since tunnel_ is empty until then. Reports the attempts of the latest
  // run alone.
  std::vector<AttemptRecord> attempts() const { return tunnel_->attempts(); }

  static TestCertificates* certificates_;
  LoopbackHttpsServer server_{*certificates_};
  std::optional<ScriptedTunnel> tunnel_;  // outlives the state, which may hold its instances
  SessionState state_;
  std::vector<std::string> out_;
  std::string err_;
};

TestCertificates* ConnectionProcedure::certificates_ = nullptr;

// No targets are given because no attempt gets as far as probing.
TEST_F(ConnectionProcedure, EveryAttemptFailingAtCreationMakesTenAttempts) {
  Status result = run({AttemptScript{.createError = Error{"no room for a tunnel"}}}, {});
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->text, "something went wrong, error: couldn't create vantun instance");

  std::vector<std::string> expected;
  for (int variant = 1; variant <= 5; ++variant) {
    expected.insert(expected.end(),
                    {"tryCount 1", "LogErr: no room for a tunnel", "Trying again 2 of 2",
                     "tryCount 2", "LogErr: no room for a tunnel"});
    // Nothing follows the fifth variant, so the list holds 5 * 5 + 4 = 29 lines.
    if (variant < 5) expected.push_back("Next config " + std::to_string(variant + 1) + " of 5");
  }
  EXPECT_EQ(procedureLines(out_), expected);
  EXPECT_TRUE(probeLines(out_).empty());

  auto records = attempts();
  ASSERT_EQ(records.size(), 10u);
  // Variants 1 and 3 use S1, then S2, S3 and S4.
  const std::size_t kServerOf[] = {0, 1, 0, 2, 3};
  std::string expectedErr;
  for (std::size_t i = 0; i < records.size(); ++i) {
    // Two tries per variant: attempts 0 and 1 belong to variant 0, attempts 8 and 9 to variant 4.
    const std::size_t variant = i / 2;
    EXPECT_TRUE(records[i].document == configs::assembleDocument(variant)) << "attempt " << i;
    // Where the engine runs in the helper, the index is all that tells it which document to read.
    EXPECT_EQ(records[i].variant, variant) << "attempt " << i;
    // The context is made before the engine, so it has to be cancelled even though creation gave
    // no instance to close.
    EXPECT_TRUE(records[i].context && records[i].context->cancelled()) << "attempt " << i;
    // The server line is written on each try, not once per variant, which makes ten lines.
    // Attempts 4 and 5 are variant 2 and name server 0 again.
    expectedErr +=
        "Setting server: " + std::string(settings::kProxyServers[kServerOf[variant]]) + "\n";
  }
  EXPECT_EQ(err_, expectedErr);
}

// One row of the failure table, met by every attempt on every variant.
struct FailureRow {
  const char* name;
  AttemptScript script;
  // Puts a target that answers 403 first in the list; the other rows get targets that would pass.
  bool probeFails = false;
  // True means a second try on the same variant, ten attempts in all; false means going straight
  // to the next variant, five in all.
  bool retried;
  std::string logged;  // the text LogErr writes for each failure
  // The status returned after the last variant has failed too, as opposed to the error text logged
  // on the way.
  std::string finalText;
};

TEST_F(ConnectionProcedure, EveryRowOfTheFailureTable) {
  const FailureRow rows[] = {
      {"document refused",
       {.readError = Error{"dns.rules[0]: unknown key \"x\""}},
       false,
       false,
       "dns.rules[0]: unknown key \"x\"",
       "something went wrong, error: couldn't parse vantun config"},
      {"first outbound of another type",
       {.proxyType = "shadowsocks"},
       false,
       false,
       "unsupported operation",
       "something went wrong, error: couldn't parse vantun config"},
      {"start",
       {.startError = Error{"device busy"}},
       false,
       true,
       "device busy",
       "something went wrong, error: couldn't start vantun"},
      {"interface",
       {.interfaceError = Error{"route ip+net: no such network interface"}},
       false,
       true,
       "route ip+net: no such network interface",
       "something went wrong, error: interface wasn't created"},
      {"address listing",
       {.addressError = Error{"address listing failed"}},
       false,
       true,
       "address listing failed",
       "VPN tunnel has no IP"},
      {"no address, no error", {.addresses = {}}, false, true, "", "VPN tunnel has no IP"},
      {"probe",
       {},
       true,
       false,
       "unexpected status code: 403",
       "something went wrong, error: couldn't ping FiveM"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<std::string> targets = {server_.url("/denied"), server_.url("/ok")};
    Status result = run({row.script}, row.probeFails ? targets : passingTargets());
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->text, row.finalText);

    // These four flags follow the stages of an attempt, each needing the one before, and decide
    // which trace lines appear. For "address listing", engineUp and interfaceFound hold but
    // addressed does not, so "Checking interface" is expected without the tunnel line. A row with
    // a createError would need a term of its own in engineUp.
    const bool document = row.script.readError || !row.script.proxyType.empty();
    const bool engineUp = !document && !row.script.startError;
    const bool interfaceFound = engineUp && !row.script.interfaceError;
    const bool addressed =
        interfaceFound && !row.script.addressError && !row.script.addresses.empty();
    std::vector<std::string> expected;
    for (int variant = 1; variant <= 5; ++variant) {
      const int tries = row.retried ? 2 : 1;
      for (int tryNumber = 1; tryNumber <= tries; ++tryNumber) {
        expected.push_back("tryCount " + std::to_string(tryNumber));
        if (engineUp) expected.push_back("Checking interface: Vantrelo");
        if (addressed) expected.push_back(kTunnelFound);
        expected.push_back("LogErr: " + row.logged);
        if (tryNumber < tries) expected.push_back("Trying again 2 of 2");
      }
      if (variant < 5) {
        // After the first variant fails, a document failure is expected to print "Next config 1 of
        // 5", any other failure in the table "Next config 2 of 5".
        expected.push_back("Next config " + std::to_string(document ? variant : variant + 1) +
                           " of 5");
      }
    }
    EXPECT_EQ(procedureLines(out_), expected);

    auto records = attempts();
    ASSERT_EQ(records.size(), row.retried ? 10u : 5u);
    for (const auto& attempt : records) {
      // Both document rows fail before the engine is asked for, so there is no context or instance
      // to look at.
      if (document) {
        EXPECT_FALSE(attempt.created.has_value()) << "no engine for a document failure";
        continue;
      }
      ASSERT_TRUE(attempt.context && attempt.instance);
      EXPECT_TRUE(attempt.context->cancelled());
      if (row.script.startError) {
        EXPECT_EQ(attempt.instance->closes, 0) << "start closed the instance itself";
      } else {
        EXPECT_EQ(attempt.instance->closes, 1);
        EXPECT_TRUE(attempt.instance->cancelledAtFirstClose) << "cancel comes before close";
        EXPECT_EQ(attempt.interfaceAsked, "Vantrelo");
      }
    }
    // Also a condition for the next row, whose run destroys this row's tunnel.
    EXPECT_FALSE(state_.hasActiveEngine());
    // Requests add up over the rows, yet exactly five are expected: no earlier row reaches
    // probing, and "/ok", second in the list, is never asked for.
    if (row.probeFails) {
      // The first failed probe ends the probing; each attempt's watcher ends with it.
      EXPECT_EQ(server_.requests(), std::vector<std::string>(5, "GET /denied HTTP/1.1"));
      // A watcher may end a moment after the procedure returns, so the count is awaited.
      EXPECT_TRUE(waitUntil([&] { return state_.waitingWatchers() == 0; }));
    }
  }
}

TEST_F(ConnectionProcedure, DocumentFailureOnTheFirstVariantNamesItInNextConfig) {
  Status result =
      run({AttemptScript{.readError = Error{"bad document"}}, AttemptScript{}}, passingTargets());
  EXPECT_FALSE(result.has_value());
  const std::vector<std::string> expected = {
      "tryCount 1", "LogErr: bad document",         "Next config 1 of 5",
      "tryCount 1", "Checking interface: Vantrelo", kTunnelFound};
  EXPECT_EQ(procedureLines(out_), expected);
  auto records = attempts();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_TRUE(records[1].document == configs::assembleDocument(1));
  // One line for two attempts: a refused document ends its attempt before the server line is
  // written.
  EXPECT_EQ(err_, "Setting server: " + std::string(settings::kProxyServers[1]) + "\n");
}

TEST_F(ConnectionProcedure, FirstFailedProbeEndsTheAttemptAndTheNextVariantBegins) {
  // The first target refuses once, then answers.
  std::vector<std::string> targets = passingTargets();
  // Five probes make six requests: one refused with 403, then on the second variant the four
  // targets, with the redirect adding "/ok".
  targets[0] = server_.url("/flaky");
  Status result = run({AttemptScript{}}, targets);
  EXPECT_FALSE(result.has_value());
  const std::vector<std::string> expected = {"tryCount 1",
                                             "Checking interface: Vantrelo",
                                             kTunnelFound,
                                             "LogErr: unexpected status code: 403",
                                             "Next config 2 of 5",
                                             "tryCount 1",
                                             "Checking interface: Vantrelo",
                                             kTunnelFound};
  EXPECT_EQ(procedureLines(out_), expected);
  const std::vector<std::string> requests = {"GET /flaky HTTP/1.1", "GET /flaky HTTP/1.1",
                                             "GET / HTTP/1.1",      "GET /empty HTTP/1.1",
                                             "GET /moved HTTP/1.1", "GET /ok HTTP/1.1"};
  EXPECT_EQ(server_.requests(), requests) << "the other targets were not probed the first time";

  auto records = attempts();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].instance->closes, 1);
  EXPECT_TRUE(records[0].context->cancelled());
  EXPECT_TRUE(records[1].document == configs::assembleDocument(1));
  EXPECT_FALSE(records[1].context->cancelled());
  EXPECT_TRUE(state_.hasActiveEngine());
  // The failed attempt's watcher may still be counted for a moment, hence the wait.
  EXPECT_TRUE(waitUntil([&] { return state_.waitingWatchers() == 1; }))
      << "only the running session's watcher waits";
}

TEST_F(ConnectionProcedure, SuccessLeavesTheSessionRunning) {
  const std::string uuid = "1b4e28ba-2fa1-41d2-883f-0016d3cca427";
  Status result = run({AttemptScript{}}, passingTargets(), uuid);
  EXPECT_FALSE(result.has_value());

  const std::vector<std::string> expected = {"tryCount 1", "Checking interface: Vantrelo",
                                             kTunnelFound};
  EXPECT_EQ(procedureLines(out_), expected);
  auto probes = probeLines(out_);
  ASSERT_EQ(probes.size(), 20u) << "five lines for each of the four targets";
  for (std::size_t i = 0; i < 4; ++i) {
    // A successful probe writes rule, address, resolved IPs, response and rule, so target 2 has
    // its address at index 11 and its response at 13.
    EXPECT_EQ(probes[i * 5 + 1], "Pinging " + passingTargets()[i]);
    EXPECT_TRUE(probes[i * 5 + 3].starts_with("[INFO] Got response 200 in "));
  }
  // Read from the unsorted output, as the two filtered lists cannot show how their lines
  // interleave. Indexes 0 to 2 are the procedure's three lines.
  EXPECT_EQ(out_[3], std::string(36, '=')) << "probing follows the tunnel line";
  EXPECT_EQ(err_, "Setting server: " + std::string(settings::kProxyServers[0]) + "\n");

  auto records = attempts();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_TRUE(records[0].document == configs::assembleDocument(0)) << "byte for byte";
  EXPECT_EQ(records[0].document.find(uuid), std::string::npos);
  ASSERT_TRUE(records[0].created.has_value());
  // Shows that the options parsed from the document are what the engine was created with.
  EXPECT_EQ(records[0].created->dns.rules[0].domain,
            std::vector<std::string>{std::string(settings::kProxyServers[0])});
  EXPECT_EQ(records[0].instance->starts, 1);
  EXPECT_EQ(records[0].instance->closes, 0);
  EXPECT_FALSE(records[0].context->cancelled());
  EXPECT_TRUE(state_.hasActiveEngine());
  EXPECT_EQ(state_.waitingWatchers(), 1u);
}

TEST_F(ConnectionProcedure, InterfaceWithoutAddressOnTheLastVariant) {
  // Eight scripts use up both tries of variants 1 to 4. The ninth serves both tries of variant 5,
  // so the final text must come from the last failure and not from the earlier creation errors.
  std::vector<AttemptScript> scripts(8, AttemptScript{.createError = Error{"busy"}});
  scripts.push_back(AttemptScript{.addresses = {}});
  Status result = run(scripts, passingTargets());
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->text, "VPN tunnel has no IP");
  auto lines = procedureLines(out_);
  const std::vector<std::string> tail = {
      "Next config 5 of 5",  "tryCount 1", "Checking interface: Vantrelo", "LogErr: ",
      "Trying again 2 of 2", "tryCount 2", "Checking interface: Vantrelo", "LogErr: "};
  // Guards the iterator arithmetic below, which would step before the beginning of a shorter list.
  ASSERT_GE(lines.size(), tail.size());
  EXPECT_EQ(std::vector<std::string>(lines.end() - static_cast<long>(tail.size()), lines.end()),
            tail);
  EXPECT_EQ(attempts().size(), 10u);
  // Without an address no probe may be sent, even though the targets would have answered.
  EXPECT_TRUE(server_.requests().empty());
}

}  // namespace
}  // namespace vantrelo::session

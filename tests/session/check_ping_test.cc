// checkPing against real HTTPS servers on loopback, with a CA trusted only by these tests.
#include "app/session/check_ping.h"

#include <gtest/gtest.h>

#include <httplib.h>

#include <atomic>
#include <cstdlib>
#include <regex>
#include <thread>

#include "captured_output.h"
#include "loopback_https_server.h"

namespace vantrelo::session {
namespace {

using vantrelo::testing::captureOutput;
using vantrelo::testing::LoopbackHttpsServer;
using vantrelo::testing::TestCertificates;

const std::string kRule(36, '=');
// A duration in its short form, e.g. "183.2ms", "1.5s", "950µs", "1m0.5s".
const std::string kDuration = R"(([0-9]+h)?([0-9]+m)?[0-9]+(\.[0-9]+)?(ns|µs|ms|s))";

class CheckPing : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { certificates_ = new TestCertificates(); }
  static void TearDownTestSuite() { delete certificates_; }

  ProbeOptions trusting() const { return {.caFile = certificates_->caFile()}; }

  // Runs checkPing and keeps its lines.
  ProbeResult probe(const std::string& address, const ProbeOptions& options) {
    ProbeResult result;
    lines_ = captureOutput([&] { result = checkPing(address, options); }).out;
    return result;
  }

  static TestCertificates* certificates_;
  LoopbackHttpsServer server_{*certificates_};
  std::vector<std::string> lines_;
};

TestCertificates* CheckPing::certificates_ = nullptr;

TEST_F(CheckPing, Status200WritesFiveLinesAndSucceeds) {
  // With and without a body, and with a body far larger than the probe could want to read.
  for (const std::string path : {"", "/empty", "/large"}) {
    SCOPED_TRACE("path '" + path + "'");
    const std::string address = server_.url(path);
    ProbeResult result = probe(address, trusting());
    EXPECT_EQ(result.statusFlag, 0);
    EXPECT_FALSE(result.error.has_value());
    ASSERT_EQ(lines_.size(), 5u);
    EXPECT_EQ(lines_[0], kRule);
    EXPECT_EQ(lines_[1], "Pinging " + address);
    EXPECT_TRUE(std::regex_match(
        lines_[2],
        std::regex(R"(\[INFO\] Resolved IPs for localhost -> \[(\S+ )*127\.0\.0\.1( \S+)*\])")))
        << lines_[2];
    EXPECT_TRUE(
        std::regex_match(lines_[3], std::regex(R"(\[INFO\] Got response 200 in )" + kDuration)))
        << lines_[3];
    EXPECT_EQ(lines_[4], kRule);
  }
  // The address text itself was requested, each time on a connection of its own.
  const std::vector<std::string> expected = {"GET / HTTP/1.1", "GET /empty HTTP/1.1",
                                             "GET /large HTTP/1.1"};
  EXPECT_EQ(server_.requests(), expected);
  // The 64 MiB body was closed, not read: the server could not write most of it.
  EXPECT_LT(server_.largeBodyBytesSent(), 16u << 20);
}

TEST_F(CheckPing, OtherStatusSetsTheFlagAndNamesTheCode) {
  ProbeResult result = probe(server_.url("/denied"), trusting());
  EXPECT_EQ(result.statusFlag, 1);
  ASSERT_TRUE(result.error.has_value());
  EXPECT_EQ(result.error->text, "unexpected status code: 403");
  ASSERT_EQ(lines_.size(), 4u);
  EXPECT_TRUE(
      std::regex_match(lines_[3], std::regex(R"(\[INFO\] Got response 403 in )" + kDuration)))
      << lines_[3];
}

TEST_F(CheckPing, RedirectToA200Succeeds) {
  ProbeResult result = probe(server_.url("/moved"), trusting());
  EXPECT_EQ(result.statusFlag, 0);
  EXPECT_FALSE(result.error.has_value());
  ASSERT_EQ(lines_.size(), 5u);
  EXPECT_TRUE(lines_[3].starts_with("[INFO] Got response 200 in ")) << lines_[3];
  const std::vector<std::string> expected = {"GET /moved HTTP/1.1", "GET /ok HTTP/1.1"};
  EXPECT_EQ(server_.requests(), expected);
}

// A redirect from https down to plain http is not followed: the plain server never hears of it.
TEST_F(CheckPing, RedirectFromHttpsToHttpIsNotFollowed) {
  httplib::Server plain;
  std::atomic<int> heard{0};
  plain.Get(".*", [&](const httplib::Request&, httplib::Response& res) {
    ++heard;
    res.set_content("plain", "text/plain");
  });
  const int port = plain.bind_to_any_port("127.0.0.1");
  std::atomic<bool> loopEnded{false};
  std::thread loop([&] {
    plain.listen_after_bind();
    loopEnded = true;
  });
  // A stop before the loop runs is lost and the loop would never end.
  while (!plain.is_running() && !loopEnded) std::this_thread::yield();

  ProbeResult result = probe(server_.url("/downgrade/" + std::to_string(port) + "/ok"), trusting());

  plain.stop();
  loop.join();
  EXPECT_EQ(heard, 0);
  EXPECT_EQ(result.statusFlag, 0);
  ASSERT_TRUE(result.error.has_value());
  EXPECT_EQ(lines_.back().rfind("[ERROR] HTTP request failed! Error:", 0), 0u) << lines_.back();
}

TEST_F(CheckPing, FailedRequestsAreReportedWithTheLibraryText) {
  const struct {
    const char* name;
    std::string address;
    ProbeOptions options;
  } cases[] = {
      // The server's certificate is checked: without the test CA it is not trusted.
      {"untrusted certificate", server_.url("/ok"), ProbeOptions{}},
      // A server that accepts the request and never answers is bounded by the probe's limit.
      {"silent server", server_.url("/silent"),
       ProbeOptions{.caFile = certificates_->caFile(), .timeout = std::chrono::milliseconds(1500)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProbeResult result = probe(c.address, c.options);
    EXPECT_EQ(result.statusFlag, 0);
    ASSERT_TRUE(result.error.has_value());
    EXPECT_FALSE(result.error->text.empty());
    ASSERT_EQ(lines_.size(), 4u);
    EXPECT_EQ(lines_[3], "[ERROR] HTTP request failed! Error: " + result.error->text);
  }
}

TEST_F(CheckPing, UnresolvableHostSendsNoRequest) {
  if (std::getenv("VANTRELO_LOOPBACK_RESOLVER") == nullptr) {
    GTEST_SKIP() << "needs the loopback-only resolver of run_with_loopback_resolver.sh";
  }
  const std::string address = "https://probe-target.invalid:" + std::to_string(server_.port());
  ProbeResult result = probe(address, trusting());
  EXPECT_EQ(result.statusFlag, 0);
  ASSERT_TRUE(result.error.has_value());
  ASSERT_EQ(lines_.size(), 3u);
  EXPECT_EQ(lines_[1], "Pinging " + address);
  EXPECT_EQ(lines_[2], "[ERROR] DNS resolution failed for probe-target.invalid | Error: " +
                           result.error->text);
  EXPECT_EQ(server_.connections(), 0u);
}

TEST_F(CheckPing, AddressThatDoesNotParse) {
  ProbeResult result = probe("https://bad host name/", trusting());
  EXPECT_EQ(result.statusFlag, 0);
  ASSERT_TRUE(result.error.has_value());
  ASSERT_EQ(lines_.size(), 3u);
  EXPECT_EQ(lines_[2], "[ERROR] Invalid URL: " + result.error->text);
}

}  // namespace
}  // namespace vantrelo::session

// The bridge console against the development service, both run as an operator runs them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ostream>

#include <regex>

#include <nlohmann/json.hpp>

#include "local_service.h"
#include "subprocess.h"
#include "vantrelo/build_settings.h"

namespace vantrelo::testing {
namespace {

using ::testing::ContainsRegex;
using ::testing::HasSubstr;
using ::testing::Not;
using Json = nlohmann::json;

// The `(^|\n)` group lets the stamp match at the start of any line of the captured errors, not
// just the first. Tests append the message text to it, so that text is read as part of the regular
// expression too.
constexpr const char* kDiagStamp = "(^|\n)[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} ";

// One service process for the length of a test. The constructor returns only once the service has
// printed its address, so baseUrl() can be used right away; stop() is the only way to get the log.
class Devservice {
 public:
  explicit Devservice(std::vector<std::string> options) : process_(command(std::move(options))) {
    auto line = process_.readLine();
    if (!line) throw std::runtime_error("devservice did not start: " + process_.readErrors());
    baseUrl_ = line->substr(line->find("http://"));
  }
  const std::string& baseUrl() const { return baseUrl_; }
  // Stops the service and returns its log.
  std::string stop() {
    process_.terminate();
    // The log is read only after the process has ended, so it holds whatever was written during
    // shutdown as well.
    process_.wait();
    return process_.readErrors();
  }

 private:
  static std::vector<std::string> command(std::vector<std::string> options) {
    options.insert(options.begin(), {DEVSERVICE_PATH, "--host", "127.0.0.1", "--port", "0"});
    return options;
  }
  Subprocess process_;
  std::string baseUrl_;
};

struct ConsoleRun {
  std::vector<Json> lines;  // standard output, one JSON value a line
  std::string output;
  std::string errors;
  int status = -1;
};

// Runs the console against `baseUrl` with these input lines. With `closeInput` false the input
// stays open, so the console ends only by itself (quit or a fatal failure).
ConsoleRun runConsole(const std::string& baseUrl, const std::vector<std::string>& input,
                      bool closeInput) {
  Subprocess console({BRIDGE_CONSOLE_PATH, "--service", baseUrl});
  for (const auto& line : input) console.write(line + "\n");
  // Closing the input is what tells the console that no more calls follow. Tests that send calls
  // close it, tests of a console that ends by itself do not.
  if (closeInput) console.closeInput();
  ConsoleRun run;
  run.output = console.readRest();
  run.errors = console.readErrors();
  run.status = console.wait();
  size_t start = 0;
  // Splits at line ends. For `{"a":1}\n` the newline is at 7 and start moves to 8, the size, so a
  // trailing newline adds no empty entry; a last line without one is still taken. Anything that is
  // not JSON, an empty line included, makes parse() throw and fails the test.
  while (start < run.output.size()) {
    size_t end = run.output.find('\n', start);
    if (end == std::string::npos) end = run.output.size();
    run.lines.push_back(Json::parse(run.output.substr(start, end - start)));
    start = end + 1;
  }
  return run;
}

// Finds the first line with this numeric id and skips lines without one, such as the shell
// messages. The pointer leads into run.lines, so it is good only while `run` lives; nullptr means
// that no reply came.
const Json* replyTo(const ConsoleRun& run, int id) {
  for (const auto& line : run.lines) {
    if (line.contains("id") && line["id"] == id) return &line;
  }
  return nullptr;
}

// Neither a session identifier nor a proxy user id ever shows.
void expectNoSecrets(const std::string& text) {
  // Matches lower-case hexadecimal groups of 8, 4, 4, 4 and 12 digits.
  EXPECT_THAT(text, Not(ContainsRegex("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-"
                                      "[0-9a-f]{12}")));
  for (auto id : settings::kProxyUserIds) EXPECT_THAT(text, Not(HasSubstr(std::string(id))));
}

TEST(BridgeConsole, NewcomerIsValidatedAndGetsTheServerList) {
  Devservice service({});
  ConsoleRun run =
      runConsole(service.baseUrl(), {R"({"id":1,"method":"App.GetServerList","args":[]})"}, true);
  // The service is stopped before the checks because its log is only available from stop().
  std::string log = service.stop();

  EXPECT_EQ(run.status, 0) << run.errors;
  ASSERT_FALSE(run.lines.empty());
  EXPECT_EQ(run.lines.front(), Json({{"shell", "center"}}));
  EXPECT_THAT(run.output, HasSubstr(R"({"startup":"done"})"));
  // The hwid may be empty here: hardwareId gives an empty text on a machine where no interface has
  // an address, and the test must pass there too.
  EXPECT_THAT(log, ContainsRegex("validation hwid=[^ ]* version=1\\.1\\.5 -> accepted"));

  const Json* reply = replyTo(run, 1);
  // These are ASSERTs because the lines below dereference the reply and read its result.
  ASSERT_NE(reply, nullptr) << run.output;
  ASSERT_TRUE(reply->contains("result")) << reply->dump();
  const Json& servers = (*reply)["result"];
  ASSERT_GE(servers.size(), 12u);
  for (const auto& server : servers) {
    EXPECT_TRUE(server["name"].is_string());
    // regex_match covers the whole text, so "5/32" passes while "5/32 " or "/32" does not.
    EXPECT_TRUE(std::regex_match(server["pop"].get<std::string>(), std::regex("[0-9]+/[0-9]+")));
    EXPECT_THAT(server["img"].get<std::string>(), HasSubstr(service.baseUrl()));
    EXPECT_FALSE(server["link"].get<std::string>().empty());
  }
  expectNoSecrets(run.output + run.errors + log);
}

// The input stays open, so the run can only end because the console quits by itself. A rejected
// version is an orderly end with status 0, unlike the failures below, which give 1.
TEST(BridgeConsole, RejectedVersionShowsTheWarningAndQuits) {
  Devservice service({"--reject-version"});
  ConsoleRun run = runConsole(service.baseUrl(), {}, false);
  std::string log = service.stop();

  EXPECT_EQ(run.status, 0) << run.errors;
  // An exact count, checked before the lines are indexed: center, dialog, quit and nothing else.
  ASSERT_EQ(run.lines.size(), 3u) << run.output;
  EXPECT_EQ(run.lines[0], Json({{"shell", "center"}}));
  EXPECT_EQ(run.lines[1]["shell"], "dialog");
  EXPECT_EQ(run.lines[1]["type"], "warning");
  EXPECT_EQ(run.lines[1]["title"], "Version Validation");
  EXPECT_EQ(run.lines[1]["message"], "Please update your Vantrelo. You can visit: " +
                                         std::string(settings::kWebsiteUrl) + " for more details.");
  EXPECT_EQ(run.lines[1]["buttons"], Json::array({"OK"}));
  EXPECT_EQ(run.lines[2], Json({{"shell", "quit"}}));
  EXPECT_THAT(log, HasSubstr("-> rejected"));
  expectNoSecrets(run.output + run.errors + log);
}

TEST(BridgeConsole, UnreachableServiceEndsWithStatus1) {
  ConsoleRun run = runConsole(unreachableBaseUrl(), {}, false);

  EXPECT_EQ(run.status, 1);
  EXPECT_THAT(run.errors, ContainsRegex(std::string(kDiagStamp) + "failed to get response err: "));
  // The whole list is compared, so the console must have written the center line and nothing after
  // it: no dialog and no quit message.
  EXPECT_EQ(run.lines, std::vector<Json>({{{"shell", "center"}}})) << run.output;
}

// `kind` goes to the service's --malformed-auth option. `line` is the text expected right after
// the stamp; it becomes part of a regular expression, so special characters in it would need
// escaping.
struct MalformedCase {
  const char* name;
  const char* kind;
  const char* line;
};

// Names the case in test listings.
void PrintTo(const MalformedCase& tested, std::ostream* out) { *out << tested.name; }

class BridgeConsoleMalformed : public ::testing::TestWithParam<MalformedCase> {};

TEST_P(BridgeConsoleMalformed, EndsWithStatus1AndTheLine) {
  Devservice service({"--malformed-auth", GetParam().kind});
  ConsoleRun run = runConsole(service.baseUrl(), {}, false);
  std::string log = service.stop();

  EXPECT_EQ(run.status, 1);
  EXPECT_THAT(run.errors, ContainsRegex(std::string(kDiagStamp) + GetParam().line));
  expectNoSecrets(run.output + run.errors + log);
}

// The empty and HTML bodies are checked only up to "json: ", leaving the parser's wording open.
// The wrong kind must name the field and both types, and the truncated body must fail while it is
// being read, before any JSON is looked at.
INSTANTIATE_TEST_SUITE_P(
    Kinds, BridgeConsoleMalformed,
    ::testing::Values(
        MalformedCase{"Empty", "empty", "failed to unmarshal response err: json: "},
        MalformedCase{"Html", "html", "failed to unmarshal response err: json: "},
        MalformedCase{"SuccessAsText", "wrong-kind",
                      "failed to unmarshal response err: json: cannot unmarshal string into field "
                      "success of type bool"},
        MalformedCase{"Truncated", "truncated", "failed to read response err: "}),
    [](const auto& tested) { return std::string(tested.param.name); });

// A bad server list fails that one call only: start-up has succeeded, the console goes on to the
// end of its input and leaves with status 0.
TEST(BridgeConsole, MalformedServerListRejectsTheCall) {
  Devservice service({"--malformed-servers", "wrong-kind"});
  ConsoleRun run =
      runConsole(service.baseUrl(), {R"({"id":"s","method":"App.GetServerList","args":[]})"}, true);
  service.stop();

  EXPECT_EQ(run.status, 0) << run.errors;
  const Json* reply = nullptr;
  // The id is a string here, which replyTo, taking an int, cannot look for.
  for (const auto& line : run.lines) {
    if (line.contains("id") && line["id"] == "s") reply = &line;
  }
  ASSERT_NE(reply, nullptr) << run.output;
  EXPECT_EQ(*reply, Json({{"id", "s"},
                          {"error",
                           "json: cannot unmarshal string into field [0].players of "
                           "type int64"}}));
}

// Neither line may end the console or reach the service. The first has no readable id and is
// answered with a null one; the second is refused for its argument count before the method runs.
TEST(BridgeConsole, UnreadableLinesAndBadArgumentsAreRejected) {
  Devservice service({});
  ConsoleRun run = runConsole(service.baseUrl(),
                              {"not json", R"({"id":5,"method":"App.Validate","args":[]})"}, true);
  std::string log = service.stop();

  EXPECT_EQ(run.status, 0) << run.errors;
  const Json* reply = replyTo(run, 5);
  ASSERT_NE(reply, nullptr) << run.output;
  EXPECT_EQ((*reply)["error"], "App.Validate: expected 1 argument, got 0");
  EXPECT_THAT(run.output,
              HasSubstr(R"({"id":null,"error":"bridge: call message is not valid JSON"})"));
  // Only the start-up validation reached the service.
  size_t posts = 0;
  // Counts the occurrences in the log, each search starting one character past the last match. A
  // second one would mean that the refused App.Validate had run after all.
  for (size_t at = log.find("POST /api/authenticate"); at != std::string::npos;
       at = log.find("POST /api/authenticate", at + 1)) {
    ++posts;
  }
  EXPECT_EQ(posts, 1u) << log;
}

}  // namespace
}  // namespace vantrelo::testing

// Start-up and version validation against a real HTTP server on loopback. The fatal paths end
// the process, so they run as death tests (in a child process of their own).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ostream>

#include <chrono>

#include "app/app.h"
#include "local_service.h"
#include "recording_shell.h"
#include "vantrelo/build_settings.h"

namespace vantrelo {
namespace {

using ::testing::AllOf;
using testing::Answer;
using ::testing::ContainsRegex;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::LocalService;
using ::testing::Not;
using testing::RecordingShell;

// The stamp has to begin a line, but that line may follow other output, because the pattern
// accepts either the start of the text or a line break before the year.
constexpr const char* kDiagStamp = "(^|\n)[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} ";

InterfaceLister interfaces(std::vector<platform::NetInterface> list) {
  // The lambda holds its own copy of the list, so it stays valid after this function returns and
  // gives the same answer on every call.
  return [list] { return Result<std::vector<platform::NetInterface>>(list); };
}

class ValidateTest : public ::testing::Test {
 protected:
  // The threadsafe style runs the test binary anew for each death test, where a plain fork would
  // copy only the calling thread and leave the loopback service without its own. The new process
  // runs the test from its beginning, so it has a service and an App of its own.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }

  // An App that reaches `service` and sees this machine's one interface 00:1a:2b:3c:4d:5e.
  std::unique_ptr<App> makeApp(std::string baseUrl = {}) {
    AppEnvironment environment = defaultEnvironment();
    // An empty argument stands for the fixture's own service; only the test for an unreachable
    // address passes something else.
    environment.serviceBaseUrl = baseUrl.empty() ? service.baseUrl() : baseUrl;
    // This bound is what ends the wait in the test with a held answer.
    environment.serviceTimeout = std::chrono::milliseconds(2000);
    environment.listInterfaces =
        interfaces({{"lo", {}}, {"eth0", {0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e}}});
    return std::make_unique<App>(std::move(environment));
  }

  // A later call replaces the earlier answer for the path, which lets one test play two replies in
  // a row.
  void answerWith(std::string body, int status = 200) {
    service.answer("/api/authenticate", {.status = status, .body = std::move(body)});
  }

  LocalService service;
  RecordingShell shell;
};

TEST_F(ValidateTest, StartupCentresThenPostsTheIdentifierAndVersion) {
  answerWith(R"({"success":true,"message":"welcome","uuid":"abc"})");
  auto app = makeApp();

  app->startup(&shell);

  EXPECT_THAT(shell.events(), ElementsAre("center"));
  auto requests = service.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].path, "/api/authenticate");
  EXPECT_EQ(requests[0].contentType, "application/json");
  // The whole body is compared as text, so key order and spacing count as well. The identifier is
  // that of eth0, because lo has no address. The version is written out here and in the next test,
  // so both have to change when the application's version does.
  EXPECT_EQ(requests[0].body, R"({"hwid":"00:1a:2b:3c:4d:5e","version":"1.1.5"})");
  EXPECT_FALSE(app->isOutDated());
  EXPECT_EQ(app->uuid(), "abc");
}

TEST_F(ValidateTest, EmptyIdentifierSendsTheVersionAlone) {
  answerWith(R"({"success":true,"uuid":"abc"})");
  AppEnvironment environment = defaultEnvironment();
  environment.serviceBaseUrl = service.baseUrl();
  environment.listInterfaces = interfaces({{"lo", {}}, {"tun0", {}}});
  App app(std::move(environment));

  app.startup(&shell);

  auto requests = service.requests();
  ASSERT_EQ(requests.size(), 1u);
  // With no hardware address on any interface the key is left out altogether; it is not sent as an
  // empty string.
  EXPECT_EQ(requests[0].body, R"({"version":"1.1.5"})");
}

// A failing interface listing differs from an empty identifier: it writes one line, sends no
// request and leaves the App running with its initial state. The window is still centred.
TEST_F(ValidateTest, IdentifierFailureIsLoggedAndSkipsValidation) {
  AppEnvironment environment = defaultEnvironment();
  environment.serviceBaseUrl = service.baseUrl();
  environment.listInterfaces = [] {
    return Result<std::vector<platform::NetInterface>>(Error{"netlink: permission denied"});
  };
  App app(std::move(environment));

  ::testing::internal::CaptureStderr();
  app.startup(&shell);
  std::string errors = ::testing::internal::GetCapturedStderr();

  EXPECT_THAT(errors, ContainsRegex(std::string(kDiagStamp) +
                                    "failed to get hardwareid error: hardwareid: netlink: "
                                    "permission denied\n$"));
  EXPECT_THAT(shell.events(), ElementsAre("center"));
  EXPECT_TRUE(service.requests().empty());
  EXPECT_FALSE(app.isOutDated());
  EXPECT_EQ(app.uuid(), "");
}

struct Outcome {
  const char* name;
  int status;
  const char* body;
  bool accepted;
  const char* uuid;
};

// Names the case in test listings.
void PrintTo(const Outcome& tested, std::ostream* out) { *out << tested.name; }

// Combines the fixture with the parameter interface, since TestWithParam would bring in a second
// ::testing::Test base.
class ValidateOutcome : public ValidateTest, public ::testing::WithParamInterface<Outcome> {};

TEST_P(ValidateOutcome, AcceptsOrWarnsAndQuits) {
  answerWith(GetParam().body, GetParam().status);
  auto app = makeApp();

  app->startup(&shell);

  // The identifier from the reply is stored on a rejection too, as the Rejected case expects "abc"
  // with `accepted` false.
  EXPECT_EQ(app->uuid(), GetParam().uuid);
  EXPECT_EQ(app->isOutDated(), !GetParam().accepted);
  if (GetParam().accepted) {
    EXPECT_THAT(shell.events(), ElementsAre("center"));
    return;
  }
  // The order matters: the warning has to be shown before the application is told to quit.
  EXPECT_THAT(shell.events(), ElementsAre("center", "dialog", "quit"));
  auto dialogs = shell.dialogs();
  ASSERT_EQ(dialogs.size(), 1u);
  EXPECT_EQ(dialogs[0].type, "warning");
  EXPECT_EQ(dialogs[0].title, "Version Validation");
  EXPECT_EQ(dialogs[0].message, "Please update your Vantrelo. You can visit: " +
                                    std::string(settings::kWebsiteUrl) + " for more details.");
  EXPECT_THAT(dialogs[0].buttons, ElementsAre("OK"));
  EXPECT_EQ(dialogs[0].defaultButton, "OK");
  EXPECT_EQ(dialogs[0].cancelButton, "");
}

// Only a `success` of true accepts. A missing or null value is a rejection, and a null body
// behaves like an empty object. The status plays no part, so 503 with a decodable body is
// accepted.
INSTANTIATE_TEST_SUITE_P(
    Replies, ValidateOutcome,
    ::testing::Values(
        Outcome{"Accepted", 200, R"({"success":true,"uuid":"abc"})", true, "abc"},
        Outcome{"Rejected", 200, R"({"success":false,"uuid":"abc"})", false, "abc"},
        Outcome{"EmptyObjectIsARejection", 200, "{}", false, ""},
        Outcome{"NullIsARejection", 200, " null ", false, ""},
        Outcome{"NullSuccessIsARejection", 200, R"({"success":null,"uuid":null})", false, ""},
        Outcome{"KeyInOtherCase", 200, R"({"Success":true,"UUID":"abc"})", true, "abc"},
        Outcome{"ExtraKeys", 200,
                R"({"success":true,"message":"hi","uuid":"abc","expires":3600,"flags":[1,{}]})",
                true, "abc"},
        Outcome{"ErrorStatusWithDecodableBody", 503, R"({"success":true,"uuid":"abc"})", true,
                "abc"}),
    [](const auto& tested) { return std::string(tested.param.name); });

TEST_F(ValidateTest, RejectionWithoutTheShellsContextStillMarksOutOfDate) {
  // Validate called from the page before start-up stored the context: no window to warn in.
  answerWith(R"({"success":false,"uuid":"abc"})");
  auto app = makeApp();

  // startup is never called here, so the App has no shell to use, yet the flag and the identifier
  // must be set all the same.
  app->Validate("00:1a:2b:3c:4d:5e");

  EXPECT_TRUE(app->isOutDated());
  EXPECT_EQ(app->uuid(), "abc");
}

// The out-of-date mark only ever goes from false to true in this sequence, while the identifier
// follows the latest reply: "one" after the first, "two" after the second.
TEST_F(ValidateTest, LaterAcceptanceDoesNotClearOutOfDate) {
  auto app = makeApp();
  answerWith(R"({"success":false,"uuid":"one"})");
  app->startup(&shell);
  answerWith(R"({"success":true,"uuid":"two"})");
  app->Validate("00:1a:2b:3c:4d:5e");

  EXPECT_TRUE(app->isOutDated());
  EXPECT_EQ(app->uuid(), "two");
}

// `line` is used as a regular expression. Where it ends in "\n$" nothing may follow that line; the
// others check only the beginning of the message.
struct Fatal {
  const char* name;
  int status;
  const char* body;
  const char* line;  // what follows the date and time
};

// Names the case in test listings.
void PrintTo(const Fatal& tested, std::ostream* out) { *out << tested.name; }

class ValidateFatal : public ValidateTest, public ::testing::WithParamInterface<Fatal> {};

TEST_P(ValidateFatal, WritesOneLineAndExitsWithStatus1) {
  answerWith(GetParam().body, GetParam().status);
  auto app = makeApp();

  // startup runs in the child process, so the exit does not end the test run. The pattern is
  // matched against what the child wrote to standard error.
  EXPECT_EXIT(app->startup(&shell), ::testing::ExitedWithCode(1),
              ContainsRegex(std::string(kDiagStamp) + GetParam().line));
}

// Either the body is no valid JSON, which gives a parse error, or a value has the wrong type,
// which names the field or the expected type. An array or a number as the whole body is fatal,
// whereas null is an ordinary rejection in the cases above.
INSTANTIATE_TEST_SUITE_P(
    Replies, ValidateFatal,
    ::testing::Values(
        Fatal{"SuccessAsText", 200, R"({"success":"true","uuid":"abc"})",
              "failed to unmarshal response err: json: cannot unmarshal string into field "
              "success of type bool\n$"},
        Fatal{"UuidAsNumber", 200, R"({"success":true,"uuid":7})",
              "failed to unmarshal response err: json: cannot unmarshal number 7 into field uuid "
              "of type string\n$"},
        Fatal{"EmptyBody", 200, "", "failed to unmarshal response err: json: parse error "},
        Fatal{"EmptyBodyServerError", 500, "",
              "failed to unmarshal response err: json: parse error "},
        Fatal{"HtmlErrorPage", 502, "<html><body>Bad Gateway</body></html>",
              "failed to unmarshal response err: json: parse error "},
        Fatal{"ArrayBody", 200, "[]",
              "failed to unmarshal response err: json: cannot unmarshal array into value of type "
              "object\n$"},
        Fatal{"NumberBody", 200, "1",
              "failed to unmarshal response err: json: cannot unmarshal number 1 into value of "
              "type object\n$"},
        Fatal{"TextAfterTheObject", 200, R"({"success":true} x)",
              "failed to unmarshal response err: json: parse error "}),
    [](const auto& tested) { return std::string(tested.param.name); });

// Here libcurl's own message is logged, unlike the server list, which replaces it with a fixed
// text. The pattern stops before the port number.
TEST_F(ValidateTest, UnreachableServiceIsFatal) {
  auto app = makeApp(testing::unreachableBaseUrl());
  EXPECT_EXIT(app->startup(&shell), ::testing::ExitedWithCode(1),
              ContainsRegex(std::string(kDiagStamp) +
                            "failed to get response err: Failed to connect to 127.0.0.1 port "));
}

TEST_F(ValidateTest, AnswerPastTheExchangeBoundIsFatalAsNoResponse) {
  service.answer("/api/authenticate", {.kind = Answer::Kind::Hold});
  auto app = makeApp();
  EXPECT_EXIT(app->startup(&shell), ::testing::ExitedWithCode(1),
              ContainsRegex(std::string(kDiagStamp) + "failed to get response err: "));
}

TEST_F(ValidateTest, BodyCutShortIsFatal) {
  // 29 bytes are sent and 58 announced. The part that arrives would decode as an acceptance, so
  // the process may end only because of the short read, and the line says "read" where a missing
  // response says "get".
  service.answer("/api/authenticate",
                 {.body = R"({"success":true,"uuid":"abc"})", .kind = Answer::Kind::Truncated});
  auto app = makeApp();
  EXPECT_EXIT(
      app->startup(&shell), ::testing::ExitedWithCode(1),
      ContainsRegex(std::string(kDiagStamp) + "failed to read response err: transfer closed with"));
}

TEST_F(ValidateTest, MalformedAnswerNeverShowsTheSessionIdentifier) {
  // \q is no valid JSON escape, so parsing breaks off inside the uuid string, just where a message
  // quoting the last text read would reveal it. The check covers everything the child writes to
  // standard error.
  answerWith(R"({"success":true,"uuid":"5ecre7-0000\q"})");
  auto app = makeApp();
  EXPECT_EXIT(app->startup(&shell), ::testing::ExitedWithCode(1),
              AllOf(HasSubstr("failed to unmarshal response err: json: parse error"),
                    Not(HasSubstr("5ecre7"))));
}

}  // namespace
}  // namespace vantrelo

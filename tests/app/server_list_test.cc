// GetServerList against a real HTTP server on loopback: every failure row and decoding rule.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ostream>

#include <chrono>

#include "app/app.h"
#include "local_service.h"

namespace vantrelo {
namespace {

using testing::Answer;
using ::testing::HasSubstr;
using testing::LocalService;
using ::testing::StartsWith;

// Only the base URL differs from the default environment, so tests that use this helper run with
// the default time and size bounds. The App is built directly in the caller's variable, without a
// move.
App appFor(const std::string& baseUrl) {
  AppEnvironment environment = defaultEnvironment();
  environment.serviceBaseUrl = baseUrl;
  return App(std::move(environment));
}

// `servers` lists the expected entries in the order img, name, desc, pop, link. An empty list
// means that the call succeeds and yields nothing.
struct ListCase {
  const char* name;
  int status;
  const char* body;
  std::vector<Server> servers;
};

// Names the case in test listings.
void PrintTo(const ListCase& tested, std::ostream* out) { *out << tested.name; }

class ServerListAccepted : public ::testing::TestWithParam<ListCase> {};

TEST_P(ServerListAccepted, YieldsTheEntriesInOrder) {
  LocalService service;
  service.answer("/api/servers", {.status = GetParam().status, .body = GetParam().body});
  App app(appFor(service.baseUrl()));

  auto servers = app.GetServerList();

  ASSERT_TRUE(servers.ok()) << servers.error().text;
  // The sizes must agree before the loop, since it indexes the expected list with positions taken
  // from the received one.
  ASSERT_EQ(servers->size(), GetParam().servers.size());
  for (size_t i = 0; i < servers->size(); ++i) {
    const Server& got = (*servers)[i];
    const Server& want = GetParam().servers[i];
    EXPECT_EQ(got.img, want.img) << i;
    EXPECT_EQ(got.name, want.name) << i;
    EXPECT_EQ(got.desc, want.desc) << i;
    EXPECT_EQ(got.pop, want.pop) << i;
    EXPECT_EQ(got.link, want.link) << i;
  }
}

// These cases fix the decoding rules. `pop` joins the two counts, so players 12 and serverCapacity
// 64 give "12/64", and a missing or null count reads as 0. Keys match in any letter case and apply
// in document order, so "name":"first" followed by "NAME":"second" leaves "second". A null entry
// still takes a place in the list, with empty texts and "0/0", while a null body is an empty list.
// The HTTP status is not consulted: a valid array sent with 500 is accepted.
INSTANTIATE_TEST_SUITE_P(
    Bodies, ServerListAccepted,
    ::testing::Values(
        ListCase{"EmptyArray", 200, "[]", {}}, ListCase{"NullIsEmpty", 200, "null", {}},
        ListCase{"WhiteSpaceAround", 200, " \n\t[ ]\r\n ", {}},
        ListCase{"ThreeInOrder",
                 200,
                 R"([{"img":"https://img/1.png","name":"One","description":"first","players":12,
                      "serverCapacity":64,"link":"fivem://connect/one"},
                     {"name":"Two","players":1,"serverCapacity":2},
                     {"name":"Three","players":0,"serverCapacity":0}])",
                 {{"https://img/1.png", "One", "first", "12/64", "fivem://connect/one"},
                  {"", "Two", "", "1/2", ""},
                  {"", "Three", "", "0/0", ""}}},
        ListCase{"MissingCountsAreZero", 200, R"([{"name":"x"}])", {{"", "x", "", "0/0", ""}}},
        ListCase{"NegativeKeepsItsSign",
                 200,
                 R"([{"players":-1,"serverCapacity":10}])",
                 {{"", "", "", "-1/10", ""}}},
        ListCase{"KeysInOtherCase",
                 200,
                 R"([{"IMG":"i","Name":"n","Description":"d","PLAYERS":3,"servercapacity":4,
                      "Link":"l"}])",
                 {{"i", "n", "d", "3/4", "l"}}},
        ListCase{"ExactKeyAndOtherCaseBothApplyInOrder",
                 200,
                 R"([{"name":"first","NAME":"second"}])",
                 {{"", "second", "", "0/0", ""}}},
        ListCase{"ExtraKeysIgnored",
                 200,
                 R"([{"name":"n","players":5,"serverCapacity":32,"map":{"a":[1,2.5,"x"]},
                      "tags":["rp"],"ping":1.5e3,"big":1e300}])",
                 {{"", "n", "", "5/32", ""}}},
        ListCase{"NullEntryAndNullMembers",
                 200,
                 R"([null,{"img":null,"name":null,"description":null,"players":null,
                           "serverCapacity":null,"link":null}])",
                 {{"", "", "", "0/0", ""}, {"", "", "", "0/0", ""}}},
        ListCase{"Int64Limits",
                 200,
                 R"([{"players":-9223372036854775808,"serverCapacity":9223372036854775807}])",
                 {{"", "", "", "-9223372036854775808/9223372036854775807", ""}}},
        ListCase{"NegativeZero",
                 200,
                 R"([{"players":-0,"serverCapacity":0}])",
                 {{"", "", "", "0/0", ""}}},
        ListCase{"ServerErrorStatusWithValidArray",
                 500,
                 R"([{"name":"n","players":1,"serverCapacity":2}])",
                 {{"", "n", "", "1/2", ""}}}),
    [](const auto& tested) { return std::string(tested.param.name); });

struct FailureCase {
  const char* name;
  int status;
  const char* body;
  const char* error;  // the whole text, or a prefix when it ends in "..."
};

// Names the case in test listings.
void PrintTo(const FailureCase& tested, std::ostream* out) { *out << tested.name; }

class ServerListRejected : public ::testing::TestWithParam<FailureCase> {};

TEST_P(ServerListRejected, FailsWithTheReadersText) {
  LocalService service;
  // Each body is sent as text/html, and the expected text still comes from the JSON reader, so
  // neither the content type nor the status leads to a different error.
  service.answer(
      "/api/servers",
      {.status = GetParam().status, .body = GetParam().body, .contentType = "text/html"});
  App app(appFor(service.baseUrl()));

  auto servers = app.GetServerList();

  ASSERT_FALSE(servers.ok());
  std::string expected = GetParam().error;
  if (expected.ends_with("...")) {
    EXPECT_THAT(servers.error().text, StartsWith(expected.substr(0, expected.size() - 3)));
  } else {
    EXPECT_EQ(servers.error().text, expected);
  }
}

// Type errors name the place by index and key, such as [1].players, and one bad entry fails the
// whole call even when the entries before it were fine. A number with a fraction or an exponent is
// no int64 even if its value is whole: 5e0 is refused and reported as 5.0. 9223372036854775808 is
// one more than the largest int64, the value that the accepted cases still take. A body whose
// outermost value is not an array is refused by its type, except null, which counts as an empty
// list.
INSTANTIATE_TEST_SUITE_P(
    Bodies, ServerListRejected,
    ::testing::Values(
        FailureCase{"EmptyBody", 200, "", "json: parse error at line 1, column 1: ..."},
        FailureCase{"EmptyBodyServerError", 500, "", "json: parse error at line 1, column 1: ..."},
        FailureCase{"HtmlErrorPage", 500,
                    "<html><body><h1>500 Internal Server Error</h1></body></html>",
                    "json: parse error at line 1, column 1: syntax error while parsing value - "
                    "invalid literal"},
        FailureCase{"SomethingAfterTheValue", 200, "[] []", "json: parse error at line 1, ..."},
        FailureCase{"PlayersWithFraction", 200, R"([{"players":5.5}])",
                    "json: cannot unmarshal number 5.5 into field [0].players of type int64"},
        FailureCase{"PlayersWithExponent", 200, R"([{"players":5e0}])",
                    "json: cannot unmarshal number 5.0 into field [0].players of type int64"},
        FailureCase{"PlayersAsText", 200, R"([{"players":"5"}])",
                    "json: cannot unmarshal string into field [0].players of type int64"},
        FailureCase{"PlayersJustBeyondInt64", 200, R"([{"players":9223372036854775808}])",
                    "json: cannot unmarshal number 9223372036854775808 into field [0].players of "
                    "type int64"},
        FailureCase{"PlayersBeyond64Bits", 200, R"([{"players":18446744073709551616}])",
                    "json: cannot unmarshal number ..."},
        FailureCase{"CapacityBelowInt64", 200, R"([{"serverCapacity":-9223372036854775809}])",
                    "json: cannot unmarshal number ..."},
        FailureCase{"NameAsNumber", 200, R"([{"name":5}])",
                    "json: cannot unmarshal number 5 into field [0].name of type string"},
        FailureCase{"LinkAsBool", 200, R"([{"link":true}])",
                    "json: cannot unmarshal bool into field [0].link of type string"},
        FailureCase{"BadSecondEntryDropsTheList", 200,
                    R"([{"name":"fine","players":1},{"name":"bad","players":[1]}])",
                    "json: cannot unmarshal array into field [1].players of type int64"},
        FailureCase{"ObjectInsteadOfArray", 200, R"({"servers":[]})",
                    "json: cannot unmarshal object into value of type array"},
        FailureCase{"StringInsteadOfArray", 200, R"("[]")",
                    "json: cannot unmarshal string into value of type array"},
        FailureCase{"ElementNotAnObject", 200, R"([{"name":"a"},7])",
                    "json: cannot unmarshal number 7 into [1] of type object"}),
    [](const auto& tested) { return std::string(tested.param.name); });

TEST(ServerList, SendsOneGetWithoutBody) {
  LocalService service;
  service.answer("/api/servers", {.body = "[]"});
  App app(appFor(service.baseUrl()));

  ASSERT_TRUE(app.GetServerList().ok());
  ASSERT_TRUE(app.GetServerList().ok());

  auto requests = service.requests();
  ASSERT_EQ(requests.size(), 2u);  // nothing is cached
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].path, "/api/servers");
  EXPECT_EQ(requests[0].body, "");
}

// When no response arrives, the caller sees one fixed text in place of the transport's own
// message. Only a failure while reading the body passes libcurl's text on.
TEST(ServerList, UnreachableServiceGivesTheFixedText) {
  App app(appFor(testing::unreachableBaseUrl()));
  auto servers = app.GetServerList();
  ASSERT_FALSE(servers.ok());
  EXPECT_EQ(servers.error().text, "failed to get serverlist data");
}

TEST(ServerList, AnswerPastTheExchangeBoundCountsAsNoResponse) {
  LocalService service;
  // A held answer never comes by itself, so the client's own time bound is the only thing that can
  // end the call.
  service.answer("/api/servers", {.kind = Answer::Kind::Hold});
  AppEnvironment environment = defaultEnvironment();
  environment.serviceBaseUrl = service.baseUrl();
  // The bound is shortened to 300 ms so that the test does not have to sit through the default
  // one.
  environment.serviceTimeout = std::chrono::milliseconds(300);
  App app(std::move(environment));

  auto servers = app.GetServerList();

  ASSERT_FALSE(servers.ok());
  EXPECT_EQ(servers.error().text, "failed to get serverlist data");
}

// The poll repeats every minute: an answer of 100 MB must fail the call, not fill memory.
TEST(ServerList, AnswerPastTheBodyBoundCountsAsNoResponse) {
  LocalService service;
  // 100u << 20 is 104857600 bytes. Flood announces no length, so the client cannot refuse the
  // answer from its headers and has to count the bytes as they arrive.
  service.answer("/api/servers", {.kind = Answer::Kind::Flood, .floodBytes = 100u << 20});
  App app(appFor(service.baseUrl()));

  auto servers = app.GetServerList();

  ASSERT_FALSE(servers.ok());
  EXPECT_EQ(servers.error().text, "failed to get serverlist data");
  // The error text alone would also fit a client that took everything and then gave up. Fewer than
  // 16777216 bytes taken shows that the transfer was broken off early.
  EXPECT_LT(service.floodBytesSent(), 16u << 20);
}

TEST(ServerList, BodyCutShortGivesTheReadErrorUnchanged) {
  LocalService service;
  // The body is 14 bytes long and 28 are announced. What arrives is a complete JSON array, so a
  // client that overlooked the short read would return one entry and the test would notice.
  service.answer("/api/servers", {.body = R"([{"name":"a"}])", .kind = Answer::Kind::Truncated});
  App app(appFor(service.baseUrl()));

  auto servers = app.GetServerList();

  ASSERT_FALSE(servers.ok());
  // libcurl's own text for a body shorter than announced.
  EXPECT_THAT(servers.error().text, HasSubstr("transfer closed with"));
}

TEST(ServerList, FollowsRedirects) {
  LocalService service;
  // The redirect itself has an empty body, and the status is not consulted when decoding. If the
  // redirect were not followed, the call would therefore end in a parse error and not in a list.
  service.answer("/api/servers", {.status = 302, .location = "/v2/servers"});
  service.answer("/v2/servers", {.body = R"([{"name":"moved"}])"});
  App app(appFor(service.baseUrl()));

  auto servers = app.GetServerList();

  ASSERT_TRUE(servers.ok()) << servers.error().text;
  ASSERT_EQ(servers->size(), 1u);
  EXPECT_EQ((*servers)[0].name, "moved");
}

}  // namespace
}  // namespace vantrelo

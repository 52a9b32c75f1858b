// The bridge dispatcher with a real App: argument checks, settling rules and concurrency.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ostream>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "app/app.h"
#include "app/bridge/dispatcher.h"
#include "app/bridge/settle.h"
#include "local_service.h"

namespace vantrelo::bridge {
namespace {

using ::testing::ElementsAre;
using vantrelo::testing::Answer;
using vantrelo::testing::LocalService;

// Collects replies and the threads they came from.
class Replies {
 public:
  // The returned callable holds a bare pointer to this object, so the Replies must outlive each
  // call it was handed to; tests ensure that by awaiting the replies before it goes out of scope.
  // Several calls may share one collector.
  std::function<void(Reply)> sink() {
    return [this](Reply reply) {
      std::lock_guard lock(mutex_);
      replies_.push_back(std::move(reply));
      threads_.push_back(std::this_thread::get_id());
      // Notified with the lock still held: a waiter cannot return from await(), and so cannot
      // destroy this object, until the notification is done.
      changed_.notify_all();
    };
  }
  // Waits for `count` replies; a reply that never comes leaves the test to its time-out.
  std::vector<Reply> await(size_t count) {
    std::unique_lock lock(mutex_);
    // Waits for at least `count`, so the copy returned may hold more. The predicate also covers
    // replies that came before the wait began.
    changed_.wait(lock, [&] { return replies_.size() >= count; });
    return replies_;
  }
  std::vector<std::thread::id> threads() {
    std::lock_guard lock(mutex_);
    return threads_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Reply> replies_;
  std::vector<std::thread::id> threads_;
};

class DispatcherTest : public ::testing::Test {
 protected:
  // environment() already runs inside this initializer and asks service_ for its address, which
  // works only because service_ is declared, and so built, before app_.
  DispatcherTest() : app_(environment()), dispatcher_(app_) {}

  AppEnvironment environment() {
    AppEnvironment environment = defaultEnvironment();
    environment.serviceBaseUrl = service_.baseUrl();
    return environment;
  }

  // Sends one message and blocks until it is settled. The collector lives on this stack frame, and
  // await(1) keeps the frame alive until the reply is in.
  Reply call(const std::string& message) {
    auto parsed = parseCall(message);
    EXPECT_TRUE(parsed.ok()) << message;
    Replies replies;
    dispatcher_.dispatch(std::move(parsed.value()), replies.sink());
    return replies.await(1).front();
  }

  // The order matters: each member uses the one above it. Destruction runs the other way, so the
  // dispatcher goes first and the service last.
  LocalService service_;
  App app_;
  Dispatcher dispatcher_;
};

// ElementsAre fixes the order as well, which is alphabetical. A newly exported method has to be
// added here in its sorted place.
TEST_F(DispatcherTest, ExposesTheExportedMethodsOnly) {
  EXPECT_THAT(dispatcher_.methodNames(), ElementsAre("App.GetServerList", "App.Run", "App.SConnect",
                                                     "App.SDisconnect", "App.Validate"));
}

TEST_F(DispatcherTest, GetServerListResolvesWithTheArray) {
  // The two numbers 5 and 32 are joined into the text "5/32". The service sends no image,
  // description or link, and the reply leaves those keys out instead of giving them empty.
  service_.answer("/api/servers", {.body = R"([{"name":"n","players":5,"serverCapacity":32}])"});
  Reply reply = call(R"({"id":7,"method":"App.GetServerList","args":[]})");
  EXPECT_EQ(reply.toJson().dump(), R"({"id":7,"result":[{"name":"n","pop":"5/32"}]})");
}

TEST_F(DispatcherTest, EmptyServerListResolvesWithAnEmptyArray) {
  // A JSON null from the service counts as an empty list, and the caller must still get an array,
  // not null.
  service_.answer("/api/servers", {.body = "null"});
  Reply reply = call(R"({"id":"a","method":"App.GetServerList","args":[]})");
  EXPECT_EQ(reply.toJson().dump(), R"({"id":"a","result":[]})");
}

TEST_F(DispatcherTest, UnreachableServiceRejectsWithThePlainText) {
  // The App's base address is fixed at construction, so the failure is made by redirecting to a
  // port where nobody listens. The caller sees one fixed text without the cause.
  service_.answer("/api/servers", {.status = 307, .location = testing::unreachableBaseUrl()});
  Reply reply = call(R"({"id":1,"method":"App.GetServerList","args":[]})");
  EXPECT_EQ(reply.toJson().dump(), R"({"id":1,"error":"failed to get serverlist data"})");
}

TEST_F(DispatcherTest, SDisconnectResolvesWithNull) {
  Reply reply = call(R"({"id":2,"method":"App.SDisconnect","args":[]})");
  EXPECT_EQ(reply.toJson().dump(), R"({"id":2,"result":null})");
}

TEST_F(DispatcherTest, ValidateResolvesWithNullOnceItHasRun) {
  service_.answer("/api/authenticate", {.body = R"({"success":true,"uuid":"abc"})"});
  Reply reply = call(R"({"id":3,"method":"App.Validate","args":["00:1a:2b:3c:4d:5e"]})");
  EXPECT_EQ(reply.toJson().dump(), R"({"id":3,"result":null})");
  // The reply carries no result, but it is sent after the method has run, so the identifier from
  // the service can already be read from the App.
  EXPECT_EQ(app_.uuid(), "abc");
}

// Each message uses id 9, because the test checks that the refusal still carries it.
struct Refusal {
  const char* name;
  const char* message;
  const char* error;
};

// Names the case in test listings.
void PrintTo(const Refusal& tested, std::ostream* out) { *out << tested.name; }

class DispatcherRefusal : public DispatcherTest, public ::testing::WithParamInterface<Refusal> {};

TEST_P(DispatcherRefusal, RejectsWithoutRunningTheMethod) {
  // Both paths would answer properly, so a method that ran by mistake would show up as a success
  // and as a recorded request.
  service_.answer("/api/authenticate", {.body = R"({"success":true,"uuid":"abc"})"});
  service_.answer("/api/servers", {.body = "[]"});

  Reply reply = call(GetParam().message);

  ASSERT_TRUE(reply.error.has_value());
  EXPECT_EQ(*reply.error, GetParam().error);
  EXPECT_EQ(reply.toJson()["id"], 9);
  EXPECT_TRUE(service_.requests().empty());
}

// The wording is checked to the letter, down to "1 argument" against "0 arguments". A JSON null
// counts as an argument, so [null] is one too many for GetServerList. App.startup gets the same
// answer as a name that does not exist.
INSTANTIATE_TEST_SUITE_P(
    Calls, DispatcherRefusal,
    ::testing::Values(
        Refusal{"ValidateWithoutArgument", R"({"id":9,"method":"App.Validate","args":[]})",
                "App.Validate: expected 1 argument, got 0"},
        Refusal{"ValidateWithTwoArguments", R"({"id":9,"method":"App.Validate","args":["a","b"]})",
                "App.Validate: expected 1 argument, got 2"},
        Refusal{"ValidateWithNumber", R"({"id":9,"method":"App.Validate","args":[5]})",
                "App.Validate: argument 1 must be a string, got number"},
        Refusal{"ValidateWithObject", R"({"id":9,"method":"App.Validate","args":[{}]})",
                "App.Validate: argument 1 must be a string, got object"},
        Refusal{"GetServerListWithArgument",
                R"({"id":9,"method":"App.GetServerList","args":[null]})",
                "App.GetServerList: expected 0 arguments, got 1"},
        Refusal{"StartupIsNotExported", R"({"id":9,"method":"App.startup","args":[]})",
                "unknown method: App.startup"},
        Refusal{"UnknownMethod", R"({"id":9,"method":"App.Missing","args":[]})",
                "unknown method: App.Missing"},
        Refusal{"OtherObject", R"({"id":9,"method":"Other.GetServerList","args":[]})",
                "unknown method: Other.GetServerList"}),
    [](const auto& tested) { return std::string(tested.param.name); });

// Even a call that is refused without running anything is answered from another thread, so a sink
// must not rely on being called in the thread that called dispatch().
TEST_F(DispatcherTest, RepliesFromATaskOfItsOwn) {
  Replies replies;
  auto parsed = parseCall(R"({"id":1,"method":"App.Missing","args":[]})");
  dispatcher_.dispatch(std::move(parsed.value()), replies.sink());
  replies.await(1);
  EXPECT_NE(replies.threads().front(), std::this_thread::get_id());
}

TEST_F(DispatcherTest, CallsOfTheSameMethodRunConcurrently) {
  // Each request is answered only once both are in progress at the service; calls that ran one
  // after the other would both fail.
  service_.answer("/api/servers",
                  {.body = R"([{"name":"n"}])", .kind = Answer::Kind::AfterPeers, .peers = 2});
  Replies replies;
  for (int id : {1, 2}) {
    dispatcher_.dispatch({id, "App.GetServerList", Json::array()}, replies.sink());
  }
  // The two replies may come in either order, so they are checked alike and not matched to their
  // ids.
  auto settled = replies.await(2);
  for (const Reply& reply : settled) {
    // The streamed text is evaluated only when the check fails, that is, when there is an error to
    // dereference.
    EXPECT_FALSE(reply.error.has_value()) << *reply.error;
    EXPECT_EQ(reply.result.size(), 1u);
  }
}

// A reply made by one of the settle functions and the exact JSON it must turn into.
struct Settling {
  const char* name;
  Reply reply;
  const char* json;
};

// Names the case in test listings.
void PrintTo(const Settling& tested, std::ostream* out) { *out << tested.name; }

class SettlingRules : public ::testing::TestWithParam<Settling> {};

TEST_P(SettlingRules, EncodeAsThePageExpects) {
  EXPECT_EQ(GetParam().reply.toJson().dump(), GetParam().json);
}

// An error with an empty text counts as no error. For a call that returns a value the result is
// then null, which is not the same as an empty list, which gives []. In the last case the keys
// keep the order img, name, desc, pop, link; the second server loses its three empty texts but
// keeps "0/0", which is not empty.
INSTANTIATE_TEST_SUITE_P(
    Outcomes, SettlingRules,
    ::testing::Values(
        Settling{"NoResults", settleDone(1), R"({"id":1,"result":null})"},
        Settling{"ErrorOnlyWithoutError", settleStatus(1, ok()), R"({"id":1,"result":null})"},
        Settling{"ErrorOnlyWithError", settleStatus(1, fail("all variants failed")),
                 R"({"id":1,"error":"all variants failed"})"},
        Settling{"EmptyErrorTextIsSuccess", settleStatus(1, fail("")), R"({"id":1,"result":null})"},
        Settling{"ValueWithError", settleServers(1, Error{"failed to get serverlist data"}),
                 R"({"id":1,"error":"failed to get serverlist data"})"},
        Settling{"ValueWithEmptyErrorIsNull", settleServers(1, Error{""}),
                 R"({"id":1,"result":null})"},
        Settling{"EmptyListIsAnArray", settleServers(1, std::vector<Server>{}),
                 R"({"id":1,"result":[]})"},
        Settling{"EmptyTextsLeftOutInFieldOrder",
                 settleServers("x", std::vector<Server>{{"i", "n", "d", "1/2", "l"},
                                                        {"", "n", "", "0/0", ""}}),
                 R"({"id":"x","result":[{"img":"i","name":"n","desc":"d","pop":"1/2","link":"l"},)"
                 R"({"name":"n","pop":"0/0"}]})"}),
    [](const auto& tested) { return std::string(tested.param.name); });

// Calls that do not return (the service holds every answer) fill the places; the next call is
// turned away at once with its own text, and a place freed lets calls in again.
TEST_F(DispatcherTest, CallsBeyondTheBoundAreRejectedAtOnce) {
  service_.answer("/api/servers", {.body = "[]", .kind = Answer::Kind::Hold});
  Replies held;
  // Each of these calls waits at the service for release(), so once the loop ends all places are
  // taken and stay taken.
  for (size_t i = 0; i < kMaxCallsInFlight; ++i) {
    dispatcher_.dispatch({static_cast<int>(i), "App.GetServerList", Json::array()}, held.sink());
  }
  Replies extra;
  // App.SDisconnect resolves with null in the test above, so an error here can only come from the
  // bound. The reply arrives while the held calls are still open, which shows that the refusal
  // does not queue behind them.
  dispatcher_.dispatch({"over", "App.SDisconnect", Json::array()}, extra.sink());
  Reply rejected = extra.await(1).front();
  EXPECT_EQ(
      rejected.toJson().dump(),
      R"({"id":"over","error":"bridge: too many calls in progress; try again when one has finished"})");

  service_.release();
  // Also needed for lifetime: the held calls' sinks point at `held`, so all of them must have
  // replied before the test ends.
  held.await(kMaxCallsInFlight);
  // The places are given back as the held calls end.
  Reply later;
  // A reply may arrive just before its call gives the place back, so the first tries may still be
  // refused. 500 tries with 10 ms between them allow about 5 seconds.
  for (int attempt = 0; attempt < 500; ++attempt) {
    Replies again;
    dispatcher_.dispatch({"again", "App.SDisconnect", Json::array()}, again.sink());
    later = again.await(1).front();
    if (!later.error) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(later.toJson().dump(), R"({"id":"again","result":null})");
}

TEST(ParseCall, ReadsTheMessage) {
  auto call = parseCall(R"({"id":"c1","method":"App.Validate","args":["x"]})");
  ASSERT_TRUE(call.ok());
  EXPECT_EQ(call->id.dump(), R"("c1")");
  EXPECT_EQ(call->method, "App.Validate");
  EXPECT_EQ(call->args.dump(), R"(["x"])");

  // Only the method is required: a missing id is read as null and missing arguments as an empty
  // array.
  auto bare = parseCall(R"({"method":"App.SDisconnect"})");
  ASSERT_TRUE(bare.ok());
  EXPECT_TRUE(bare->id.is_null());
  EXPECT_EQ(bare->args.dump(), "[]");
}

TEST(ParseCall, RefusesWhatIsNotACall) {
  // In turn: nothing at all, no JSON, JSON that is not an object, no method, a method that is not
  // a string, and arguments that are not an array.
  for (const char* message : {"", "not json", "[]", R"({"id":1})", R"({"id":1,"method":5})",
                              R"({"id":1,"method":"App.Run","args":{}})"}) {
    auto call = parseCall(message);
    EXPECT_FALSE(call.ok()) << message;
    if (!call.ok()) {
      EXPECT_EQ(rejectUnreadableCall(message, call.error()).error, call.error().text);
    }
  }
  // The method is bad but the id can be read, so the refusal carries it and the caller can match
  // the reply.
  Reply reply = rejectUnreadableCall(R"({"id":4,"method":5})", Error{"bad"});
  EXPECT_EQ(reply.toJson().dump(), R"({"id":4,"error":"bad"})");
}

// Ids are numbers or strings; any other id is refused and not echoed back.
TEST(ParseCall, IdsAreNumbersOrStrings) {
  for (const char* message :
       {R"({"id":{"n":1},"method":"App.Run"})", R"({"id":[1],"method":"App.Run"})",
        R"({"id":true,"method":"App.Run"})"}) {
    auto call = parseCall(message);
    ASSERT_FALSE(call.ok()) << message;
    EXPECT_EQ(call.error().text, "bridge: call id must be a number or a string");
    EXPECT_EQ(rejectUnreadableCall(message, call.error()).toJson().dump(),
              R"({"id":null,"error":"bridge: call id must be a number or a string"})");
  }
  // A number need not be whole to serve as an id.
  EXPECT_TRUE(parseCall(R"({"id":1.5,"method":"App.Run"})").ok());
}

// A 200 KB message nested 100,000 deep (the id, then the arguments) and a small one nested past
// the bound: refused before anything copies them, with the id left out.
TEST(ParseCall, DeepOrLargeMessagesAreRefusedBeforeParsing) {
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  // As many brackets as the bound allows by themselves. Inside the message the enclosing object
  // adds one level, so with a bound of 16 the nesting is 17, just one too deep.
  const std::string small = std::string(kMaxCallDepth, '[') + std::string(kMaxCallDepth, ']');
  const struct {
    std::string message;
    std::string error;
  } cases[] = {
      {R"({"id":)" + deep + R"(,"method":"App.Run","args":[]})",
       "bridge: call message larger than 65536 bytes"},
      {R"({"id":1,"method":"App.Validate","args":)" + deep + "}",
       "bridge: call message larger than 65536 bytes"},
      {R"({"id":1,"method":"App.Validate","args":)" + small + "}",
       "bridge: call message nested deeper than 16 levels"},
      {R"({"id":"[[[[[[[[[[[[[[[[[[","method":"App.Validate","args":[[[[[[[[[[[[[[[[[[]]]]]]]]]]]]]]]]]]]})",
       "bridge: call message nested deeper than 16 levels"},
  };
  // The size is judged before the depth: the 200,000 brackets break both rules, and the size is
  // what gets reported.
  for (const auto& tested : cases) {
    auto call = parseCall(tested.message);
    ASSERT_FALSE(call.ok());
    EXPECT_EQ(call.error().text, tested.error);
    // Two of the messages have the plain id 1 and it is still left out, since finding it would
    // mean parsing what was just refused.
    EXPECT_TRUE(rejectUnreadableCall(tested.message, call.error()).id.is_null());
  }
  // Brackets inside strings are text, not nesting.
  const std::string inText =
      R"({"id":1,"method":"App.Validate","args":[")" + std::string(1000, '[') + R"("]})";
  // 1000 brackets would be far past the depth bound if they counted, and the message is well under
  // the size bound.
  EXPECT_TRUE(parseCall(inText).ok());
}

}  // namespace
}  // namespace vantrelo::bridge

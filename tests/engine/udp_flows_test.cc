// UDP flows through the direct outbound, on loopback: one mapping per application port whatever
// the destination, replies back to that port, idle flows closed.
#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "engine/log/logger.h"
#include "engine/outbound/direct.h"
#include "engine/router/final_router.h"
#include "engine/session/udp_flows.h"

namespace vantun {
namespace {

using asio::ip::udp;
using namespace std::chrono_literals;

// Runs UdpFlows on an event loop in its own thread and compares what loopback servers saw with the
// replies that came back. A datagram goes from send() to onPacket(), through the router to
// UnreliableOutbound, whose EndableConn wraps a direct channel, and on to a PortEcho; the answer
// returns through the reply handler into replies_. Once start() has run, flows_ is used on the
// loop through onLoop(), while replies_ and warnings_ are guarded by mutex_. A fixture test must
// call start(), because TearDown() posts to the loop and joins its thread.
packet::Endpoint endpoint(const char* address, uint16_t port) {
  // The address must be a valid IPv4 literal, as the parse result is dereferenced directly.
  return {*packet::Ipv4Address::parse(address), port};
}

// Answers each datagram with the port it came from, as two bytes.
class PortEcho {
 public:
  // Port 0 lets the system pick a free port, which port() reports. The io_context is never run:
  // the thread uses blocking calls only.
  PortEcho() : socket_(io_, {asio::ip::make_address_v4("127.0.0.1"), 0}) {
    thread_ = std::thread([this] {
      for (;;) {
        uint8_t buffer[64];
        udp::endpoint from;
        std::error_code error;
        size_t n = socket_.receive_from(asio::buffer(buffer), from, 0, error);
        // The destructor's shutdown() makes the blocked receive return with an error or zero
        // bytes. An empty datagram would look the same and end the server, so the tests send
        // payloads that are not empty.
        if (error || n == 0) return;  // closed
        // High byte first, as the fixture's reply handler reads it: port 40000 is 0x9c40, sent as
        // 0x9c, 0x40 and put together again as 156 * 256 + 64.
        uint8_t port[2] = {static_cast<uint8_t>(from.port() >> 8),
                           static_cast<uint8_t>(from.port())};
        socket_.send_to(asio::buffer(port), from, 0, error);
      }
    });
  }
  ~PortEcho() {
    std::error_code ignored;
    // Shutdown comes first because closing a descriptor need not wake a thread already blocked on
    // it, and join() would then wait forever. Errors are ignored, since a UDP socket without a
    // peer may report that it is not connected.
    socket_.shutdown(udp::socket::shutdown_both, ignored);
    socket_.close(ignored);
    thread_.join();
  }
  uint16_t port() const { return socket_.local_endpoint().port(); }

 private:
  asio::io_context io_;
  udp::socket socket_;
  std::thread thread_;
};

// A channel of the direct outbound that the test can end as a dead socket or connection would.
class EndableConn final : public PacketConn {
 public:
  explicit EndableConn(std::unique_ptr<PacketConn> inner) : inner_(std::move(inner)) {}
  // The handler is kept here and not passed to inner_, so only end() reports an end.
  void onEnd(EndHandler handler) override { ended_ = std::move(handler); }
  void start(ReceiveHandler handler) override { inner_->start(std::move(handler)); }
  void send(const packet::Endpoint& destination, std::span<const uint8_t> payload) override {
    inner_->send(destination, payload);
  }
  void close() override {
    // Cleared before the inner channel closes, so a channel its user has closed reports no end.
    ended_ = nullptr;
    inner_->close();
  }
  void end() {
    inner_->close();
    // Moved into a local first, so the handler outlives a close() made from within it, which
    // resets ended_.
    if (auto ended = std::move(ended_)) ended("ended for the test");
  }

 private:
  std::unique_ptr<PacketConn> inner_;
  EndHandler ended_;
};

// The direct outbound, except that opening a channel fails while `failing` is set, or never
// finishes while `stalled` is set; endAll() ends the channels it opened.
class UnreliableOutbound final : public Outbound {
 public:
  UnreliableOutbound(asio::io_context& io, Outbound& inner) : io_(io), inner_(inner) {}
  const std::string& tag() const override { return inner_.tag(); }
  std::string_view type() const override { return "test"; }
  Task<vantrelo::Result<std::unique_ptr<Stream>>> connect(const Metadata& metadata) override {
    return inner_.connect(metadata);
  }
  Task<vantrelo::Result<std::unique_ptr<PacketConn>>> listenPacket(
      const Metadata& metadata) override {
    // Counts attempts, including those that then stall or fail; the tests read it to see whether a
    // new channel was tried.
    ++opened;
    if (stalled) {
      // An hour outlasts the tests, so the caller keeps waiting for its channel. The timer lives
      // in the coroutine's frame, which stays suspended here.
      asio::steady_timer never(io_, std::chrono::hours(1));
      co_await never.async_wait(kNoThrow);
    }
    if (failing) co_return vantrelo::Error{"refused for the test"};
    auto conn = co_await inner_.listenPacket(metadata);
    if (!conn) co_return conn.error();
    auto endable = std::make_unique<EndableConn>(std::move(*conn));
    // A bare pointer beside the one that owns: the caller gets the channel, and this entry is good
    // only as long as the caller keeps it.
    conns_.push_back(endable.get());
    co_return std::unique_ptr<PacketConn>(std::move(endable));
  }
  // On the loop; the channels must still be open.
  void endAll() {
    for (auto* conn : conns_) conn->end();
    // Forgotten at once, as the ended channels may be destroyed by their owner and must not be
    // ended twice.
    conns_.clear();
  }
  // Atomic because the test's thread sets and reads these while the loop's thread runs
  // listenPacket().
  std::atomic<bool> failing = false;
  std::atomic<bool> stalled = false;
  std::atomic<int> opened = 0;

 private:
  asio::io_context& io_;
  Outbound& inner_;
  std::vector<EndableConn*> conns_;
};

// The engine's own DNS as the flows see it: an outbound of type "dns" whose channels answer each
// datagram with itself after `delay`, as a resolver still waiting for its upstream would.
class SlowAnswers final : public Outbound {
 public:
  SlowAnswers(asio::io_context& io, std::chrono::milliseconds delay) : io_(io), delay_(delay) {}
  const std::string& tag() const override { return tag_; }
  std::string_view type() const override { return "dns"; }
  Task<vantrelo::Result<std::unique_ptr<Stream>>> connect(const Metadata&) override {
    co_return vantrelo::Error{"datagrams only"};
  }
  Task<vantrelo::Result<std::unique_ptr<PacketConn>>> listenPacket(const Metadata&) override {
    co_return std::unique_ptr<PacketConn>(std::make_unique<Conn>(io_, delay_));
  }

 private:
  class Conn final : public PacketConn {
   public:
    // The handler sits behind a shared_ptr so that pending timers can hold a weak reference to it
    // and notice when the channel has gone.
    Conn(asio::io_context& io, std::chrono::milliseconds delay)
        : io_(io), delay_(delay), handler_(std::make_shared<ReceiveHandler>()) {}
    ~Conn() override { close(); }
    void start(ReceiveHandler handler) override { *handler_ = std::move(handler); }
    void send(const packet::Endpoint& destination, std::span<const uint8_t> payload) override {
      // One timer per datagram, so many answers can be pending together. The completion handler
      // holds the timer, which keeps it alive until it fires.
      auto timer = std::make_shared<asio::steady_timer>(io_, delay_);
      // Copied, because the payload is only a view and the answer is sent after this call has
      // returned.
      std::vector<uint8_t> answer(payload.begin(), payload.end());
      timer->async_wait(
          [timer, handler = std::weak_ptr(handler_), destination, answer](std::error_code) {
            auto live = handler.lock();
            // Two cases are passed over: the channel was destroyed, so lock() gives null, or it
            // was closed but still exists, so the handler is empty. The answer names the queried
            // destination as its sender.
            if (live && *live) (*live)(destination, answer);
          });
    }
    void close() override { *handler_ = nullptr; }

   private:
    asio::io_context& io_;
    std::chrono::milliseconds delay_;
    std::shared_ptr<ReceiveHandler> handler_;
  };
  asio::io_context& io_;
  std::chrono::milliseconds delay_;
  std::string tag_ = "dns-out";
};

// The application port a reply goes to is in `to`; seenPort is the port the PortEcho saw, which is
// the flow's mapping. With SlowAnswers the payload comes back unchanged, so seenPort is just its
// first two bytes, 0x0102, and says nothing about a mapping.
struct Reply {
  packet::Endpoint from, to;
  uint16_t seenPort;
};

class UdpFlowsTest : public ::testing::Test {
 protected:
  // Without a router of its own a test gets router_, which leads to the direct outbound through
  // unreliable_. The flows are built before the thread starts, so no locking is needed for that.
  void start(UdpFlows::Limits limits, Router* router = nullptr) {
    flows_ = std::make_unique<UdpFlows>(
        loop_, router ? *router : router_, logger_,
        [this](const packet::Endpoint& from, const packet::Endpoint& to,
               std::span<const uint8_t> payload, size_t) {
          std::lock_guard lock(mutex_);
          replies_.push_back({from, to, static_cast<uint16_t>(payload[0] << 8 | payload[1])});
        },
        limits);
    thread_ = std::thread([this] {
      // Without the guard run() would return as soon as the loop had nothing to do, and later
      // onLoop() calls would wait forever.
      auto work = asio::make_work_guard(loop_);
      loop_.run();
    });
  }
  template <class F>
  auto onLoop(F f) {
    std::packaged_task<decltype(f())()> task(f);
    auto result = task.get_future();
    // The task is captured by reference, which holds because get() below blocks until it has run.
    // For the same reason onLoop() must not be called from the loop's own thread, where it would
    // wait for itself.
    asio::post(loop_, [&task] { task(); });
    return result.get();
  }
  void TearDown() override {
    // Must precede stop(): a task posted to a stopped loop would not run, and onLoop() would never
    // return.
    onLoop([this] { flows_->closeAll(); });
    loop_.stop();
    thread_.join();
  }
  void send(packet::Endpoint source, packet::Endpoint destination, int times = 1) {
    // All the datagrams are handed over in one turn of the loop, so no other handler runs between
    // them. On return the flows have taken them, but they need not have been sent or answered.
    onLoop([&] {
      Metadata metadata;
      metadata.network = Network::udp;
      metadata.source = source;
      metadata.destination = destination;
      uint8_t payload[3] = {1, 2, 3};
      for (int i = 0; i < times; ++i) flows_->onPacket(metadata, payload);
    });
  }
  // Polls for about ten seconds (1000 times 10 ms) and then returns what there is, so callers
  // check the size. The count is cumulative over the whole test, and the result is a copy taken
  // under the lock.
  std::vector<Reply> waitForReplies(size_t count) {
    for (int i = 0; i < 1000; ++i) {
      {
        std::lock_guard lock(mutex_);
        if (replies_.size() >= count) return replies_;
      }
      std::this_thread::sleep_for(10ms);
    }
    std::lock_guard lock(mutex_);
    return replies_;
  }

  std::vector<std::string> warnings() {
    std::lock_guard lock(mutex_);
    return warnings_;
  }

  // The order of the members matters: each outbound, the router and the flows refer to members
  // declared above them, and destruction runs in reverse, so flows_ goes before what it uses.
  asio::io_context loop_;
  std::vector<std::string> warnings_;  // guarded by mutex_
  Logger logger_{LogLevel::warn, false, [this](std::string_view line) {
                   // The sink takes mutex_, which is not recursive, so nothing may log while
                   // holding it.
                   std::lock_guard lock(mutex_);
                   warnings_.emplace_back(line);
                 }};
  SocketPolicy policy_;
  DirectOutbound direct_{"direct", loop_, policy_};
  UnreliableOutbound unreliable_{loop_, direct_};
  FinalRouter router_{unreliable_};
  std::unique_ptr<UdpFlows> flows_;
  std::thread thread_;
  std::mutex mutex_;
  std::vector<Reply> replies_;
};

TEST_F(UdpFlowsTest, OneMappingPerApplicationPortWhateverTheDestination) {
  start({});
  PortEcho a, b;
  auto app = endpoint("172.18.0.1", 40000);
  auto otherApp = endpoint("172.18.0.1", 40001);
  send(app, endpoint("127.0.0.1", a.port()));
  send(app, endpoint("127.0.0.1", b.port()));
  send(otherApp, endpoint("127.0.0.1", a.port()));
  auto replies = waitForReplies(3);
  ASSERT_EQ(replies.size(), 3u);
  std::map<uint16_t, std::set<uint16_t>> seenByAppPort;
  // Grouped by application port, since replies may arrive in any order. A set of one port means
  // that every server saw the same mapping.
  for (const auto& reply : replies) {
    EXPECT_EQ(reply.from.address.text(), "127.0.0.1");
    seenByAppPort[reply.to.port].insert(reply.seenPort);
  }
  // Both servers saw one and the same port for the first application port...
  ASSERT_EQ(seenByAppPort[40000].size(), 1u);
  // ...and another one for the second.
  ASSERT_EQ(seenByAppPort[40001].size(), 1u);
  EXPECT_NE(*seenByAppPort[40000].begin(), *seenByAppPort[40001].begin());
  // Three datagrams, but two application ports, hence two flows.
  EXPECT_EQ(onLoop([this] { return flows_->size(); }), 2u);
}

TEST_F(UdpFlowsTest, ClosesIdleFlows) {
  // Both timeouts are short because a flow that sent a single datagram may fall under the one-shot
  // limit instead of the idle one.
  start({.idleTimeout = 200ms, .oneShotTimeout = 200ms});
  PortEcho echo;
  send(endpoint("172.18.0.1", 40000), endpoint("127.0.0.1", echo.port()));
  ASSERT_EQ(waitForReplies(1).size(), 1u);
  size_t left = 1;
  for (int i = 0; i < 1000 && left > 0; ++i) {
    std::this_thread::sleep_for(10ms);
    left = onLoop([this] { return flows_->size(); });
  }
  EXPECT_EQ(left, 0u);
  // A new datagram opens a new flow with a new mapping.
  send(endpoint("172.18.0.1", 40000), endpoint("127.0.0.1", echo.port()));
  auto replies = waitForReplies(2);
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_EQ(replies[1].to.port, 40000);
}

TEST_F(UdpFlowsTest, OpensAFailedChannelAgainAfterABackOffDroppingMeanwhile) {
  start({.retryDelay = 1s});
  PortEcho echo;
  auto app = endpoint("172.18.0.1", 40000);
  auto server = endpoint("127.0.0.1", echo.port());
  unreliable_.failing = true;
  send(app, server);
  while (unreliable_.opened < 1) std::this_thread::sleep_for(1ms);
  // From here an attempt would succeed, so the count staying at 1 shows that the back-off held it
  // back.
  unreliable_.failing = false;
  // Within the back-off: dropped and counted, no new attempt.
  send(app, server, 3);
  EXPECT_EQ(unreliable_.opened, 1);
  // Three fell into the back-off; the bound also admits the first datagram, whose channel failed.
  EXPECT_GE(onLoop([this] { return flows_->dropped(); }), 3u);
  {
    std::lock_guard lock(mutex_);
    EXPECT_TRUE(replies_.empty());
  }
  // Longer than the retry delay of 1 s, so the next datagram may open a channel.
  std::this_thread::sleep_for(1200ms);
  // The flow was kept alive all along by the sending; now its channel opens and works.
  send(app, server);
  auto replies = waitForReplies(1);
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].to.port, 40000);
  EXPECT_EQ(unreliable_.opened, 2);
}

TEST_F(UdpFlowsTest, TriesAFailingChannelAboutOnceARetryDelayWhileDatagramsCome) {
  // No back-off that grows: a server that returns is used again within about a retry delay.
  start({.retryDelay = 100ms});
  unreliable_.failing = true;
  auto app = endpoint("172.18.0.1", 40000);
  auto begun = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - begun < 1500ms) {
    send(app, endpoint("127.0.0.1", 9));
    std::this_thread::sleep_for(10ms);
  }
  // About 15; a doubling back-off would have made 4.
  EXPECT_GE(unreliable_.opened, 8);
  // Attempts at 0, 100, 200 and so on up to 1500 ms make 16 at most. Doubling delays would put
  // them at 0, 100, 300 and 700 ms. The lower bound of 8 leaves room for a slow machine.
  EXPECT_LE(unreliable_.opened, 16);
}

TEST_F(UdpFlowsTest, OpensAChannelThatEndedAgainWithTheNextDatagram) {
  start({.retryDelay = 100ms});
  PortEcho echo;
  auto app = endpoint("172.18.0.1", 40000);
  auto server = endpoint("127.0.0.1", echo.port());
  send(app, server);
  auto first = waitForReplies(1);
  ASSERT_EQ(first.size(), 1u);
  std::this_thread::sleep_for(150ms);  // the channel has lived longer than a retry delay
  // Run on the loop and waited for, so the warning is already recorded when warnings() is read
  // below.
  onLoop([this] { unreliable_.endAll(); });
  auto said = warnings();
  ASSERT_EQ(said.size(), 1u);
  // The text stops at the colon because the server's port differs from run to run.
  EXPECT_NE(said[0].find("direct: udp 172.18.0.1:40000 -> 127.0.0.1:"), std::string::npos)
      << said[0];
  EXPECT_NE(said[0].find("ended for the test"), std::string::npos) << said[0];
  send(app, server);
  auto replies = waitForReplies(2);
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_EQ(unreliable_.opened, 2);
  EXPECT_EQ(replies[1].to.port, 40000);
  EXPECT_NE(replies[1].seenPort, replies[0].seenPort) << "a new socket";
}

TEST_F(UdpFlowsTest, LeavingThePathMovesEachFlowToANewChannelWithItsNextDatagram) {
  start({});
  PortEcho echo;
  auto server = endpoint("127.0.0.1", echo.port());
  auto game = endpoint("172.18.0.1", 40001);
  auto other = endpoint("172.18.0.1", 40002);
  send(game, server);
  send(other, server);
  auto before = waitForReplies(2);
  ASSERT_EQ(before.size(), 2u);
  EXPECT_EQ(onLoop([this] { return flows_->leavePath(); }), 2u);
  send(game, server);
  auto after = waitForReplies(3);
  ASSERT_EQ(after.size(), 3u);
  // Two channels from the start and one for the game; the other flow has sent nothing since, so it
  // has not opened its new one.
  EXPECT_EQ(unreliable_.opened, 3) << "the game flow opened a new channel at once";
  // The first two replies can come in either order, so the game's is picked by its application
  // port.
  uint16_t gameBefore = before[0].to.port == 40001 ? before[0].seenPort : before[1].seenPort;
  EXPECT_EQ(after[2].to.port, 40001);
  EXPECT_NE(after[2].seenPort, gameBefore) << "a new socket";
  EXPECT_TRUE(warnings().empty()) << "a move is no failure";
}

TEST_F(UdpFlowsTest, HoldsAtMostTheMostRecentlyActiveFlows) {
  start({.maxFlows = 3});
  PortEcho echo;
  auto server = endpoint("127.0.0.1", echo.port());
  for (uint16_t port : {40001, 40002, 40003}) send(endpoint("172.18.0.1", port), server);
  // A reply is activity too: let them all come before the order is set.
  ASSERT_EQ(waitForReplies(3).size(), 3u);
  send(endpoint("172.18.0.1", 40001), server);  // the first is active again
  ASSERT_EQ(waitForReplies(4).size(), 4u);
  // From longest idle to most recent the order is now 40002, 40003, 40001, so the fourth flow
  // pushes out 40002.
  send(endpoint("172.18.0.1", 40004), server);
  EXPECT_EQ(onLoop([this] { return flows_->size(); }), 3u);
  auto present = [this](uint16_t port) {
    return onLoop([&] { return flows_->contains(endpoint("172.18.0.1", port)); });
  };
  EXPECT_TRUE(present(40001));
  EXPECT_FALSE(present(40002)) << "idle longest, so closed first";
  EXPECT_TRUE(present(40003));
  EXPECT_TRUE(present(40004));
}

// Another program opens new flows faster than the table holds, three datagrams each, while the
// game sends a datagram every 20 ms; the game's server must see it from one port throughout.
struct FloodCase {
  const char* name;
  bool gameSettledFirst;  // the game has exchanged datagrams for longer than the settle time
  bool floodAnswered;     // the flood's datagrams go to a server that answers them
};

class UdpFlowsFloodTest : public UdpFlowsTest, public ::testing::WithParamInterface<FloodCase> {};

TEST_P(UdpFlowsFloodTest, TheGameKeepsItsPortWhileAnotherProgramFloodsNewFlows) {
  const FloodCase& c = GetParam();
  // The table is kept small so that each round of the flood, 20 new flows, exceeds its 16 places.
  start({.maxFlows = 16, .settleTime = 300ms});
  PortEcho echo;
  // Bound but never read: datagrams to it get no answer, and no port-unreachable error either, as
  // they would from an unbound port.
  udp::socket silent(loop_, {asio::ip::make_address_v4("127.0.0.1"), 0});
  auto server = endpoint("127.0.0.1", echo.port());
  auto floodServer =
      c.floodAnswered ? server : endpoint("127.0.0.1", silent.local_endpoint().port());
  auto game = endpoint("172.18.0.1", 40000);
  auto gameReplies = [this, &game] {
    std::vector<uint16_t> seen;
    std::lock_guard lock(mutex_);
    for (const auto& reply : replies_) {
      if (reply.to.port == game.port) seen.push_back(reply.seenPort);
    }
    return seen;
  };
  int sent = 0;
  // A settled game sends 25 datagrams 20 ms apart, about 500 ms, which is past the settle time of
  // 300 ms. A new one sends a single datagram before the flood begins.
  for (int i = 0; i < (c.gameSettledFirst ? 25 : 1); ++i, ++sent) {
    send(game, server);
    std::this_thread::sleep_for(20ms);
  }
  uint16_t next = 41000;
  for (int round = 0; round < 40; ++round, ++sent) {
    // The flood uses ports 41000 to 41799 over its 40 rounds, so it never meets the game's port
    // 40000.
    for (int i = 0; i < 20; ++i) send(endpoint("172.18.0.1", next++), floodServer, 3);
    send(game, server);
    std::this_thread::sleep_for(20ms);
  }
  for (int i = 0; i < 100 && gameReplies().size() < static_cast<size_t>(sent); ++i)
    std::this_thread::sleep_for(10ms);
  auto seen = gameReplies();
  // `sent` is 65 for a settled game and 41 for a new one. Up to five replies may be missing, as
  // UDP can lose datagrams under load.
  EXPECT_GE(seen.size(), static_cast<size_t>(sent) - 5);
  std::set<uint16_t> ports(seen.begin(), seen.end());
  // Had the game's flow been closed and opened again, its new socket would have shown the server a
  // second port.
  EXPECT_EQ(ports.size(), 1u) << "the game's server saw it from " << ports.size() << " ports";
  EXPECT_TRUE(onLoop([&] { return flows_->contains(game); }));
  EXPECT_LE(onLoop([this] { return flows_->size(); }), 16u);
  onLoop([&] { silent.close(); });
}

INSTANTIATE_TEST_SUITE_P(Floods, UdpFlowsFloodTest,
                         ::testing::Values(FloodCase{"SettledGameAnsweredFlood", true, true},
                                           FloodCase{"SettledGameSilentFlood", true, false},
                                           FloodCase{"NewGameSilentFlood", false, false}),
                         [](const auto& param) { return std::string(param.param.name); });

TEST_F(UdpFlowsTest, ClosesOneShotFlowsSoonerThanLongLivedOnes) {
  // The limits lie far apart, and the wait below lasts about ten seconds, well short of 60 s, so
  // the game's flow cannot reach its own idle limit meanwhile.
  start({.idleTimeout = 60s, .oneShotTimeout = 200ms});
  PortEcho echo;
  auto server = endpoint("127.0.0.1", echo.port());
  auto query = endpoint("172.18.0.1", 40001);
  auto game = endpoint("172.18.0.1", 40002);
  send(query, server);
  // Five datagrams to the query's one are what set the two flows apart.
  send(game, server, 5);
  bool queryLeft = true;
  for (int i = 0; i < 1000 && queryLeft; ++i) {
    std::this_thread::sleep_for(10ms);
    queryLeft = onLoop([&] { return flows_->contains(query); });
  }
  EXPECT_FALSE(queryLeft);
  EXPECT_TRUE(onLoop([&] { return flows_->contains(game); }));
}

TEST_F(UdpFlowsTest, EveryWaitingLookupIsAnsweredAndNoneIsKeptAfterwards) {
  // Resolvers that open a socket per query: each query is a new flow, far more of them waiting
  // at once than the flow table holds.
  SlowAnswers dns(loop_, 40ms);
  FinalRouter toDns(dns);
  start({.maxFlows = 16}, &toDns);
  auto resolver = endpoint("198.18.77.77", 53);
  constexpr uint16_t kQueries = 400;
  // Batches of 20 start about 5 ms apart and each answer takes 40 ms, so roughly eight batches,
  // 160 lookups, wait at once against a table of 16.
  for (uint16_t i = 0; i < kQueries; i += 20) {
    for (uint16_t port = 42000 + i; port < 42000 + i + 20; ++port)
      send(endpoint("172.18.0.1", port), resolver);
    std::this_thread::sleep_for(5ms);
  }
  auto replies = waitForReplies(kQueries);
  std::set<uint16_t> answered;
  // Counted by application port, so a repeated answer could not hide a lost one.
  for (const auto& reply : replies) answered.insert(reply.to.port);
  EXPECT_EQ(answered.size(), kQueries) << "queries lost";
  // Answered, a lookup holds no place.
  size_t left = kQueries;
  for (int i = 0; i < 100 && left > 0; ++i) {
    left = onLoop([this] { return flows_->size(); });
    if (left > 0) std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(left, 0u);
}

TEST_F(UdpFlowsTest, HoldsABoundedQueueWhileAChannelOpens) {
  // The byte limit, 1048576, is far above the 300 bytes sent, so the limit of 8 datagrams decides.
  start({.maxQueued = 8, .maxQueuedBytes = 1 << 20});
  unreliable_.stalled = true;
  auto app = endpoint("172.18.0.1", 40000);
  send(app, endpoint("127.0.0.1", 9), 100);
  // The channel never finishes opening, so nothing leaves the queue: 100 sent less 8 held makes 92
  // dropped.
  EXPECT_EQ(onLoop([this] { return flows_->dropped(); }), 92u);
}

TEST(DropCounter, SaysHowManyAtMostOnceASecond) {
  std::vector<std::string> lines;
  Logger logger(LogLevel::info, false, [&](std::string_view line) { lines.emplace_back(line); });
  DropCounter drops(logger, "udp", "datagrams");
  auto start = DropCounter::Clock::now();
  // Times are passed in, so the test need not sleep. The calls span 0 to 499 ms, all within one
  // second of the first, which is reported at once as 1.
  for (int i = 0; i < 1000; ++i) drops.add(1, start + std::chrono::milliseconds(i / 2));
  drops.add(5, start + 1500ms);
  EXPECT_EQ(drops.total(), 1005u);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("1 datagrams dropped (1 in all)"), std::string::npos) << lines[0];
  // The 999 drops held back and the 5 added at 1500 ms make 1004; with the first, 1005 in all.
  EXPECT_NE(lines[1].find("1004 datagrams dropped (1005 in all)"), std::string::npos) << lines[1];
}

}  // namespace
}  // namespace vantun

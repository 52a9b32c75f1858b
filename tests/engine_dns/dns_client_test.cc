// The engine's name resolution against a real resolver: dnsmasq on loopback reached through the
// real direct outbound, by plain DNS (with the TCP retry of a truncated reply), by tcp:// and
// by rcode://success; a silent server answered with SERVFAIL within the bound; the "dns"
// outbound answering datagrams and framed TCP messages. Skipped where dnsmasq is not installed.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#include <asio/steady_timer.hpp>
#include <optional>

#include "engine/dns/dns_client.h"
#include "engine/dns/dns_host_resolver.h"
#include "engine/dns/dns_outbound.h"
#include "engine/flow/metadata.h"
#include "engine/log/logger.h"
#include "engine/outbound/direct.h"
#include "tests/engine_dns/child_process.h"

namespace vantun::dns {
namespace {

using vantun::testing::ChildProcess;

// Starts dnsmasq on a free loopback port, builds a DnsClient whose rules spread names over several
// servers, and checks the replies that come back through the client, the host resolver and the
// "dns" outbound. All asynchronous work shares the fixture's io_context, which runs only while a
// test drives it, mostly through runTask(). The port is found by binding port 0 and is released
// again before dnsmasq takes it, so the fixture has to start dnsmasq, confirm that it listens, and
// only then build the client with that port.
uint16_t freePort() {
  asio::io_context io;
  asio::ip::udp::socket probe(io, {asio::ip::make_address_v4("127.0.0.1"), 0});
  return probe.local_endpoint().port();
}

// Runs `task` on `io` to its end and gives its result.
template <class T>
T runTask(asio::io_context& io, Task<T> task) {
  // Optional, so that T needs no default constructor; the task must finish for it to hold a value
  // at the return.
  std::optional<T> result;
  // The lambda refers to this frame's result and task, so the frame has to stay until the
  // coroutine ends; run() below sees to that by returning only when no work is left.
  asio::co_spawn(
      io, [&]() -> Task<void> { result = co_await std::move(task); }, asio::detached);
  // An io_context that has run out of work stays stopped, and run() would return at once on the
  // second call without this.
  io.restart();
  io.run();
  return std::move(*result);
}

class DnsClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (access(kDnsmasq, X_OK) != 0) GTEST_SKIP() << "dnsmasq is not installed";
    // The free port may be taken again before dnsmasq binds it (it then ends at once): another
    // port is tried.
    for (int attempt = 0; attempt < 5 && !dnsmasqListening(); ++attempt) startDnsmasq();
    ASSERT_TRUE(dnsmasqListening()) << "dnsmasq did not start";
    // Bound but never read: the port exists, so queries vanish without the "port unreachable"
    // error that a closed port would give.
    silent_.emplace(io_, asio::ip::udp::endpoint{asio::ip::make_address_v4("127.0.0.1"), 0});
    const std::string at = "127.0.0.1:" + std::to_string(port_);
    options_.servers = {
        {"udp", at, "prefer_ipv4", "direct"},
        {"tcp", "tcp://" + at, "", "direct"},
        {"block", "rcode://success", "", ""},
        {"silent", "127.0.0.1:" + std::to_string(silent_->local_endpoint().port()), "", ""},
    };
    // The last field names the server. The "Global" rule has no name condition and points at the
    // silent server, so the tests that expect real answers also show that it does not apply here.
    options_.rules = {{{"proxy.test"}, {}, "", {}, "udp"},
                      {{}, {}, "Global", {}, "silent"},
                      {{}, {}, "", {32, 33}, "block"},
                      {{}, {".lan"}, "", {}, "block"},
                      {{"over.tcp.test", "big.test"}, {}, "", {}, "tcp"},
                      {{"quiet.test"}, {}, "", {}, "silent"}};
    options_.final_server = "udp";
    // Only the tag "direct" leads to an outbound. The 500 ms bound keeps queries to the silent
    // server short.
    client_ = std::make_unique<DnsClient>(
        options_,
        [this](std::string_view tag) -> Outbound* { return tag == "direct" ? &direct_ : nullptr; },
        "direct", logger_, std::chrono::milliseconds(500));
    // dnsmasq may still be starting.
    for (int attempt = 0; attempt < 20; ++attempt) {
      // Any other result, such as SERVFAIL from a server not yet ready, leads to another try, 20
      // at most. Running out of tries is not an error here; the test's own checks then fail.
      if (ask("multi.test", kTypeA).rcode() == kRcodeNoError) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }

  void startDnsmasq() {
    // Ends and reaps the process of an earlier attempt before a new port is chosen.
    dnsmasq_.reset();
    port_ = freePort();
    // Three such strings make 603 bytes of TXT data (each has a length byte), too much for a
    // 512-byte UDP reply.
    const std::string big(200, 'x');
    // The configuration, resolv and hosts options keep the machine's own settings out of the
    // answers. With --local=/test/ dnsmasq answers for .test itself, so an unknown name there
    // gives NXDOMAIN instead of being forwarded. The tests count on multi.test having two A
    // records and one AAAA.
    dnsmasq_.emplace(std::vector<std::string>{
        kDnsmasq, "--no-daemon", "--conf-file=/dev/null", "--port=" + std::to_string(port_),
        "--listen-address=127.0.0.1", "--bind-interfaces", "--no-resolv", "--no-hosts",
        "--pid-file=", "--local=/test/", "--local-ttl=300",
        "--host-record=multi.test,198.18.0.1,2001:db8::1", "--host-record=multi.test,198.18.0.2",
        "--host-record=proxy.test,198.18.0.9",
        "--txt-record=big.test," + big + "," + big + "," + big});
  }

  // dnsmasq accepts on its TCP port once it has bound both.
  bool dnsmasqListening() {
    // True on the first check in SetUp's loop, which therefore goes straight on to start a
    // process.
    if (!dnsmasq_) return false;
    // Waits up to about 5 s, but gives up as soon as the process has ended, so that SetUp can move
    // to another port.
    for (int wait = 0; wait < 50; ++wait) {
      if (!dnsmasq_->running()) return false;
      asio::io_context io;
      asio::ip::tcp::socket probe(io);
      asio::error_code error;
      probe.connect({asio::ip::make_address_v4("127.0.0.1"), port_}, error);
      if (!error) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }

  Message ask(std::string name, uint16_t type, bool edns = false) {
    Message query = makeQuery(0x4242, std::move(name), type);
    // In an OPT record the class field carries the UDP payload size the asker accepts, here 4096
    // bytes.
    if (edns) query.additionals.push_back({"", kTypeOpt, 4096, 0, {}});
    return runTask(io_, client_->exchange(query));
  }

  static constexpr const char* kDnsmasq = "/usr/sbin/dnsmasq";
  // Declared before the sockets, outbound and client that use it, so it is destroyed after them.
  asio::io_context io_;
  Logger logger_{LogLevel::error, false};
  SocketPolicy policy_;
  DirectOutbound direct_{"direct", io_, policy_};
  std::optional<asio::ip::udp::socket> silent_;  // takes queries and never answers
  uint16_t port_ = 0;
  std::optional<ChildProcess> dnsmasq_;
  DnsOptions options_;
  std::unique_ptr<DnsClient> client_;
};

TEST_F(DnsClientTest, AnswersThroughTheServerTheRulesPick) {
  struct Expect {
    const char* name;
    uint16_t type;
    uint8_t rcode;
    size_t answers;
  };
  // Each row takes a different path through the rules; the name is also compared with the reply's
  // question, so "MULTI.test" must come back in capitals.
  const Expect table[] = {
      {"multi.test", kTypeA, kRcodeNoError, 2},      // final: plain DNS
      {"MULTI.test", kTypeAaaa, kRcodeNoError, 1},   // final, letter case kept
      {"multi.test", kTypeSrv, kRcodeNoError, 0},    // type 33: rcode://success
      {"printer.lan", kTypeA, kRcodeNoError, 0},     // .lan: rcode://success
      {"over.tcp.test", kTypeA, kRcodeNxDomain, 0},  // tcp://, dnsmasq's own answer
      {"quiet.test", kTypeA, kRcodeServFail, 0},     // silent: SERVFAIL after the bound
  };
  for (const auto& expect : table) {
    SCOPED_TRACE(expect.name);
    Message reply = ask(expect.name, expect.type);
    EXPECT_EQ(reply.id, 0x4242);
    EXPECT_TRUE(reply.isReply());
    EXPECT_EQ(reply.rcode(), expect.rcode);
    EXPECT_EQ(reply.answers.size(), expect.answers);
    ASSERT_EQ(reply.questions.size(), 1u);
    EXPECT_EQ(reply.questions[0].name, expect.name);
  }
}

TEST_F(DnsClientTest, RetriesATruncatedReplyOverTcpAndAsksTcpServers) {
  // 600 bytes of TXT do not fit 512: dnsmasq truncates over UDP, the client asks again by TCP.
  options_.rules.clear();
  // With the rules gone big.test reaches the "udp" server; the fixture's rules would have sent it
  // straight to "tcp".
  options_.final_server = "udp";
  client_ = std::make_unique<DnsClient>(
      options_, [this](std::string_view) -> Outbound* { return &direct_; }, "direct", logger_);
  Message reply = ask("big.test", 16);
  EXPECT_EQ(reply.rcode(), kRcodeNoError);
  EXPECT_FALSE(reply.truncated());
  ASSERT_EQ(reply.answers.size(), 1u);
  // All 603 bytes must arrive, which the truncated UDP reply could not have carried.
  EXPECT_GT(reply.answers[0].data.size(), 600u);

  options_.final_server = "tcp";
  client_ = std::make_unique<DnsClient>(
      options_, [this](std::string_view) -> Outbound* { return &direct_; }, "direct", logger_);
  // big.test has no A record, but the name exists, so its reply is NOERROR with no answers; hence
  // only the code is checked.
  for (const char* name : {"multi.test", "proxy.test", "big.test"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(ask(name, kTypeA).rcode(), kRcodeNoError);
  }
}

TEST_F(DnsClientTest, ResolvesHostNamesForTheEngine) {
  DnsHostResolver resolver(*client_);
  auto proxy = runTask(io_, resolver.resolve("proxy.test"));
  ASSERT_TRUE(proxy) << proxy.error().text;
  ASSERT_EQ(proxy->size(), 1u);
  EXPECT_EQ((*proxy)[0].text(), "198.18.0.9");
  // An address given as text comes back as that same address.
  auto literal = runTask(io_, resolver.resolve("198.18.0.7"));
  ASSERT_TRUE(literal);
  EXPECT_EQ((*literal)[0].text(), "198.18.0.7");
  // Both failures must surface as errors, not as an empty list: NXDOMAIN here, and SERVFAIL from
  // the silent server below.
  auto missing = runTask(io_, resolver.resolve("missing.test"));
  EXPECT_FALSE(missing);
  auto silent = runTask(io_, resolver.resolve("quiet.test"));
  EXPECT_FALSE(silent);
}

TEST_F(DnsClientTest, DnsOutboundAnswersDatagramsFromTheirDestination) {
  DnsOutbound outbound("dns-out", io_, *client_);
  Metadata metadata;
  metadata.network = Network::udp;
  auto conn = runTask(io_, outbound.listenPacket(metadata));
  ASSERT_TRUE(conn);
  std::vector<std::pair<packet::Endpoint, Message>> replies;
  (*conn)->start([&](const packet::Endpoint& from, std::span<const uint8_t> data) {
    auto reply = parseMessage(data);
    ASSERT_TRUE(reply);
    replies.emplace_back(from, std::move(reply.value()));
  });
  // No resolver runs at this address. The outbound answers in its place, and the replies must
  // still appear to come from there.
  const packet::Endpoint nowhere{*packet::Ipv4Address::parse("198.18.5.5"), 53};
  (*conn)->send(nowhere, writeMessage(makeQuery(7, "multi.test", kTypeA)).value());
  (*conn)->send(nowhere, std::vector<uint8_t>{1, 2, 3});  // not DNS: dropped
  (*conn)->send(nowhere, writeMessage(makeQuery(8, "x.lan", kTypeA)).value());
  asio::steady_timer settle(io_, std::chrono::seconds(2));  // ends the wait should none come
  io_.restart();
  // Handles one event at a time to stop once both valid queries are answered; the order of the two
  // replies is left open.
  while (replies.size() < 2 && io_.run_one()) {
  }
  ASSERT_EQ(replies.size(), 2u);
  for (auto& [from, reply] : replies) EXPECT_EQ(from, nowhere);
  (*conn)->close();
}

TEST_F(DnsClientTest, DnsOutboundAnswersFramedMessagesOverTcp) {
  DnsOutbound outbound("dns-out", io_, *client_);
  auto stream = runTask(io_, outbound.connect(Metadata{}));
  ASSERT_TRUE(stream);
  // More queries at once than the outbound answers at a time: the rest wait, none is lost.
  std::vector<uint8_t> both;
  // Odd ids ask dnsmasq over the network and even ids hit the .lan rule, which needs no network,
  // so replies can overtake one another.
  for (uint16_t id = 1; id <= 100; ++id) {
    auto framed =
        frameForTcp(writeMessage(makeQuery(id, id % 2 ? "multi.test" : "y.lan", kTypeA)).value());
    both.insert(both.end(), framed.begin(), framed.end());
  }
  // Split mid-message, as TCP may deliver it.
  auto error = runTask(io_, (*stream)->writeAll(std::span(both).first(5)));
  EXPECT_FALSE(error);
  // The first write held the 2-byte length and 3 bytes of the first message, so the outbound had
  // to keep an incomplete frame until this one.
  error = runTask(io_, (*stream)->writeAll(std::span(both).subspan(5)));
  EXPECT_FALSE(error);
  (*stream)->shutdownWrite();
  std::vector<uint8_t> received;
  for (;;) {
    // The write side is already closed, yet the answers still due must all arrive before end of
    // file.
    auto waited = runTask(io_, (*stream)->waitReadable());
    ASSERT_FALSE(waited);
    std::array<uint8_t, 1024> chunk;
    std::error_code readError;
    size_t n = (*stream)->readSome(chunk, readError);
    if (n == 0 && readError == asio::error::eof) break;
    received.insert(received.end(), chunk.begin(), chunk.begin() + static_cast<long>(n));
  }
  std::vector<uint16_t> ids;
  std::span<const uint8_t> rest = received;
  while (!rest.empty()) {
    auto frame = readTcpFrame(rest);
    // Also fails on a cut-off frame at the end of the stream.
    ASSERT_EQ(frame.status, TcpFrame::Status::complete);
    ids.push_back(parseMessage(frame.message).value().id);
    rest = rest.subspan(frame.consumed);
  }
  // Replies are matched by id, not by order of arrival.
  std::sort(ids.begin(), ids.end());
  ASSERT_EQ(ids.size(), 100u);
  EXPECT_EQ(ids.front(), 1);
  EXPECT_EQ(ids.back(), 100);
}

}  // namespace
}  // namespace vantun::dns

// The engine's name resolution against servers that attack it: one answering every query with
// 65,000 bytes of tiny records whose names expand fourfold when read, and a silent one under a
// flood of queries. Real sockets on loopback, the real direct outbound and "dns" outbound.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include "engine/dns/dns_client.h"
#include "engine/dns/dns_outbound.h"
#include "engine/flow/metadata.h"
#include "engine/log/logger.h"
#include "engine/outbound/direct.h"

namespace vantun::dns {
namespace {

template <class T>
T runTask(asio::io_context& io, Task<T> task) {
  std::optional<T> result;
  asio::co_spawn(
      io, [&]() -> Task<void> { result = co_await std::move(task); }, asio::detached);
  io.restart();
  io.run();
  return std::move(*result);
}

// This process's resident memory in MiB, from /proc; nullopt where it cannot be read.
std::optional<size_t> residentMiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stoul(line.substr(6)) / 1024;
  }
  return std::nullopt;
}

size_t openDescriptors() {
  size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
    ++count;
  return count;
}

// The reply to `query` (its wire form) that the hostile server sends: the question echoed, then
// records of a private type up to 65,000 bytes, each owner a 2-byte pointer to one 255-byte name
// of bytes that read as "\001" each.
std::vector<uint8_t> hostileReply(std::span<const uint8_t> query) {
  auto parsed = parseMessage(query);
  if (!parsed || parsed->questions.size() != 1) return {};
  Message head = successReply(*parsed);
  head.additionals.clear();
  auto bytes = writeMessage(head).value();
  const size_t owner = bytes.size();
  for (uint8_t length : {63, 63, 63, 61}) {
    bytes.push_back(length);
    bytes.insert(bytes.end(), length, 1);
  }
  bytes.push_back(0);
  uint16_t count = 0;
  auto tail = [&] {  // type 65280, class IN, TTL 300, no data
    bytes.insert(bytes.end(), {0xff, 0x00, 0, 1, 0, 0, 1, 0x2c, 0, 0});
    ++count;
  };
  tail();
  while (bytes.size() + 12 <= 65000) {
    bytes.push_back(static_cast<uint8_t>(0xc0 | owner >> 8));
    bytes.push_back(static_cast<uint8_t>(owner));
    tail();
  }
  bytes[6] = static_cast<uint8_t>(count >> 8);
  bytes[7] = static_cast<uint8_t>(count);
  return bytes;
}

// A DNS-over-TCP server on loopback that answers every query with hostileReply(), one
// connection at a time.
class HostileTcpServer {
 public:
  HostileTcpServer() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(listener_, 16);
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~HostileTcpServer() {
    stop_ = true;
    ::shutdown(listener_, SHUT_RDWR);  // wakes the accept
    thread_.join();
    ::close(listener_);
  }
  uint16_t port() const { return port_; }
  size_t queries() const { return queries_; }

 private:
  void serve() {
    while (!stop_) {
      int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (connection < 0) return;
      timeval limit{0, 200000};
      ::setsockopt(connection, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
      std::vector<uint8_t> received;
      uint8_t chunk[4096];
      while (!stop_) {
        ssize_t n = ::recv(connection, chunk, sizeof chunk, 0);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) break;
        if (n > 0) received.insert(received.end(), chunk, chunk + n);
        for (;;) {
          auto frame = readTcpFrame(received);
          if (frame.status != TcpFrame::Status::complete) break;
          auto framed = frameForTcp(hostileReply(frame.message));
          received.erase(received.begin(), received.begin() + static_cast<long>(frame.consumed));
          ++queries_;  // before the reply, which may be the last thing the client waits for
          ::send(connection, framed.data(), framed.size(), MSG_NOSIGNAL);
        }
      }
      ::close(connection);
    }
  }

  int listener_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<size_t> queries_{0};
  std::thread thread_;
};

class DnsHostileServerTest : public ::testing::Test {
 protected:
  std::unique_ptr<DnsClient> makeClient(const DnsOptions& options,
                                        std::chrono::steady_clock::duration bound) {
    return std::make_unique<DnsClient>(
        options, [this](std::string_view) -> Outbound* { return &direct_; }, "direct", logger_,
        bound);
  }

  asio::io_context io_;
  Logger logger_{LogLevel::error, false};
  SocketPolicy policy_;
  DirectOutbound direct_{"direct", io_, policy_};
};

TEST_F(DnsHostileServerTest, RepliesOfThousandsOfTinyRecordsDoNotFillMemory) {
  HostileTcpServer server;
  DnsOptions options;
  options.servers = {{"hostile", "tcp://127.0.0.1:" + std::to_string(server.port()), "", ""}};
  options.final_server = "hostile";
  auto client = makeClient(options, std::chrono::seconds(5));
  auto before = residentMiB();
  if (!before) GTEST_SKIP() << "no /proc/self/status";
  for (int i = 0; i < 100; ++i) {
    Message query = makeQuery(static_cast<uint16_t>(i), "n" + std::to_string(i) + ".test", kTypeA);
    Message reply = runTask(io_, client->exchange(query));
    EXPECT_EQ(reply.id, i);
  }
  auto after = residentMiB();
  std::printf(
      "queries answered by the hostile server: %zu; resident memory %zu MiB before, %zu MiB "
      "after\n",
      server.queries(), *before, *after);
  EXPECT_GE(server.queries(), 100u) << "the server was asked";
  EXPECT_LT(*after, 100u);
}

TEST_F(DnsHostileServerTest, AFloodAtASilentServerHoldsFewDescriptorsAndOthersAreAnswered) {
  asio::ip::udp::socket silent(io_, {asio::ip::make_address_v4("127.0.0.1"), 0});
  DnsOptions options;
  options.servers = {
      {"silent", "127.0.0.1:" + std::to_string(silent.local_endpoint().port()), "", ""},
      {"block", "rcode://success", "", ""}};
  options.rules = {{{}, {".lan"}, "", {}, "block"}};
  options.final_server = "silent";
  auto client = makeClient(options, std::chrono::seconds(3));
  DnsOutbound outbound("dns-out", io_, *client);

  // 100 flows of one program (one per source port) each send as many queries as a flow may
  // have answered at once.
  constexpr int kFlows = 100;
  constexpr int kPerFlow = 64;
  const packet::Endpoint resolver{*packet::Ipv4Address::parse("198.18.5.5"), 53};
  std::vector<std::unique_ptr<PacketConn>> flows;
  // Made before any query is sent: making one runs the loop until it has nothing left to do.
  for (int f = 0; f <= kFlows; ++f) {
    auto conn = runTask(io_, outbound.listenPacket(Metadata{}));
    ASSERT_TRUE(conn);
    flows.push_back(std::move(conn.value()));
  }
  std::unique_ptr<PacketConn> other = std::move(flows.back());
  flows.pop_back();
  size_t floodAnswers = 0;
  for (int f = 0; f < kFlows; ++f) {
    flows[f]->start([&](const packet::Endpoint&, std::span<const uint8_t>) { ++floodAnswers; });
    for (int q = 0; q < kPerFlow; ++q) {
      auto name = "f" + std::to_string(f) + "q" + std::to_string(q) + ".test";
      flows[f]->send(resolver,
                     writeMessage(makeQuery(static_cast<uint16_t>(q), name, kTypeA)).value());
    }
  }
  // Let every query start (and open what it opens).
  io_.restart();
  io_.run_for(std::chrono::milliseconds(500));
  const size_t descriptors = openDescriptors();

  // Another program's query, for a name a working rule answers, during the flood.
  std::optional<Message> answered;
  other->start([&](const packet::Endpoint&, std::span<const uint8_t> data) {
    if (auto reply = parseMessage(data)) answered = std::move(reply.value());
  });
  other->send(resolver, writeMessage(makeQuery(99, "printer.lan", kTypeA)).value());
  io_.restart();
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
       !answered && std::chrono::steady_clock::now() < until;) {
    io_.run_one_for(std::chrono::milliseconds(50));
  }
  std::printf("flood of %d queries at a silent server: %zu descriptors open\n", kFlows * kPerFlow,
              descriptors);
  EXPECT_LT(descriptors, 2000u);
  ASSERT_TRUE(answered) << "the other program's query went unanswered";
  EXPECT_EQ(answered->id, 99);
  EXPECT_EQ(answered->rcode(), kRcodeNoError);

  // Every flooded query is answered too, SERVFAIL at once or after the bound.
  io_.restart();
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
       floodAnswers < size_t{kFlows * kPerFlow} && std::chrono::steady_clock::now() < until;) {
    io_.run_one_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(floodAnswers, size_t{kFlows * kPerFlow});
  for (auto& flow : flows) flow->close();
  other->close();
}

}  // namespace
}  // namespace vantun::dns

// Our queries against a real resolver: dnsmasq on loopback answers over UDP and TCP, and its
// replies read, truncate and cache as they should. Skipped where dnsmasq is not installed.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <thread>

#include "engine/dns/dns_cache.h"
#include "engine/dns/dns_message.h"
#include "tests/engine_dns/child_process.h"

namespace vantun::dns {
namespace {

using vantun::testing::ChildProcess;

// Owns one descriptor and closes it on destruction, so the early returns in the functions below do
// not leak it.
class Socket {
 public:
  explicit Socket(int type) : fd_(socket(AF_INET, type, 0)) {
    // After one second without data recv gives up with an error, so a silent server cannot hang
    // the tests.
    timeval timeout{1, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  }
  ~Socket() { close(fd_); }
  int fd() const { return fd_; }

 private:
  int fd_;
};

sockaddr_in loopback(uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

// A port that is free for both UDP and TCP right now (dnsmasq binds both).
uint16_t freePort() {
  Socket udp(SOCK_DGRAM);
  // Port 0 lets the system choose a free UDP port, and getsockname then reads back which one it
  // was.
  sockaddr_in address = loopback(0);
  bind(udp.fd(), reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  getsockname(udp.fd(), reinterpret_cast<sockaddr*>(&address), &length);
  Socket tcp(SOCK_STREAM);
  // The UDP socket is still open here, so the number stays reserved while TCP is tried. 0 means
  // that TCP has it in use, and SetUp then tries again.
  if (bind(tcp.fd(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return 0;
  // Both sockets close on return, which frees the port for dnsmasq to bind.
  return ntohs(address.sin_port);
}

std::optional<std::vector<uint8_t>> askUdp(uint16_t port, const Message& query) {
  const auto bytes = writeMessage(query).value();
  Socket socket(SOCK_DGRAM);
  sockaddr_in server = loopback(port);
  // Large enough for any UDP datagram, so recv cannot cut a reply short.
  std::vector<uint8_t> reply(65535);
  // A try waits up to one second for a reply and then sleeps 200 ms, so an absent server costs
  // about 12 seconds. The same bytes go out again on the same socket, so a late reply to an
  // earlier try serves just as well.
  for (int attempt = 0; attempt < 10; ++attempt) {  // dnsmasq may still be starting
    sendto(socket.fd(), bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&server),
           sizeof server);
    const ssize_t got = recv(socket.fd(), reply.data(), reply.size(), 0);
    if (got > 0) {
      reply.resize(static_cast<size_t>(got));
      return reply;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  return std::nullopt;
}

// Connects once, without retries; the tests call it after a UDP answer has shown that dnsmasq is
// up.
std::optional<std::vector<uint8_t>> askTcp(uint16_t port, const Message& query) {
  Socket socket(SOCK_STREAM);
  sockaddr_in server = loopback(port);
  if (connect(socket.fd(), reinterpret_cast<sockaddr*>(&server), sizeof server) != 0) {
    return std::nullopt;
  }
  const auto framed = frameForTcp(writeMessage(query).value());
  if (send(socket.fd(), framed.data(), framed.size(), 0) != static_cast<ssize_t>(framed.size())) {
    return std::nullopt;
  }
  std::vector<uint8_t> stream;
  uint8_t chunk[4096];
  for (int reads = 0; reads < 100; ++reads) {
    // TCP may deliver the reply in pieces, so the collected bytes are tried as a frame before more
    // are read. The first pass sees an empty stream, which just asks for more.
    const TcpFrame frame = readTcpFrame(stream);
    if (frame.status == TcpFrame::Status::complete) {
      return std::vector<uint8_t>(frame.message.begin(), frame.message.end());
    }
    const ssize_t got = recv(socket.fd(), chunk, sizeof chunk, 0);
    // Zero means the server closed the connection and a negative value an error or the timeout;
    // either way the frame stays incomplete.
    if (got <= 0) return std::nullopt;
    stream.insert(stream.end(), chunk, chunk + got);
  }
  return std::nullopt;
}

// The test framework builds a new fixture object for each test, so each gets its own dnsmasq and
// port.
class DnsmasqExchange : public ::testing::Test {
 protected:
  void SetUp() override {
    if (access(kDnsmasq, X_OK) != 0) GTEST_SKIP() << "dnsmasq is not installed";
    // Another program may take the port between our check and dnsmasq's bind; dnsmasq then
    // ends at once, so start it again on another port.
    for (int attempt = 0; attempt < 5; ++attempt) {
      port_ = freePort();
      if (port_ == 0) continue;
      // Three strings of 200 characters pass the 512-byte UDP limit together, while each stays
      // under the 255 that one TXT string can hold.
      const std::string big = std::string(200, 'x');
      dnsmasq_.emplace(std::vector<std::string>{
          kDnsmasq, "--no-daemon", "--conf-file=/dev/null", "--port=" + std::to_string(port_),
          "--listen-address=127.0.0.1", "--bind-interfaces", "--no-resolv", "--no-hosts",
          "--pid-file=", "--local=/test/", "--local-ttl=300",
          "--host-record=multi.test,198.18.0.1,2001:db8::1", "--host-record=multi.test,198.18.0.2",
          "--cname=alias.test,multi.test", "--txt-record=big.test," + big + "," + big + "," + big});
      ASSERT_TRUE(dnsmasq_->started());
      // Gives a dnsmasq that could not bind the time to exit, so that running() does not see it
      // just before it ends.
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      if (dnsmasq_->running()) return;
      dnsmasq_.reset();
    }
    FAIL() << "dnsmasq did not stay up on any port";
  }

  static constexpr const char* kDnsmasq = "/usr/sbin/dnsmasq";
  uint16_t port_ = 0;
  std::optional<ChildProcess> dnsmasq_;
};

TEST_F(DnsmasqExchange, AnswersOurQueriesOverUdpAndTcp) {
  Message query = makeQuery(0x5151, "Alias.TEST", kTypeA);
  auto udp = askUdp(port_, query);
  ASSERT_TRUE(udp) << "no answer from dnsmasq";
  auto reply = parseMessage(*udp);
  ASSERT_TRUE(reply.ok()) << reply.error().text;
  EXPECT_EQ(reply->id, 0x5151);
  EXPECT_EQ(reply->rcode(), kRcodeNoError);
  auto addresses = addressAnswers(reply.value());
  // The alias was followed to both IPv4 addresses of multi.test; its IPv6 address is not part of
  // an A lookup.
  ASSERT_EQ(addresses.size(), 2u);
  EXPECT_EQ(addresses[0].ttl, 300u);

  auto tcp = askTcp(port_, makeQuery(0x5252, "multi.test", kTypeAaaa));
  ASSERT_TRUE(tcp);
  auto tcpReply = parseMessage(*tcp);
  ASSERT_TRUE(tcpReply.ok()) << tcpReply.error().text;
  addresses = addressAnswers(tcpReply.value());
  ASSERT_EQ(addresses.size(), 1u);
  EXPECT_TRUE(addresses[0].ipv6);
  // The first byte of 2001:db8::1.
  EXPECT_EQ(addresses[0].address[0], 0x20);

  DnsCache cache(4);
  cache.store(reply.value());
  // Stored under Alias.TEST and asked for in lower case with another id, so neither may affect the
  // match.
  auto cached = cache.lookup(makeQuery(9, "alias.test", kTypeA));
  ASSERT_TRUE(cached);
  EXPECT_EQ(addressAnswers(cached.value()), addressAnswers(reply.value()));
}

TEST_F(DnsmasqExchange, LargeAnswerComesTruncatedOverUdpAndWholeOverTcp) {
  // The query carries no OPT record, so the sender is held to the plain 512-byte limit.
  const Message query = makeQuery(7, "big.test", 16 /* TXT */);
  auto udp = askUdp(port_, query);
  ASSERT_TRUE(udp);
  auto cut = parseMessage(*udp);
  ASSERT_TRUE(cut.ok()) << cut.error().text;
  EXPECT_TRUE(cut->truncated());
  EXPECT_LE(udp->size(), 512u);

  auto tcp = askTcp(port_, query);
  ASSERT_TRUE(tcp);
  auto whole = parseMessage(*tcp);
  ASSERT_TRUE(whole.ok()) << whole.error().text;
  EXPECT_FALSE(whole->truncated());
  ASSERT_EQ(whole->answers.size(), 1u);
  // The text alone is 600 bytes, before header, question and length bytes.
  EXPECT_GT(tcp->size(), 600u);

  // Our own cut of the whole reply for a UDP asker without EDNS.
  auto ours = truncateForUdp(*tcp, udpReplyLimit(query));
  ASSERT_TRUE(ours.ok());
  EXPECT_LE(ours->size(), 512u);
  auto read = parseMessage(ours.value());
  ASSERT_TRUE(read.ok());
  EXPECT_TRUE(read->truncated());
  // The only answer is larger than the limit and records are not split, so none is left; TC tells
  // the asker to retry over TCP.
  EXPECT_TRUE(read->answers.empty());
  EXPECT_EQ(read->questions, query.questions);
}

}  // namespace
}  // namespace vantun::dns

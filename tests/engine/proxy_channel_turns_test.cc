// A server that streams datagrams without pause must not hold the loop: while one pours XUDP
// frames into a channel, a direct UDP flow through the same loop still gets its answers in time.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <asio/post.hpp>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "engine/flow/metadata.h"
#include "engine/log/logger.h"
#include "engine/options.h"
#include "engine/outbound/literal_host_resolver.h"
#include "engine/outbound/outbound_factory.h"
#include "engine/outbound/socket_policy.h"
#include "engine/proxy/mux_frame.h"

namespace vantun {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Answers one VLESS request, then writes XUDP `keep` frames, each a small datagram from the
// flow's destination, as fast as the connection takes them, until stopped (at most `pour`).
class PouringServer {
 public:
  // Port 0 leaves the choice to the kernel, and getsockname reads it back. The socket already
  // listens when the constructor returns, so port() is valid and a client may connect before the
  // thread reaches accept4.
  PouringServer(proxy::Destination from, Clock::duration pour) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    ::listen(listener_, 4);
    // `from` and `pour` are captured by value because the thread outlives the constructor's
    // parameters.
    thread_ = std::thread([this, from, pour] {
      pollfd ready{listener_, POLLIN, 0};
      // The bounded wait lets the thread end, and stop() join it, when no client ever connects.
      if (::poll(&ready, 1, 5000) <= 0) return;
      int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      uint8_t request[512];
      pollfd readable{fd, POLLIN, 0};
      if (::poll(&readable, 1, 5000) > 0 && ::read(fd, request, sizeof request) > 0) {
        proxy::Bytes frames = {0, 0};  // the response header, then frames
        const std::vector<uint8_t> data(64, 0x5a);
        proxy::MuxFrameHead head;
        head.status = static_cast<uint8_t>(proxy::MuxStatus::keep);
        head.option = proxy::kMuxOptionData;
        head.network = proxy::MuxNetwork::udp;
        head.address = from;
        while (frames.size() < 256 * 1024) proxy::writeMuxFrame(frames, head, data);
        auto until = Clock::now() + pour;
        // `at` is the offset of the next unsent byte. A short send resumes from there, even in the
        // middle of a frame, so the client sees an unbroken sequence of whole frames.
        size_t at = 0;
        // `stop_` is looked at only between sends, and send blocks while the client takes nothing.
        while (!stop_ && Clock::now() < until) {
          // MSG_NOSIGNAL turns a connection the client has closed into an error return instead of
          // a SIGPIPE that would end the test process.
          ssize_t n = ::send(fd, frames.data() + at, frames.size() - at, MSG_NOSIGNAL);
          if (n <= 0) break;
          at += static_cast<size_t>(n);
          // Again from the first frame (past the header) once the buffer is out.
          if (at == frames.size()) at = 2;
        }
      }
      ::close(fd);
    });
  }
  // Joins first, because the thread polls and accepts on `listener_`.
  ~PouringServer() {
    stop();
    ::close(listener_);
  }
  // May be called again: after the first join the thread is no longer joinable, so the
  // destructor's call does nothing more.
  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  uint16_t port() const { return port_; }

 private:
  int listener_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST(ProxyChannelTurns, APouringServerLeavesADirectFlowOnTheSameLoopItsAnswers) {
  const packet::Endpoint destination{*packet::Ipv4Address::parse("198.18.0.9"), 9};
  PouringServer server(proxy::Destination::ipv4(destination.address.value, destination.port), 30s);
  asio::io_context io;
  SocketPolicy policy;
  LiteralHostResolver resolver;
  Logger logger(LogLevel::warn, false, [](std::string_view) {});
  OutboundOptions options;
  options.type = "vless";
  options.tag = "proxy";
  options.server = "127.0.0.1";
  options.server_port = server.port();
  options.uuid = "6b1f3c2a-5d4e-4f70-9a8b-0c1d2e3f4a5b";
  options.packet_encoding = "xudp";
  auto outbound = makeOutbound(options, {io, policy, resolver, logger});
  Metadata metadata;
  metadata.network = Network::udp;
  metadata.source = {*packet::Ipv4Address::parse("172.18.0.1"), 40000};
  metadata.destination = destination;

  std::unique_ptr<PacketConn> conn;
  // Counted on the loop's thread and read from the test's, hence atomic.
  std::atomic<size_t> poured{0};
  asio::co_spawn(
      io,
      [&]() -> Task<void> {
        auto opened = co_await outbound->listenPacket(metadata);
        if (!opened) co_return;
        conn = std::move(*opened);
        // The handler is in place before the send, and the send is needed: the server writes
        // nothing until it has read some bytes. If opening fails, `poured` stays 0 and the check
        // at the end reports it.
        conn->start([&](const packet::Endpoint&, std::span<const uint8_t>) { ++poured; });
        const uint8_t datagram[3] = {1, 2, 3};
        conn->send(destination, datagram);
      },
      asio::detached);

  // The direct flow's hop through the loop: every datagram goes back to its sender.
  asio::ip::udp::socket hop(io, {asio::ip::make_address_v4("127.0.0.1"), 0});
  asio::co_spawn(
      io,
      [&]() -> Task<void> {
        std::array<uint8_t, 2048> buffer;
        asio::ip::udp::endpoint from;
        for (;;) {
          auto [error, n] = co_await hop.async_receive_from(asio::buffer(buffer), from, kNoThrow);
          // Closing `hop` at the end of the test completes the pending receive with this error.
          // Other errors only skip the datagram.
          if (error == asio::error::operation_aborted) co_return;
          // Awaited before the next receive, which would overwrite `buffer` and `from`.
          if (!error) co_await hop.async_send_to(asio::buffer(buffer.data(), n), from, kNoThrow);
        }
      },
      asio::detached);
  auto work = asio::make_work_guard(io);
  std::thread loop([&] { io.run(); });

  // The game: a datagram every 20 ms from its own thread, each waiting up to a second for its
  // answer through the loop, once the server pours.
  for (int i = 0; i < 500 && poured == 0; ++i) std::this_thread::sleep_for(10ms);
  int game = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(hop.local_endpoint().port());
  constexpr int kPings = 100;
  std::vector<Clock::duration> roundTrips;
  int lost = 0;
  for (int i = 0; i < kPings; ++i) {
    // Both the one-second deadline and the 20 ms pacing count from this moment.
    auto sent = Clock::now();
    std::string ping = "ping" + std::to_string(i);
    ::sendto(game, ping.data(), ping.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    bool answered = false;
    while (!answered && Clock::now() < sent + 1s) {
      // The cast drops the fraction, so one millisecond is added below: with 0.4 ms left, poll
      // waits 1 ms rather than spinning on a zero timeout.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(sent + 1s - Clock::now());
      pollfd readable{game, POLLIN, 0};
      if (::poll(&readable, 1, static_cast<int>(left.count()) + 1) <= 0) continue;
      char reply[64];
      ssize_t n = ::recv(game, reply, sizeof reply, 0);
      // The text must match, so a late "ping7" arriving during the wait for "ping8" is dropped and
      // the wait goes on.
      answered = n > 0 && std::string_view(reply, static_cast<size_t>(n)) == ping;
    }
    if (answered) {
      roundTrips.push_back(Clock::now() - sent);
    } else {
      ++lost;
    }
    // After an answer in 3 ms this sleeps about 17 ms; after a lost ping the next goes out at
    // once, with no burst to catch up.
    std::this_thread::sleep_until(std::max(Clock::now(), sent + 20ms));
  }
  ::close(game);
  size_t pouredSeen = poured;
  // Stopped while the loop still runs: the server's thread may be blocked in send until the
  // channel reads more.
  server.stop();
  // Both objects are in use on the loop's thread, so they are closed there. Posting before the
  // guard is released ensures that run() still executes this.
  asio::post(io, [&] {
    hop.close();
    conn.reset();
  });
  work.reset();
  loop.join();

  // Without this, a server that never poured would let the timing checks pass on an idle loop.
  EXPECT_GT(pouredSeen, 0u);
  // 100 / 20 is 5, so at most 4 pings may go unanswered.
  EXPECT_LT(lost, kPings / 20) << "of " << kPings;
  ASSERT_FALSE(roundTrips.empty());
  std::sort(roundTrips.begin(), roundTrips.end());
  // With all 100 answered this is index 50, the 51st shortest; a few slow answers don't move it
  // much.
  auto median = roundTrips[roundTrips.size() / 2];
  std::printf("poured datagrams: %zu; game datagrams: %d, lost: %d, median round trip: %.2f ms\n",
              pouredSeen, kPings, lost, std::chrono::duration<double, std::milli>(median).count());
  EXPECT_LT(median, 50ms) << std::chrono::duration_cast<std::chrono::milliseconds>(median).count()
                          << " ms";
}

}  // namespace
}  // namespace vantun

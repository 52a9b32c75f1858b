// The packet layer on a real device in a Lab's client namespace, with a router that records what
// it is asked: every TCP connection and UDP flow arrives with the application's own endpoints
// and, when asked for, the process that owns it.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/log/logger.h"
#include "engine/outbound/direct.h"
#include "engine/packet/checksum.h"
#include "engine/packet/ipv4_packet.h"
#include "engine/session/dispatcher.h"
#include "engine/session/relay_thread.h"
#include "engine/stack/nat_stack.h"
#include "engine/tun/tun_device.h"
#include "lab.h"
#include "peers.h"

namespace vantun {
namespace {

using vantrelo::netns::kServerAddress;
using vantrelo::netns::Lab;

struct Seen {
  Network network;
  packet::Endpoint source, destination;
  std::string process;
  int pid = 0;
};

class RecordingRouter final : public Router {
 public:
  explicit RecordingRouter(Outbound& outbound) : outbound_(outbound) {}
  Outbound& route(Metadata& metadata) override {
    const ProcessInfo* owner = metadata.process();
    std::lock_guard lock(mutex_);
    seen_.push_back({metadata.network, metadata.source, metadata.destination,
                     owner ? owner->name : "", owner ? owner->pid : 0});
    return outbound_;
  }
  bool needsProcess() const override { return true; }
  std::vector<Seen> seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  Outbound& outbound_;
  std::mutex mutex_;
  std::vector<Seen> seen_;
};

// Counts the datagrams the packet layer hands on, then passes them to the dispatcher.
class CountingSink final : public PacketSink {
 public:
  explicit CountingSink(PacketSink& inner) : inner_(inner) {}
  void onTcp(Metadata metadata, std::unique_ptr<Stream> stream,
             std::function<void()> finished) override {
    inner_.onTcp(std::move(metadata), std::move(stream), std::move(finished));
  }
  void onUdp(Metadata metadata, std::span<const uint8_t> payload, size_t segmentSize) override {
    datagrams += packet::segmentCount(payload.size(), segmentSize);
    if (segmentSize > 0) ++runs;
    inner_.onUdp(std::move(metadata), payload, segmentSize);
  }
  std::atomic<size_t> datagrams = 0;
  std::atomic<size_t> runs = 0;  // of an application's segmented sends, whole

 private:
  PacketSink& inner_;
};

std::string ownName() {
  char path[4096];
  ssize_t n = ::readlink("/proc/self/exe", path, sizeof path);
  std::string text(path, n > 0 ? static_cast<size_t>(n) : 0);
  return text.substr(text.find_last_of('/') + 1);
}

// Run with the device's offloads (64 KiB segments, pending checksums) and without, with the
// bulk queue read on the relays' loop, and with the system translating carried connections'
// segments as well, as the engine does it (on the newer hook, and on the older one that systems
// before Linux 6.6 have).
enum class Variant { plain, offload, relaysLoop, kernel, kernelFilter };

class NatStackTest : public ::testing::TestWithParam<Variant> {
 protected:
  void SetUp() override {
    if (!vantrelo::netns::canMakeNamespaces()) GTEST_SKIP() << "needs root for namespaces";
    auto created = Lab::create();
    ASSERT_TRUE(created) << created.error().text;
    lab_ = std::move(created.value());
    // Everything that makes sockets or threads does it from inside the client namespace.
    std::string failure = lab_->within(lab_->client(), [this]() -> std::string {
      bool offload = GetParam() != Variant::plain;
      auto opened = TunDevice::open({"vtstack", {"172.18.0.1/30"}, 9000, offload}, logger_);
      if (!opened) return opened.error().text;
      device_ = std::move(opened.value());
      // The engine's own sockets leave through the link, as auto_detect_interface makes them.
      policy_.setInterface(static_cast<int>(::if_nametoindex("cl0")), "cl0");
      stack_ = std::make_unique<NatStack>(
          *device_, io_, logger_,
          StackSettings{*packet::Ipv4Prefix::parse("172.18.0.1/30"), "tun-in", kernel(),
                        GetParam() == Variant::kernelFilter
                            ? KernelTranslation::Hook::trafficControl
                            : KernelTranslation::Hook::best},
          sink_);
      if (GetParam() == Variant::relaysLoop || kernel()) {
        relays_ = std::make_unique<RelayThread>();
        dispatcher_.relayPlainConnectionsOn(relays_->context());
        stack_->readBulkOn(relays_->context());
      }
      if (auto failed = stack_->start()) return failed->text;
      loop_ = std::thread([this] {
        auto work = asio::make_work_guard(io_);
        io_.run();
      });
      return {};
    });
    ASSERT_EQ(failure, "");
    // Only the test host goes through the device.
    auto routed =
        lab_->exec(lab_->client(),
                   {"ip", "route", "add", std::string(kServerAddress) + "/32", "dev", "vtstack"});
    ASSERT_EQ(routed.status, 0) << routed.output;
  }

  static bool kernel() {
    return GetParam() == Variant::kernel || GetParam() == Variant::kernelFilter;
  }

  void TearDown() override {
    if (stack_) stack_->stopPackets();
    if (loop_.joinable()) {
      asio::post(io_, [this] {
        stack_->stopListener();
        dispatcher_.closeAll();
        io_.stop();
      });
      loop_.join();
    }
    relays_.reset();
    stack_.reset();
    device_.reset();
  }

  std::unique_ptr<Lab> lab_;
  asio::io_context io_;
  // Everything the engine logs, down to debug: which way datagrams went is said there.
  bool logged(std::string_view text) {
    std::lock_guard lock(linesMutex_);
    return std::any_of(lines_.begin(), lines_.end(),
                       [&](const std::string& line) { return line.find(text) != line.npos; });
  }
  std::mutex linesMutex_;
  std::vector<std::string> lines_;
  Logger logger_{LogLevel::debug, false, [this](std::string_view line) {
                   std::lock_guard lock(linesMutex_);
                   lines_.emplace_back(line);
                 }};
  SocketPolicy policy_;
  DirectOutbound direct_{"direct", io_, policy_, &logger_};
  RecordingRouter router_{direct_};
  Dispatcher dispatcher_{io_, router_, logger_,
                         [this](const packet::Endpoint& from, const packet::Endpoint& to,
                                std::span<const uint8_t> payload, size_t segmentSize) {
                           if (segmentSize > 0) ++replyRuns_;
                           stack_->sendUdp(from, to, payload, segmentSize);
                         }};
  std::atomic<size_t> replyRuns_ = 0;  // coalesced by the outbound's socket
  CountingSink sink_{dispatcher_};
  std::unique_ptr<TunDevice> device_;
  std::unique_ptr<RelayThread> relays_;
  std::unique_ptr<NatStack> stack_;
  std::thread loop_;
};

TEST_P(NatStackTest, PresentsConnectionsAndFlowsWithTheirEndpointsAndOwner) {
  constexpr size_t kSize = 3 << 20;
  vantrelo::netns::BlobServer server(*lab_, kSize);
  vantrelo::netns::UdpEchoServer echo(*lab_);

  auto hash = vantrelo::netns::downloadHash(*lab_, lab_->client(), kServerAddress, server.port());
  ASSERT_TRUE(hash) << hash.error().text;
  EXPECT_EQ(*hash, vantrelo::netns::sha256Hex(vantrelo::netns::blob(kSize)));
  std::vector<std::vector<uint8_t>> datagrams = {{1, 2, 3}, vantrelo::netns::blob(4000)};
  auto answers =
      vantrelo::netns::udpExchange(*lab_, lab_->client(), kServerAddress, echo.port(), datagrams);
  ASSERT_TRUE(answers) << answers.error().text;
  EXPECT_EQ(*answers, datagrams);

  auto seen = router_.seen();
  // One TCP connection and one UDP flow (one socket, one destination): routed once each.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].network, Network::tcp);
  EXPECT_EQ(seen[0].destination.text(),
            std::string(kServerAddress) + ":" + std::to_string(server.port()));
  EXPECT_EQ(seen[0].source.address.text(), "172.18.0.1");
  EXPECT_EQ(seen[1].network, Network::udp);
  EXPECT_EQ(seen[1].destination.text(),
            std::string(kServerAddress) + ":" + std::to_string(echo.port()));
  EXPECT_EQ(seen[1].source.address.text(), "172.18.0.1");
  for (const auto& one : seen) {
    EXPECT_EQ(one.process, ownName());
    EXPECT_EQ(one.pid, ::getpid());
  }
}

TEST_P(NatStackTest, TheSystemCarriesADownloadsSegmentsWhenItTranslates) {
  if (!kernel()) GTEST_SKIP() << "runs where the system translates";
  ASSERT_TRUE(stack_->translatesInKernel());
  // Through the engine's reader, 32 MiB are at least 512 segments of 64 KiB and their
  // acknowledgements; translated by the system, the engine sees the handshakes and the closes.
  constexpr size_t kSize = 32 << 20;
  vantrelo::netns::BlobServer server(*lab_, kSize);
  const std::string expected = vantrelo::netns::sha256Hex(vantrelo::netns::blob(kSize));
  for (int round = 0; round < 3; ++round) {
    auto hash = vantrelo::netns::downloadHash(*lab_, lab_->client(), kServerAddress, server.port());
    ASSERT_TRUE(hash) << hash.error().text;
    EXPECT_EQ(*hash, expected) << "round " << round;
  }
  EXPECT_LT(stack_->packetsRead(), 100u);
  // The close's last segments were translated by the reader: the ports are free for the next.
  auto again = vantrelo::netns::downloadHash(*lab_, lab_->client(), kServerAddress, server.port());
  ASSERT_TRUE(again) << again.error().text;
  EXPECT_EQ(*again, expected);
}

// A UDP socket in the current namespace with room for a few runs, a one-second receive limit.
int runSocket(const char* address) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  int room = 4 << 20;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &room, sizeof room);
  timeval limit{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  ::inet_pton(AF_INET, address, &local.sin_addr);
  ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local);
  return fd;
}

// Runs of datagrams both ways, from a single byte to a 64 KiB segmented send that ends in the
// middle of a segment: the server receives each datagram the application sent, and the
// application each one the server sent, intact and in order. With the device's offloads a run
// crosses the device whole each way; without them the datagrams go one by one, all the same.
TEST_P(NatStackTest, CarriesRunsOfDatagramsIntactAndInOrder) {
  struct Case {
    const char* name;
    size_t size;
    size_t segment;  // 0: one datagram
  };
  const Case cases[] = {
      {"1 byte", 1, 0},
      {"1,200 bytes", 1200, 0},
      {"1,472 bytes", 1472, 0},
      {"a 64 KiB run of 1,200-byte datagrams", 54 * 1200, 1200},
      {"a run ending mid-segment", 44 * 1472 + 100, 1472},
      {"a run of 1-byte datagrams", 64, 1},
  };
  int server = lab_->within(lab_->internet(), [] { return runSocket(kServerAddress); });
  int client = lab_->within(lab_->client(), [] { return runSocket("0.0.0.0"); });
  ASSERT_GE(server, 0);
  ASSERT_GE(client, 0);
  sockaddr_in serverAddress{};
  socklen_t length = sizeof serverAddress;
  ::getsockname(server, reinterpret_cast<sockaddr*>(&serverAddress), &length);
  uint8_t fill = 0;
  auto expected = [&fill](const Case& c) {
    std::vector<uint8_t> data(c.size);
    for (auto& byte : data) byte = static_cast<uint8_t>(fill++ * 7 + 1);
    return data;
  };
  auto split = [](const std::vector<uint8_t>& data, size_t segment) {
    std::vector<std::vector<uint8_t>> datagrams;
    size_t step = segment == 0 ? data.size() : segment;
    for (size_t at = 0; at < data.size(); at += step)
      datagrams.emplace_back(
          data.begin() + static_cast<ptrdiff_t>(at),
          data.begin() + static_cast<ptrdiff_t>(std::min(at + step, data.size())));
    return datagrams;
  };
  auto exchange = [&](const Case& c) {
    SCOPED_TRACE(c.name);
    auto up = expected(c);
    ASSERT_TRUE(vantrelo::netns::sendRun(client, serverAddress, up, c.segment))
        << std::strerror(errno);
    sockaddr_in engine{};
    auto wanted = split(up, c.segment);
    auto got = vantrelo::netns::receiveDatagrams(server, wanted.size(), &engine);
    EXPECT_TRUE(got == wanted) << "towards the server: " << got.size() << " datagrams of "
                               << wanted.size() << ", or not as sent";
    auto down = expected(c);
    ASSERT_TRUE(vantrelo::netns::sendRun(server, engine, down, c.segment)) << std::strerror(errno);
    sockaddr_in from{};
    wanted = split(down, c.segment);
    got = vantrelo::netns::receiveDatagrams(client, wanted.size(), &from);
    EXPECT_TRUE(got == wanted) << "towards the application: " << got.size() << " datagrams of "
                               << wanted.size() << ", or not as sent";
  };
  for (const auto& c : cases) exchange(c);
  if (GetParam() != Variant::plain) {
    EXPECT_GT(sink_.runs.load(), 0u) << "the application's runs crossed the device whole";
    EXPECT_FALSE(logged("the device takes no runs")) << "the server's runs went in whole";
  } else {
    EXPECT_TRUE(logged("the device takes no runs")) << "a device without offloads said so";
  }
  EXPECT_GT(replyRuns_.load(), 0u) << "the engine's socket read the server's runs whole";
  EXPECT_TRUE(logged("sockets read runs of datagrams (UDP_GRO)"));

  // The engine's link narrower than a segment: the run still reaches the server intact, whether
  // the engine's socket sends it whole or, refused, one datagram at a time.
  auto mtu = [&](const char* value) {
    return lab_->exec(lab_->client(), {"ip", "link", "set", "cl0", "mtu", value}).status;
  };
  ASSERT_EQ(mtu("1300"), 0);
  auto up = expected(cases[4]);
  size_t runsBefore = sink_.runs.load();
  ASSERT_TRUE(vantrelo::netns::sendRun(client, serverAddress, up, cases[4].segment));
  sockaddr_in engine{};
  auto wanted = split(up, cases[4].segment);
  auto got = vantrelo::netns::receiveDatagrams(server, wanted.size(), &engine);
  EXPECT_TRUE(got == wanted) << "over the narrow link: " << got.size() << " datagrams of "
                             << wanted.size() << ", or not as sent";
  if (GetParam() != Variant::plain) {
    EXPECT_GT(sink_.runs.load(), runsBefore) << "the engine had the run whole";
  }
  EXPECT_EQ(mtu("1500"), 0);
  ::close(server);
  ::close(client);
}

// Raw-socket probes from the client namespace; the kernel adds the IPv4 header.
struct RawProbe {
  int fd;
  explicit RawProbe(int protocol) : fd(::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, protocol)) {
    timeval limit{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  }
  ~RawProbe() { ::close(fd); }
  void send(const char* address, std::vector<uint8_t> segment) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    ::inet_pton(AF_INET, address, &to.sin_addr);
    ::sendto(fd, segment.data(), segment.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  }
  // The first packet `accept` takes, within a second; empty when none came.
  template <class Accept>
  std::vector<uint8_t> receive(Accept accept) {
    std::vector<uint8_t> packet(65536);
    for (;;) {
      ssize_t n = ::recv(fd, packet.data(), packet.size(), 0);
      if (n <= 0) return {};
      packet.resize(static_cast<size_t>(n));
      auto info = packet::parseIpv4(packet);
      if (info && accept(*info, packet)) return packet;
      packet.resize(65536);
    }
  }
};

void putChecksum(std::vector<uint8_t>& segment, size_t at, uint32_t pseudoSum) {
  uint16_t check = static_cast<uint16_t>(~packet::foldSum(packet::sumWords(segment, pseudoSum)));
  segment[at] = static_cast<uint8_t>(check >> 8);
  segment[at + 1] = static_cast<uint8_t>(check);
}

TEST_P(NatStackTest, ResetsASegmentOfNoKnownConnection) {
  // A bare ACK from 172.18.0.1:40000 to the server's port 80, for which no connection exists.
  auto flags = lab_->within(lab_->client(), [] {
    RawProbe probe(IPPROTO_TCP);
    std::vector<uint8_t> ack = {0x9c, 0x40, 0, 80, 0, 0, 0, 1, 0, 0, 0, 1, 5 << 4, packet::kTcpAck,
                                4,    0,    0, 0,  0, 0};
    uint32_t pseudo = 0xac12 + 0x0001 + 0xc613 + 0x000a + packet::kProtocolTcp + 20;
    putChecksum(ack, 16, pseudo);
    probe.send(kServerAddress, ack);
    auto reset = probe.receive([](const packet::PacketInfo& info, const std::vector<uint8_t>&) {
      return info.protocol == packet::kProtocolTcp && info.source.port == 80 &&
             info.destination.port == 40000;
    });
    return reset.empty() ? -1 : int{reset[20 + 13]};
  });
  EXPECT_EQ(flags, packet::kTcpRst);
}

TEST_P(NatStackTest, DoesNotForwardIcmp) {
  auto replies = lab_->within(lab_->client(), [] {
    RawProbe probe(IPPROTO_ICMP);
    std::vector<int> answered;
    // 198.18.0.1 is reached over the link (the probe works); the server only through the device.
    for (const char* address : {"198.18.0.1", kServerAddress}) {
      std::vector<uint8_t> echo = {8, 0, 0, 0, 0x12, 0x34, 0, 1, 'v', 't'};
      putChecksum(echo, 2, 0);
      probe.send(address, echo);
      uint32_t wanted = packet::Ipv4Address::parse(address)->value;
      auto reply =
          probe.receive([&](const packet::PacketInfo& info, const std::vector<uint8_t>& p) {
            return info.source.address.value == wanted && p[info.headerLength] == 0;  // echo reply
          });
      answered.push_back(reply.empty() ? 0 : 1);
    }
    return answered;
  });
  EXPECT_EQ(replies, (std::vector<int>{1, 0}));
}

TEST_P(NatStackTest, CarriesOnlyTheUdpPayloadNotThePaddingBehindIt) {
  vantrelo::netns::UdpEchoServer echo(*lab_);
  uint16_t echoPort = echo.port();
  auto answer = lab_->within(lab_->client(), [echoPort]() -> std::string {
    // An ordinary socket for the answer, and a raw one to send a datagram whose IPv4 packet is
    // longer than the datagram: "PROBE" in a UDP length of 13, then 8 bytes of padding.
    int receiver = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, "172.18.0.1", &local.sin_addr);
    socklen_t length = sizeof local;
    ::bind(receiver, reinterpret_cast<sockaddr*>(&local), sizeof local);
    ::getsockname(receiver, reinterpret_cast<sockaddr*>(&local), &length);
    timeval limit{5, 0};
    ::setsockopt(receiver, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);

    std::string payload = "PROBEJUNKJUNK";
    std::vector<uint8_t> packet(packet::kIpv4HeaderSize + packet::kUdpHeaderSize + payload.size());
    packet[0] = 0x45;
    packet[6] = 0x40;  // DF
    packet[8] = 64;
    packet[9] = packet::kProtocolUdp;
    std::memcpy(&packet[12], &local.sin_addr, 4);
    ::inet_pton(AF_INET, kServerAddress, &packet[16]);
    uint8_t* udp = &packet[packet::kIpv4HeaderSize];
    std::memcpy(udp, &local.sin_port, 2);
    udp[2] = static_cast<uint8_t>(echoPort >> 8);
    udp[3] = static_cast<uint8_t>(echoPort);
    udp[5] = packet::kUdpHeaderSize + 5;  // "PROBE"; the checksum stays 0 (none)
    std::memcpy(udp + packet::kUdpHeaderSize, payload.data(), payload.size());
    // The kernel fills in the total length, identification and header checksum.
    int raw = ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_RAW);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    ::inet_pton(AF_INET, kServerAddress, &to.sin_addr);
    std::string got;
    for (int attempt = 0; attempt < 3 && got.empty(); ++attempt) {
      ::sendto(raw, packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
      char buffer[64];
      ssize_t n = ::recv(receiver, buffer, sizeof buffer, 0);
      if (n >= 0) got.assign(buffer, static_cast<size_t>(n));
    }
    ::close(raw);
    ::close(receiver);
    return got;
  });
  EXPECT_EQ(answer, "PROBE");
}

TEST_P(NatStackTest, HandsTheLoopABoundedNumberOfDatagramsWhileItIsBusy) {
  // The loop is held up while a flood of one-datagram flows arrives (each from a port of its
  // own, so no flow's queue is what bounds them).
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  asio::post(io_, [released] { released.wait(); });
  constexpr int kFlood = 5000;
  lab_->within(lab_->client(), [] {
    RawProbe probe(IPPROTO_UDP);
    for (int i = 0; i < kFlood; ++i) {
      uint16_t port = static_cast<uint16_t>(20000 + i);
      std::vector<uint8_t> datagram = {static_cast<uint8_t>(port >> 8),
                                       static_cast<uint8_t>(port),
                                       0,
                                       9,
                                       0,
                                       12,
                                       0,
                                       0,
                                       'f',
                                       'l',
                                       'o',
                                       'o'};
      probe.send(kServerAddress, datagram);
      // Paced so that the device's own queue (500 packets) does not overflow before a packet
      // thread could hand datagrams over; where the loop reads the queue, that queue is the bound.
      if (i % 200 == 199) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return 0;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // what waits is queued by now
  release.set_value();
  // What waited (in the device's queue, or handed to the loop) is taken once the count stops
  // growing.
  auto taken = [&] {
    std::promise<size_t> count;
    asio::post(io_, [&] { count.set_value(sink_.datagrams); });
    return count.get_future().get();
  };
  size_t count = 0;
  for (int i = 0; i < 50; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    size_t now = taken();
    if (now > 0 && now == count) break;
    count = now;
  }
  EXPECT_GT(count, 0u);
  EXPECT_LE(count, NatStack::kMaxPendingUdp);
  EXPECT_LT(count, static_cast<size_t>(kFlood)) << "the rest were dropped";
}

TEST_P(NatStackTest, ConnectionsGoThroughWhileAProgramFloodsConnectAndClose) {
  // The table is the same with or without offloads: the flood runs once.
  if (GetParam() != Variant::plain) GTEST_SKIP() << "runs in the plain variant";
  // An unprivileged program opens connections to distinct addresses and drops each at once
  // (non-blocking connect(), close()): the listener's SYN-ACK meets a closed socket. Each
  // attempt takes a peer port; 81,000 of them at 1,500/s outnumber the 64,512 ports.
  auto routed =
      lab_->exec(lab_->client(), {"ip", "route", "add", "203.0.113.0/24", "dev", "vtstack"});
  ASSERT_EQ(routed.status, 0) << routed.output;
  const std::string flood = R"(
import socket, time
count, rate = 81000, 1500
start = time.monotonic()
for i in range(count):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.setblocking(False)
    try:
        s.connect(("203.0.113.%d" % (1 + i % 254), 1000 + i // 254))
    except OSError:
        pass
    s.close()
    if i % 50 == 49:
        late = start + (i + 1) / rate - time.monotonic()
        if late > 0:
            time.sleep(late)
print("sent", count, "in", round(time.monotonic() - start, 1), "s")
)";
  auto flooder = lab_->spawn(lab_->client(), {"setpriv", "--reuid=nobody", "--regid=nogroup",
                                              "--clear-groups", "/usr/bin/python3", "-c", flood});
  ASSERT_TRUE(flooder) << flooder.error().text;

  // The game's connections beside it, one every half second, each carrying a little data.
  vantrelo::netns::BlobServer server(*lab_, 1000);
  const std::string expected = vantrelo::netns::sha256Hex(vantrelo::netns::blob(1000));
  size_t attempts = 0;
  std::vector<std::string> failures;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (lab_->running(*flooder) && std::chrono::steady_clock::now() < deadline) {
    ++attempts;
    auto hash = vantrelo::netns::downloadHash(*lab_, lab_->client(), kServerAddress, server.port());
    if (!hash || *hash != expected) failures.push_back(hash ? "wrong bytes" : hash.error().text);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  auto ended = lab_->wait(*flooder, std::chrono::seconds(5));
  EXPECT_EQ(ended, 0) << lab_->output(*flooder);
  std::string said = lab_->output(*flooder);
  while (!said.empty() && said.back() == '\n') said.pop_back();
  std::printf("flood: %s; game connections: %zu, failed: %zu\n", said.c_str(), attempts,
              failures.size());
  EXPECT_GT(attempts, 50u);
  EXPECT_TRUE(failures.empty()) << failures.size()
                                << " failed, first: " << (failures.empty() ? "" : failures.front());
  auto after = vantrelo::netns::downloadHash(*lab_, lab_->client(), kServerAddress, server.port());
  EXPECT_TRUE(after) << after.error().text;
}

INSTANTIATE_TEST_SUITE_P(Variants, NatStackTest,
                         ::testing::Values(Variant::plain, Variant::offload, Variant::relaysLoop,
                                           Variant::kernel, Variant::kernelFilter),
                         [](const auto& param) {
                           switch (param.param) {
                             case Variant::plain:
                               return "plain";
                             case Variant::offload:
                               return "offload";
                             case Variant::relaysLoop:
                               return "relaysLoop";
                             case Variant::kernel:
                               return "kernel";
                             case Variant::kernelFilter:
                               return "kernelFilter";
                           }
                           return "";
                         });

}  // namespace
}  // namespace vantun

// The device the engine opens: datagrams the system sends into it are read from the datagram
// queue, TCP from queue 0, so that a bulk transfer's segments never sit in front of a datagram.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "engine/log/logger.h"
#include "engine/tun/queue_steering.h"
#include "engine/tun/tun_device.h"
#include "lab.h"

namespace vantun {
namespace {

using vantrelo::netns::kServerAddress;
using vantrelo::netns::Lab;

// Reads `queue` until a packet to the test server arrives (returned: its IP protocol), the
// protocols of every IPv4 packet read before it into `seen`; 0 if the device was interrupted.
uint8_t readUntilServer(TunDevice& device, size_t queue, std::vector<uint8_t>& seen) {
  std::vector<uint8_t> buffer(65536);
  in_addr server{};
  ::inet_pton(AF_INET, kServerAddress, &server);
  for (;;) {
    PacketOffload offload;
    auto n = device.readQueue(queue, buffer, offload);
    if (!n || *n == 0) return 0;
    if (*n < 20 || buffer[0] >> 4 != 4) continue;
    if (std::memcmp(&buffer[16], &server, 4) == 0) return buffer[9];
    seen.push_back(buffer[9]);
  }
}

TEST(TunQueues, DatagramsAreReadFromTheirOwnQueue) {
  if (!vantrelo::netns::canMakeNamespaces()) GTEST_SKIP() << "needs root for namespaces";
  auto created = Lab::create();
  ASSERT_TRUE(created) << created.error().text;
  auto lab = std::move(created.value());
  Logger logger{LogLevel::warn, false};
  std::unique_ptr<TunDevice> device;
  std::string failure = lab->within(lab->client(), [&]() -> std::string {
    auto opened = TunDevice::open({"vtqueue", {"172.18.0.1/30"}, 9000, true}, logger);
    if (!opened) return opened.error().text;
    device = std::move(opened.value());
    return {};
  });
  ASSERT_EQ(failure, "");
  ASSERT_EQ(device->queueCount(), 2u);
  auto routed = lab->exec(
      lab->client(), {"ip", "route", "add", std::string(kServerAddress) + "/32", "dev", "vtqueue"});
  ASSERT_EQ(routed.status, 0) << routed.output;

  // A datagram, then a connection's SYN (the socket stays open, so the SYN is not taken back).
  int tcp = lab->within(lab->client(), [&] {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(30120);
    ::inet_pton(AF_INET, kServerAddress, &to.sin_addr);
    int udp = ::socket(AF_INET, SOCK_DGRAM, 0);
    ::sendto(udp, "ping", 4, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    ::close(udp);
    int stream = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    ::connect(stream, reinterpret_cast<sockaddr*>(&to), sizeof to);
    return stream;
  });

  // Nothing must hang: the device is interrupted after a generous bound.
  std::mutex mutex;
  std::condition_variable done;
  bool finished = false;
  std::thread watchdog([&] {
    std::unique_lock lock(mutex);
    if (!done.wait_for(lock, std::chrono::seconds(10), [&] { return finished; }))
      device->interrupt();
  });
  std::vector<uint8_t> onDatagramQueue, onBulkQueue;
  uint8_t datagram = readUntilServer(*device, kDatagramQueue, onDatagramQueue);
  uint8_t segment = readUntilServer(*device, kBulkQueue, onBulkQueue);
  {
    std::lock_guard lock(mutex);
    finished = true;
  }
  done.notify_all();
  watchdog.join();
  ::close(tcp);

  EXPECT_EQ(datagram, 17);
  EXPECT_EQ(segment, 6);
  for (uint8_t protocol : onDatagramQueue) EXPECT_EQ(protocol, 17);
  for (uint8_t protocol : onBulkQueue) EXPECT_NE(protocol, 17);
}

}  // namespace
}  // namespace vantun

// The device's steering program, run by the kernel on packets of each kind: datagrams go to the
// datagram queue, everything else to queue 0.
#include <gtest/gtest.h>
#include <unistd.h>

#include <vector>

#include "engine/packet/address.h"
#include "engine/packet/ipv4_packet.h"
#include "engine/tun/queue_steering.h"

namespace vantun {
namespace {

std::vector<uint8_t> ipv4(uint8_t protocol) {
  std::vector<uint8_t> packet(40, 0);
  packet[0] = 0x45;
  packet[3] = 40;
  packet[8] = 64;
  packet[9] = protocol;
  return packet;
}

std::vector<uint8_t> ipv6(uint8_t nextHeader) {
  std::vector<uint8_t> packet(60, 0);
  packet[0] = 0x60;
  packet[5] = 20;
  packet[6] = nextHeader;
  packet[7] = 64;
  return packet;
}

TEST(QueueSteering, DatagramsGetTheirOwnQueue) {
  if (::geteuid() != 0) GTEST_SKIP() << "loading a program needs root";
  auto program = loadQueueSteering();
  ASSERT_TRUE(program) << program.error().text;
  // A real UDP packet as the kernel would hand it over, beside header-only ones.
  std::vector<uint8_t> datagram(64);
  uint8_t payload[] = {1, 2, 3};
  size_t n = packet::writeUdpPacket(datagram, {packet::Ipv4Address{0xC6120002}, 40000},
                                    {packet::Ipv4Address{0xCB007114}, 30120}, payload);
  datagram.resize(n);
  struct Case {
    const char* what;
    std::vector<uint8_t> packet;
    uint32_t queue;
  };
  const Case cases[] = {
      {"IPv4 UDP", datagram, kDatagramQueue}, {"IPv4 UDP, header only", ipv4(17), kDatagramQueue},
      {"IPv4 TCP", ipv4(6), kBulkQueue},      {"IPv4 ICMP", ipv4(1), kBulkQueue},
      {"IPv6 UDP", ipv6(17), kDatagramQueue}, {"IPv6 TCP", ipv6(6), kBulkQueue},
      {"IPv6 ICMPv6", ipv6(58), kBulkQueue},
  };
  for (const auto& c : cases) {
    auto queue = runQueueSteering(*program, c.packet);
    ASSERT_TRUE(queue) << c.what << ": " << queue.error().text;
    EXPECT_EQ(*queue, c.queue) << c.what;
  }
  ::close(*program);
}

}  // namespace
}  // namespace vantun

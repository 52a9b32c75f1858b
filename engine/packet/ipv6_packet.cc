#include "engine/packet/ipv6_packet.h"

#include <algorithm>
#include <cstring>

#include "engine/packet/checksum.h"

namespace vantun::packet {

namespace {

constexpr size_t kMinimumMtu = 1280;
constexpr size_t kIcmpHeaderSize = 8;
constexpr uint8_t kNextHeaderIcmpv6 = 58;
constexpr uint8_t kDestinationUnreachable = 1;
constexpr uint8_t kNextHeaderUdp = 17;
constexpr uint8_t kNoRoute = 0;
constexpr uint8_t kAdministrativelyProhibited = 1;

bool isMulticast(const uint8_t* address) { return address[0] == 0xff; }

bool isUnspecified(const uint8_t* address) {
  return std::all_of(address, address + 16, [](uint8_t b) { return b == 0; });
}

// An ICMPv6 error message (type below 128), which must never be answered with another one.
// Extension headers are not followed: a packet carrying them is answered.
bool isIcmpv6Error(std::span<const uint8_t> packet) {
  return packet[6] == kNextHeaderIcmpv6 && packet.size() > kIpv6HeaderSize &&
         packet[kIpv6HeaderSize] < 128;
}

}  // namespace

size_t writeIcmpv6Unreachable(std::span<uint8_t> out, std::span<const uint8_t> original) {
  if (original.size() < kIpv6HeaderSize || original[0] >> 4 != 6) return 0;
  const uint8_t* source = original.data() + 8;
  const uint8_t* destination = original.data() + 24;
  if (isMulticast(source) || isMulticast(destination) || isUnspecified(source) ||
      isUnspecified(destination) || isIcmpv6Error(original)) {
    return 0;
  }
  size_t quoted = std::min(original.size(), kMinimumMtu - kIpv6HeaderSize - kIcmpHeaderSize);
  size_t payloadLength = kIcmpHeaderSize + quoted;
  size_t total = kIpv6HeaderSize + payloadLength;
  if (out.size() < total) return 0;

  uint8_t* p = out.data();
  std::memset(p, 0, kIpv6HeaderSize + kIcmpHeaderSize);
  p[0] = 0x60;
  p[4] = static_cast<uint8_t>(payloadLength >> 8);
  p[5] = static_cast<uint8_t>(payloadLength);
  p[6] = kNextHeaderIcmpv6;
  p[7] = 64;
  std::memcpy(p + 8, destination, 16);  // from the address that could not be reached
  std::memcpy(p + 24, source, 16);
  uint8_t* icmp = p + kIpv6HeaderSize;
  icmp[0] = kDestinationUnreachable;
  // A UDP socket hears of "no route" only when it asked for its errors (IPV6_RECVERR), and
  // waits out its own time-out otherwise; "prohibited" reaches a connected one at once. TCP
  // hears of either at once, and "no route" says better what happened.
  icmp[1] = original[6] == kNextHeaderUdp ? kAdministrativelyProhibited : kNoRoute;
  std::memcpy(icmp + kIcmpHeaderSize, original.data(), quoted);

  // Pseudo header (RFC 8200, 8.1): addresses, upper-layer length, next header.
  uint32_t sum = sumWords({p + 8, 32});
  sum += static_cast<uint32_t>(payloadLength);
  sum += kNextHeaderIcmpv6;
  uint16_t check = static_cast<uint16_t>(~foldSum(sumWords({icmp, payloadLength}, sum)));
  icmp[2] = static_cast<uint8_t>(check >> 8);
  icmp[3] = static_cast<uint8_t>(check);
  return total;
}

}  // namespace vantun::packet

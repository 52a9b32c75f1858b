// IPv6 packets that reach the IPv4-only device (strict_route sends IPv6 there so that it cannot
// leave around it): the engine answers them as an unreachable network would. Pure functions over
// bytes: no I/O.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace vantun::packet {

inline constexpr size_t kIpv6HeaderSize = 40;

// Writes into `out` an ICMPv6 "destination unreachable" (RFC 4443, 3.1) for the IPv6 packet
// `original` ("communication administratively prohibited" for UDP, "no route" otherwise), sent from
// its destination back to its source, quoting as much of it as fits in the minimum IPv6 MTU.
// Returns its length, or 0 when no error may be sent: not an IPv6 packet, an ICMPv6 error itself,
// or a multicast or unspecified address at either end (RFC 4443, 2.4).
size_t writeIcmpv6Unreachable(std::span<uint8_t> out, std::span<const uint8_t> original);

}  // namespace vantun::packet

// The engine's IP address and prefix, IPv4 or IPv6: what documents, rules and DNS answers name.
// Parsed without the system's help so that the document reader stays pure and behaves the same
// on every platform. The packet layer's IPv4 value (engine/packet/address.h) converts to and
// from it.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vantun {

struct IpAddress {
  bool v6 = false;
  std::array<uint8_t, 16> bytes{};  // IPv4 in the first four, network order

  size_t size() const { return v6 ? 16 : 4; }
  bool operator==(const IpAddress&) const = default;

  static IpAddress ipv4(uint32_t hostOrder);
};

struct IpPrefix {
  IpAddress address;  // as written (host bits may be set, as in an interface's own address)
  uint8_t length = 0;

  // Same family, and the first `length` bits agree.
  bool contains(const IpAddress& other) const;
};

// Dotted IPv4 ("198.18.0.1", no leading zeros) or IPv6 (RFC 4291 text forms, "::" and an IPv4
// tail included, no zone).
std::optional<IpAddress> parseIpAddress(std::string_view text);

// The usual text form: dotted IPv4; IPv6 in lower-case hex with the longest run of two or more
// zero groups (the first of equal runs) as "::", and the IPv4-mapped and -compatible forms with
// a dotted tail, as the C library's inet_ntop writes them.
std::string ipAddressText(const IpAddress& address);

// "address/length", the length within the family's bits.
std::optional<IpPrefix> parseIpPrefix(std::string_view text);

}  // namespace vantun

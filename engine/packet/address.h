// IPv4 addresses, endpoints and prefixes of the packet layer as plain values (host byte order
// inside): the compact form the device's packets carry. The engine's general address, IPv4 or
// IPv6, is IpAddress (engine/net/ip_address.h); ip() converts.
#pragma once

#include <compare>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "engine/net/ip_address.h"

namespace vantun::packet {

struct Ipv4Address {
  uint32_t value = 0;  // host byte order: 172.18.0.1 is 0xac120001

  auto operator<=>(const Ipv4Address&) const = default;
  IpAddress ip() const;
  std::string text() const;
  // Dotted quad only, as the document reader reads it (engine/net/ip_address.h).
  static std::optional<Ipv4Address> parse(std::string_view text);
};

struct Endpoint {
  Ipv4Address address;
  uint16_t port = 0;

  auto operator<=>(const Endpoint&) const = default;
  std::string text() const;  // "198.19.0.10:80"
};

struct Ipv4Prefix {
  Ipv4Address address;  // as written: "172.18.0.1/30" keeps .1
  uint8_t length = 32;

  uint32_t mask() const { return length == 0 ? 0 : ~uint32_t{0} << (32 - length); }
  Ipv4Address network() const { return {address.value & mask()}; }
  Ipv4Address broadcast() const { return {address.value | ~mask()}; }
  bool contains(Ipv4Address a) const { return (a.value & mask()) == network().value; }
  std::string text() const;
  // "a.b.c.d/n"; a bare address means /32.
  static std::optional<Ipv4Prefix> parse(std::string_view text);
};

}  // namespace vantun::packet

template <>
struct std::hash<vantun::packet::Endpoint> {
  size_t operator()(const vantun::packet::Endpoint& e) const noexcept {
    return std::hash<uint64_t>{}(uint64_t{e.address.value} << 16 | e.port);
  }
};

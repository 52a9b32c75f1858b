// The destination address that VLESS, VMess and Mux.Cool all write the same way:
// port (2) | type (1: IPv4, 2: domain, 3: IPv6) | address.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "base/result.h"
#include "engine/proxy/bytes.h"

namespace vantun::proxy {

struct Destination {
  enum class Kind : uint8_t { ipv4 = 1, domain = 2, ipv6 = 3 };

  Kind kind = Kind::ipv4;
  std::array<uint8_t, 16> ip{};  // network order; IPv4 in the first 4 bytes
  std::string domain;            // 1 to 255 bytes when kind is domain
  uint16_t port = 0;

  static Destination ipv4(uint32_t address, uint16_t port);  // address in host order
  static Destination ipv6(const std::array<uint8_t, 16>& address, uint16_t port);
  static Destination name(std::string domain, uint16_t port);

  bool operator==(const Destination&) const = default;
  std::string text() const;  // "203.0.113.1:80", "[2001:db8::1]:53", "example.com:443"
};

// Appends the address. A domain longer than 255 bytes is cut (callers check the names they
// accept; the frame stays well-formed either way).
void writeDestination(Bytes& out, const Destination& destination);

// Reads one address at the reader's position. Errors name what was wrong; a short buffer is an
// error too (the framings around it always know how many bytes the address may use).
vantrelo::Result<Destination> readDestination(ByteReader& reader);

// How many bytes the address at the start of `bytes` takes once complete: nullopt while
// incomplete. Its type is not checked here (readDestination does).
std::optional<size_t> destinationSize(ByteView bytes);

}  // namespace vantun::proxy

// Text formats of single option values: user ids, host names, DNS server addresses.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "engine/net/ip_address.h"

namespace vantun::config {

// A user id in its 36-character form (8-4-4-4-12 hex digits, either case) as its 16 bytes.
std::optional<std::array<uint8_t, 16>> parseUuid(std::string_view text);

// A DNS host name: labels of letters, digits, '-' and '_', 1 to 63 characters, not starting or
// ending with '-', 253 characters in all (a final '.' allowed).
bool isHostName(std::string_view text);

// Where a DNS server of `dns.servers` is reached.
struct DnsServerAddress {
  enum class Kind { kUdp, kTcp, kRcode };
  Kind kind = Kind::kUdp;
  IpAddress ip;        // kUdp, kTcp
  uint16_t port = 53;  // kUdp, kTcp
  uint8_t rcode = 0;   // kRcode: the result code of the immediate reply
};

// "198.18.0.53" or "udp://…" (plain DNS), "tcp://…" (DNS over TCP); the server is an IP literal,
// optionally with ":port" (IPv6 in brackets when a port follows). "rcode://success",
// "rcode://format_error", "rcode://server_failure", "rcode://name_error",
// "rcode://not_implemented", "rcode://refused": an immediate reply with that result code.
std::optional<DnsServerAddress> parseDnsServerAddress(std::string_view text);

}  // namespace vantun::config

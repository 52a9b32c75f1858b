/*
 * Turns option text into typed values. Each parser accepts the text only as a whole and otherwise
 * gives nullopt or false without a reason, so wording the refusal is left to the caller.
 * parseDnsServerAddress strips the scheme, then parseServerEndpoint reads the address and, through
 * parsePort, the port.
 */
#include "engine/config/value_formats.h"

#include <string_view>

namespace vantun::config {
namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<uint16_t> parsePort(std::string_view text) {
  // At most five digits keep the value to 99999, so the sum cannot overflow. Refusing a leading 0
  // rules out port 0 as well as forms like 053.
  if (text.empty() || text.size() > 5 || text[0] == '0') return std::nullopt;
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value > 65535) return std::nullopt;
  return static_cast<uint16_t>(value);
}

// "ip", "ip:port", "[ipv6]", "[ipv6]:port", or a bare IPv6 literal.
bool parseServerEndpoint(std::string_view text, DnsServerAddress& out) {
  if (!text.empty() && text[0] == '[') {
    const size_t close = text.find(']');
    if (close == std::string_view::npos) return false;
    const auto ip = parseIpAddress(text.substr(1, close - 1));
    if (!ip || !ip->v6) return false;
    out.ip = *ip;
    const std::string_view rest = text.substr(close + 1);
    if (rest.empty()) return true;
    if (rest[0] != ':') return false;
    const auto port = parsePort(rest.substr(1));
    if (!port) return false;
    out.port = *port;
    return true;
  }
  // Tried on the whole text before any split at a colon, so that the last group of a bare IPv6
  // literal is not taken for a port. With no port given, out.port keeps its default of 53.
  if (const auto ip = parseIpAddress(text)) {
    out.ip = *ip;
    return true;
  }
  const size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return false;
  const auto ip = parseIpAddress(text.substr(0, colon));
  const auto port = parsePort(text.substr(colon + 1));
  if (!ip || ip->v6 || !port) return false;
  out.ip = *ip;
  out.port = *port;
  return true;
}

}  // namespace

std::optional<std::array<uint8_t, 16>> parseUuid(std::string_view text) {
  if (text.size() != 36) return std::nullopt;
  std::array<uint8_t, 16> out{};
  size_t nibble = 0;
  for (size_t i = 0; i < 36; ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (text[i] != '-') return std::nullopt;
      continue;
    }
    const int value = hexValue(text[i]);
    if (value < 0) return std::nullopt;
    // Two digits make a byte, high half first: a then b gives 0x0a, then 0xab. The array must
    // start zeroed for this.
    out[nibble / 2] = static_cast<uint8_t>(out[nibble / 2] << 4 | value);
    ++nibble;
  }
  return out;
}

// Labels made only of digits pass, so an IPv4 address in dotted form counts as a host name too.
bool isHostName(std::string_view text) {
  // One final dot is dropped before the length is checked. A second one leaves an empty label,
  // which is refused, as is a lone dot.
  if (!text.empty() && text.back() == '.') text.remove_suffix(1);
  if (text.empty() || text.size() > 253) return false;
  while (true) {
    const size_t dot = text.find('.');
    const std::string_view label = text.substr(0, dot);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') {
      return false;
    }
    for (char c : label) {
      const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                           (c >= '0' && c <= '9') || c == '-' || c == '_';
      if (!allowed) return false;
    }
    if (dot == std::string_view::npos) return true;
    text.remove_prefix(dot + 1);
  }
}

std::optional<DnsServerAddress> parseDnsServerAddress(std::string_view text) {
  DnsServerAddress out;
  constexpr std::string_view kRcode = "rcode://";
  if (text.starts_with(kRcode)) {
    // The index is the result code, so the order must not change: name_error stands at 3, which is
    // NXDOMAIN in DNS.
    constexpr std::string_view kNames[] = {"success",    "format_error",    "server_failure",
                                           "name_error", "not_implemented", "refused"};
    text.remove_prefix(kRcode.size());
    for (uint8_t code = 0; code < std::size(kNames); ++code) {
      if (text == kNames[code]) {
        out.kind = DnsServerAddress::Kind::kRcode;
        out.rcode = code;
        return out;
      }
    }
    return std::nullopt;
  }
  if (text.starts_with("tcp://")) {
    out.kind = DnsServerAddress::Kind::kTcp;
    text.remove_prefix(6);
  } else if (text.starts_with("udp://")) {
    // The kind stays at its default, kUdp, as it does for text without a scheme.
    text.remove_prefix(6);
  }
  if (!parseServerEndpoint(text, out)) return std::nullopt;
  return out;
}

}  // namespace vantun::config

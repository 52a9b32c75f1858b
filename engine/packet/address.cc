/*
 * Converts the packet layer's IPv4 values to and from text. Parsing goes through the engine's
 * general address parser, and fromIp() then narrows the result to IPv4, so a valid IPv6 text ends
 * as nullopt just like a malformed one.
 */
#include "engine/packet/address.h"

#include "engine/net/ip_address.h"

namespace vantun::packet {

namespace {

std::optional<Ipv4Address> fromIp(const std::optional<IpAddress>& ip) {
  if (!ip || ip->v6) return std::nullopt;
  // Each shifted byte is widened first, since a byte of 128 or more shifted by 24 would overflow
  // an int.
  return Ipv4Address{uint32_t{ip->bytes[0]} << 24 | uint32_t{ip->bytes[1]} << 16 |
                     uint32_t{ip->bytes[2]} << 8 | ip->bytes[3]};
}

}  // namespace

IpAddress Ipv4Address::ip() const { return IpAddress::ipv4(value); }

std::string Ipv4Address::text() const {
  return std::to_string(value >> 24) + '.' + std::to_string((value >> 16) & 0xff) + '.' +
         std::to_string((value >> 8) & 0xff) + '.' + std::to_string(value & 0xff);
}

std::optional<Ipv4Address> Ipv4Address::parse(std::string_view text) {
  return fromIp(parseIpAddress(text));
}

std::string Endpoint::text() const { return address.text() + ':' + std::to_string(port); }

std::string Ipv4Prefix::text() const { return address.text() + '/' + std::to_string(length); }

std::optional<Ipv4Prefix> Ipv4Prefix::parse(std::string_view text) {
  if (text.find('/') == std::string_view::npos) {
    auto address = Ipv4Address::parse(text);
    if (!address) return std::nullopt;
    return Ipv4Prefix{*address, 32};
  }
  auto prefix = parseIpPrefix(text);
  if (!prefix) return std::nullopt;
  // This also keeps IPv6 lengths above 32 out of Ipv4Prefix, whose mask() shifts by 32 - length.
  auto address = fromIp(prefix->address);
  if (!address) return std::nullopt;
  return Ipv4Prefix{*address, prefix->length};
}

}  // namespace vantun::packet

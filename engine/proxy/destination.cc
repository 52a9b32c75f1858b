/*
 * Builds, prints, writes and parses destination addresses. Writing and reading mirror each other:
 * port, type byte, then an address whose length follows from the type or, for a domain, from a
 * length byte. destinationSize walks the same layout without decoding it, so a caller with a
 * growing buffer can wait for enough bytes before readDestination, which treats a shortage as an
 * error.
 */
#include "engine/proxy/destination.h"

#include "engine/net/ip_address.h"

namespace vantun::proxy {

Destination Destination::ipv4(uint32_t address, uint16_t port) {
  Destination d;
  d.kind = Kind::ipv4;
  // 0xcb007101 becomes 203, 0, 113, 1. The other 12 bytes stay zero, which matters because
  // equality compares the whole array.
  for (int i = 0; i < 4; ++i) d.ip[i] = static_cast<uint8_t>(address >> (24 - 8 * i));
  d.port = port;
  return d;
}

Destination Destination::ipv6(const std::array<uint8_t, 16>& address, uint16_t port) {
  Destination d;
  d.kind = Kind::ipv6;
  d.ip = address;
  d.port = port;
  return d;
}

Destination Destination::name(std::string domain, uint16_t port) {
  Destination d;
  d.kind = Kind::domain;
  d.domain = std::move(domain);
  d.port = port;
  return d;
}

std::string Destination::text() const {
  std::string port_text = std::to_string(port);
  switch (kind) {
    case Kind::ipv4:
      return ipAddressText(IpAddress{false, ip}) + ":" + port_text;
    case Kind::ipv6:
      // The brackets keep the port's colon apart from those of the address.
      return "[" + ipAddressText(IpAddress{true, ip}) + "]:" + port_text;
    case Kind::domain:
      break;
  }
  return domain + ":" + port_text;
}

void writeDestination(Bytes& out, const Destination& d) {
  putU16(out, d.port);
  // The enum values are the type bytes on the wire, so renumbering Kind would change the format.
  putU8(out, static_cast<uint8_t>(d.kind));
  switch (d.kind) {
    case Destination::Kind::ipv4:
      out.insert(out.end(), d.ip.begin(), d.ip.begin() + 4);
      break;
    case Destination::Kind::ipv6:
      out.insert(out.end(), d.ip.begin(), d.ip.end());
      break;
    case Destination::Kind::domain:
      // The length must fit one byte: uncut, a 300-byte name would announce 44 and the remaining
      // bytes would be read as whatever follows.
      std::string_view name = std::string_view(d.domain).substr(0, 255);
      putU8(out, static_cast<uint8_t>(name.size()));
      putText(out, name);
      break;
  }
}

std::optional<size_t> destinationSize(ByteView bytes) {
  if (bytes.size() < 3) return std::nullopt;
  size_t size = 3;
  switch (bytes[2]) {
    case 1:
      size += 4;
      break;
    case 3:
      size += 16;
      break;
    case 2:
      if (bytes.size() < 4) return std::nullopt;
      // For "example.com" this is 3 + 1 + 11 = 15 bytes. A length of 0 counts as complete here and
      // is left for readDestination to refuse.
      size += 1 + size_t{bytes[3]};
      break;
    default:
      return size;  // unknown type: complete enough to be refused
  }
  if (bytes.size() < size) return std::nullopt;
  return size;
}

vantrelo::Result<Destination> readDestination(ByteReader& reader) {
  Destination d;
  uint8_t type = 0;
  // The reader moves past each part that was read even if a later one fails, so a retry needs a
  // new reader.
  if (!reader.u16(d.port) || !reader.u8(type)) return vantrelo::Error{"address: truncated"};
  ByteView raw;
  switch (type) {
    case 1:
      if (!reader.bytes(4, raw)) return vantrelo::Error{"address: truncated IPv4 address"};
      d.kind = Destination::Kind::ipv4;
      std::copy(raw.begin(), raw.end(), d.ip.begin());
      return d;
    case 3:
      if (!reader.bytes(16, raw)) return vantrelo::Error{"address: truncated IPv6 address"};
      d.kind = Destination::Kind::ipv6;
      std::copy(raw.begin(), raw.end(), d.ip.begin());
      return d;
    case 2: {
      uint8_t length = 0;
      if (!reader.u8(length) || length == 0 || !reader.bytes(length, raw)) {
        return vantrelo::Error{"address: empty or truncated domain"};
      }
      d.kind = Destination::Kind::domain;
      d.domain.assign(raw.begin(), raw.end());
      return d;
    }
    default:
      return vantrelo::Error{"address: unknown type " + std::to_string(type)};
  }
}

}  // namespace vantun::proxy

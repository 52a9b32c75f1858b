/*
 * Writes and parses VLESS request and response headers, and frames UDP datagrams. The parsers keep
 * no state between calls: while input is short they return an empty optional, and the caller tries
 * again from the same start with more bytes. Errors are reserved for input that more bytes cannot
 * repair.
 */
#include "engine/proxy/vless_header.h"

#include <algorithm>
#include <string>

namespace vantun::proxy {

void writeVlessRequest(Bytes& out, const UserId& id, VlessCommand command,
                       const Destination& destination) {
  putU8(out, kVlessVersion);
  putBytes(out, id);
  putU8(out, 0);  // no addons
  putU8(out, static_cast<uint8_t>(command));
  if (command != VlessCommand::mux) writeDestination(out, destination);
}

vantrelo::Result<std::optional<VlessRequest>> readVlessRequest(ByteView bytes) {
  ByteReader reader(bytes);
  uint8_t version = 0;
  uint8_t addons = 0;
  uint8_t command = 0;
  ByteView id;
  if (!reader.u8(version)) return std::optional<VlessRequest>{};
  if (version != kVlessVersion) {
    return vantrelo::Error{"vless: unknown request version " + std::to_string(version)};
  }
  if (!reader.bytes(16, id) || !reader.u8(addons)) return std::optional<VlessRequest>{};
  // Addons are skipped by their length, not interpreted.
  if (!reader.skip(addons) || !reader.u8(command)) return std::optional<VlessRequest>{};
  VlessRequest request;
  std::copy(id.begin(), id.end(), request.id.begin());
  if (command < 1 || command > 3) {
    return vantrelo::Error{"vless: unknown command " + std::to_string(command)};
  }
  request.command = static_cast<VlessCommand>(command);
  if (request.command != VlessCommand::mux) {
    // Checked before readDestination, whose failure becomes a final error, so that a destination
    // still arriving counts as incomplete instead.
    if (!destinationSize(bytes.subspan(reader.offset()))) return std::optional<VlessRequest>{};
    auto destination = readDestination(reader);
    if (!destination) return vantrelo::Error{"vless: " + destination.error().text};
    request.destination = std::move(destination.value());
  }
  request.size = reader.offset();
  return std::optional<VlessRequest>{std::move(request)};
}

vantrelo::Result<std::optional<size_t>> readVlessResponse(ByteView bytes) {
  if (bytes.empty()) return std::optional<size_t>{};
  if (bytes[0] != kVlessVersion) {
    return vantrelo::Error{"vless: response version " + std::to_string(bytes[0]) + ", expected " +
                           std::to_string(kVlessVersion)};
  }
  if (bytes.size() < 2) return std::optional<size_t>{};
  // A second byte of 3 gives 5: the two fixed bytes and three of addons.
  size_t size = 2 + size_t{bytes[1]};
  if (bytes.size() < size) return std::optional<size_t>{};
  return std::optional<size_t>{size};
}

void writeVlessDatagram(Bytes& out, ByteView datagram) {
  // Without the cut, the cast below would wrap: 65536 bytes would be announced as 0.
  datagram = datagram.first(std::min<size_t>(datagram.size(), 0xffff));
  putU16(out, static_cast<uint16_t>(datagram.size()));
  putBytes(out, datagram);
}

std::optional<VlessDatagram> readVlessDatagram(ByteView bytes) {
  if (bytes.size() < 2) return std::nullopt;
  size_t length = loadU16(bytes.data());
  // A zero length is complete at two bytes and yields an empty datagram of size 2.
  if (bytes.size() < 2 + length) return std::nullopt;
  return VlessDatagram{bytes.subspan(2, length), 2 + length};
}

}  // namespace vantun::proxy

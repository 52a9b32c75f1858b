/*
 * Matches a connection's ends against table rows to find the owning process id. The converters
 * give host-order values. Both lookups scan in order, pass over rows with pid 0 and answer nullopt
 * when nothing fits.
 */
#include "engine/process/socket_table.h"

#include <array>
#include <cstring>

namespace vantun {

packet::Ipv4Address tableAddress(uint32_t field) {
  std::array<uint8_t, 4> bytes{};
  // Copying the bytes out makes the result independent of the machine's byte order: cb 00 71 01
  // gives 0xcb007101.
  std::memcpy(bytes.data(), &field, bytes.size());
  return {static_cast<uint32_t>(bytes[0]) << 24 | static_cast<uint32_t>(bytes[1]) << 16 |
          static_cast<uint32_t>(bytes[2]) << 8 | bytes[3]};
}

uint16_t tablePort(uint32_t field) {
  std::array<uint8_t, 4> bytes{};
  std::memcpy(bytes.data(), &field, bytes.size());
  return static_cast<uint16_t>(bytes[0] << 8 | bytes[1]);
}

std::optional<uint32_t> tcpOwner(std::span<const TcpTableRow> rows, const packet::Endpoint& local,
                                 const packet::Endpoint& remote) {
  for (const auto& row : rows) {
    if (row.pid != 0 && row.local == local && row.remote == remote) return row.pid;
  }
  return std::nullopt;
}

std::optional<uint32_t> udpOwner(std::span<const UdpTableRow> rows, const packet::Endpoint& local) {
  std::optional<uint32_t> wildcard;
  for (const auto& row : rows) {
    if (row.pid == 0 || row.local.port != local.port) continue;
    if (row.local.address == local.address) return row.pid;
    // Keeps scanning, because a later row with the exact address still wins.
    if (row.local.address.value == 0 && !wildcard) wildcard = row.pid;
  }
  return wildcard;
}

}  // namespace vantun

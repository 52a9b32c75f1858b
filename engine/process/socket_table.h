// Answers "which process owns this connection" from rows of the system's connection tables, as
// Windows lists them (GetExtendedTcpTable with owner ids, GetExtendedUdpTable with owner ids).
// Pure: the rows are read by process/socket_diag_windows.cc.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "engine/packet/address.h"

namespace vantun {

struct TcpTableRow {
  packet::Endpoint local, remote;
  uint32_t pid = 0;  // 0: no process (a connection in TIME_WAIT)
};

struct UdpTableRow {
  packet::Endpoint local;  // address 0.0.0.0: bound to every address
  uint32_t pid = 0;
};

// The table's address field: the address in network order as it lies in memory.
packet::Ipv4Address tableAddress(uint32_t field);
// The table's port field: the port in network order in the field's first two bytes in memory
// (its low half on the little-endian machines Windows runs on); the rest is not defined.
uint16_t tablePort(uint32_t field);

// The process of the TCP connection `local` -> `remote`: the row with exactly these ends and an
// owner.
std::optional<uint32_t> tcpOwner(std::span<const TcpTableRow> rows, const packet::Endpoint& local,
                                 const packet::Endpoint& remote);

// The process of the UDP socket that sent from `local`: one bound to that address and port, or
// else one bound to the port on every address.
std::optional<uint32_t> udpOwner(std::span<const UdpTableRow> rows, const packet::Endpoint& local);

}  // namespace vantun

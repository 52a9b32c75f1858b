// Windows: the system's TCP and UDP tables with owner process ids, read afresh for each question
// (the connection was just made, so no earlier copy can hold it).
// Sockets first: the IP Helper headers need their types.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <iphlpapi.h>

#include <string>
#include <vector>

#include "engine/process/socket_diag.h"
#include "engine/process/socket_table.h"
#include "engine/win/wide_text.h"

namespace vantun {

namespace {

// A table larger than this is not believed (a busy server has tens of thousands of rows).
constexpr DWORD kMaxTableBytes = 64u << 20;

template <typename Read>
vantrelo::Result<std::vector<char>> readTable(const char* what, Read read) {
  DWORD size = 0;
  std::vector<char> buffer;
  // The table may grow between asking for its size and reading it.
  for (int attempt = 0; attempt < 4; ++attempt) {
    const DWORD status = read(buffer.empty() ? nullptr : buffer.data(), &size);
    if (status == NO_ERROR) {
      buffer.resize(size);
      return buffer;
    }
    if (status != ERROR_INSUFFICIENT_BUFFER) return vantrelo::Error{win::errorText(what, status)};
    if (size > kMaxTableBytes) return vantrelo::Error{std::string(what) + ": table too large"};
    size += size / 4 + 1024;
    buffer.assign(size, 0);
  }
  return vantrelo::Error{std::string(what) + ": table keeps growing"};
}

template <typename Table, typename Row>
std::span<const Row> rowsOf(const std::vector<char>& buffer) {
  if (buffer.size() < offsetof(Table, table)) return {};
  const auto* table = reinterpret_cast<const Table*>(buffer.data());
  const size_t room = (buffer.size() - offsetof(Table, table)) / sizeof(Row);
  const size_t count = std::min<size_t>(table->dwNumEntries, room);
  return {reinterpret_cast<const Row*>(buffer.data() + offsetof(Table, table)), count};
}

vantrelo::Result<uint32_t> tcpPid(const packet::Endpoint& local, const packet::Endpoint& remote) {
  auto buffer = readTable("TCP table", [](void* data, DWORD* size) {
    return ::GetExtendedTcpTable(data, size, FALSE, AF_INET, TCP_TABLE_OWNER_PID_ALL, 0);
  });
  if (!buffer) return buffer.error();
  std::vector<TcpTableRow> rows;
  for (const auto& row : rowsOf<MIB_TCPTABLE_OWNER_PID, MIB_TCPROW_OWNER_PID>(*buffer)) {
    rows.push_back({{tableAddress(row.dwLocalAddr), tablePort(row.dwLocalPort)},
                    {tableAddress(row.dwRemoteAddr), tablePort(row.dwRemotePort)},
                    row.dwOwningPid});
  }
  if (auto pid = tcpOwner(rows, local, remote)) return *pid;
  return vantrelo::Error{"no tcp socket " + local.text() + " -> " + remote.text()};
}

vantrelo::Result<uint32_t> udpPid(const packet::Endpoint& local) {
  auto buffer = readTable("UDP table", [](void* data, DWORD* size) {
    return ::GetExtendedUdpTable(data, size, FALSE, AF_INET, UDP_TABLE_OWNER_PID, 0);
  });
  if (!buffer) return buffer.error();
  std::vector<UdpTableRow> rows;
  for (const auto& row : rowsOf<MIB_UDPTABLE_OWNER_PID, MIB_UDPROW_OWNER_PID>(*buffer)) {
    rows.push_back({{tableAddress(row.dwLocalAddr), tablePort(row.dwLocalPort)}, row.dwOwningPid});
  }
  if (auto pid = udpOwner(rows, local)) return *pid;
  return vantrelo::Error{"no udp socket " + local.text()};
}

}  // namespace

vantrelo::Result<SocketIdentity> querySocket(Network network, const packet::Endpoint& local,
                                             const packet::Endpoint& remote) {
  auto pid = network == Network::tcp ? tcpPid(local, remote) : udpPid(local);
  if (!pid) return pid.error();
  SocketIdentity identity;
  identity.pid = *pid;
  return identity;
}

vantrelo::Result<OwnerCounts> countTcpOwners(packet::Ipv4Address, packet::Ipv4Address) {
  // The system's tables name processes, not users: shares are not kept here.
  return vantrelo::Error{"socket owners: not counted on this system"};
}

}  // namespace vantun

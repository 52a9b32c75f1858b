// Owners from rows of the system's connection tables (the Windows lookup's pure part): the
// tables' field layout, and which row answers for a TCP connection or a UDP sender.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <vector>

#include "engine/process/process_info.h"
#include "engine/process/socket_table.h"

namespace vantun {
namespace {

packet::Endpoint at(const char* address, uint16_t port) {
  return {*packet::Ipv4Address::parse(address), port};
}

TEST(SocketTable, FieldsAreReadInNetworkOrderAsTheyLieInMemory) {
  // What the system writes: the address's bytes as in the packet, the port's two bytes first.
  const std::array<uint8_t, 4> address = {172, 18, 0, 1};
  uint32_t addressField = 0;
  std::memcpy(&addressField, address.data(), 4);
  EXPECT_EQ(tableAddress(addressField).text(), "172.18.0.1");

  const std::array<uint8_t, 4> port = {0xc3, 0xcb, 0xde, 0xad};  // 50123; the rest not defined
  uint32_t portField = 0;
  std::memcpy(&portField, port.data(), 4);
  EXPECT_EQ(tablePort(portField), 50123);
}

TEST(SocketTable, TcpOwnerIsTheRowWithBothEndsAndAProcess) {
  const std::vector<TcpTableRow> rows = {
      {at("172.18.0.1", 50000), at("198.18.0.10", 443), 0},   // TIME_WAIT: no process
      {at("0.0.0.0", 50000), at("0.0.0.0", 0), 44},           // a listener on the port
      {at("172.18.0.1", 50000), at("198.18.0.11", 443), 55},  // other remote
      {at("172.18.0.1", 50000), at("198.18.0.10", 443), 66},  // the connection
      {at("172.18.0.1", 50000), at("198.18.0.10", 443), 77},  // a later duplicate
  };
  EXPECT_EQ(tcpOwner(rows, at("172.18.0.1", 50000), at("198.18.0.10", 443)), 66u);
  EXPECT_EQ(tcpOwner(rows, at("172.18.0.1", 50001), at("198.18.0.10", 443)), std::nullopt);
  EXPECT_EQ(tcpOwner(rows, at("172.18.0.1", 50000), at("198.18.0.10", 80)), std::nullopt);
  EXPECT_EQ(tcpOwner({}, at("172.18.0.1", 50000), at("198.18.0.10", 443)), std::nullopt);
}

TEST(SocketTable, UdpOwnerPrefersTheExactAddressOverEveryAddress) {
  struct Case {
    const char* what;
    std::vector<UdpTableRow> rows;
    std::optional<uint32_t> owner;
  };
  const packet::Endpoint sender = at("172.18.0.1", 40000);
  const std::vector<Case> cases = {
      {"bound to the device's address", {{at("172.18.0.1", 40000), 10}}, 10},
      {"bound to every address", {{at("0.0.0.0", 40000), 11}}, 11},
      {"exact wins over every address, in either order",
       {{at("0.0.0.0", 40000), 12}, {at("172.18.0.1", 40000), 13}},
       13},
      {"first of several on every address",
       {{at("0.0.0.0", 40000), 14}, {at("0.0.0.0", 40000), 15}},
       14},
      {"another address's socket is not it", {{at("192.168.1.5", 40000), 16}}, std::nullopt},
      {"another port is not it", {{at("0.0.0.0", 40001), 17}}, std::nullopt},
      {"a row without process is skipped",
       {{at("172.18.0.1", 40000), 0}, {at("0.0.0.0", 40000), 18}},
       18},
  };
  for (const auto& c : cases) EXPECT_EQ(udpOwner(c.rows, sender), c.owner) << c.what;
}

TEST(SocketTable, TheNameOfAWindowsImageIsItsFileName) {
  EXPECT_EQ(processNameFrom(R"(C:\Users\p\AppData\Local\FiveM\FiveM_b2944_GTAProcess.exe)", {}),
            "FiveM_b2944_GTAProcess.exe");
  EXPECT_EQ(processNameFrom(R"(\\?\C:\Program Files\x\y.exe)", {}), "y.exe");
}

}  // namespace
}  // namespace vantun

// Finding the process that owns a connection: the name rules match, and the lookup over
// NETLINK_SOCK_DIAG and /proc against this process's own sockets on loopback.
#include <gtest/gtest.h>
#include <unistd.h>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#include <string>

#include "engine/process/process_finder.h"

namespace vantun {
namespace {

using namespace std::string_literals;

TEST(ProcessName, IsTheExecutablesFileNameOrTheWindowsProgramUnderWine) {
  struct Case {
    std::string path;
    std::string commandLine;
    std::string name;
  };
  const Case cases[] = {
      {"/usr/bin/curl", "curl\0-s\0"s, "curl"},
      {"/opt/game/FiveM_b3095_DumpServer", "FiveM_b3095_DumpServer\0"s, "FiveM_b3095_DumpServer"},
      // Under Wine the loader is the executable; the Windows path starts the command line.
      {"/usr/lib/wine/wine64-preloader",
       "C:\\users\\steam\\AppData\\Local\\FiveM\\FiveM.exe\0-b3095\0"s, "FiveM.exe"},
      {"/usr/bin/wine", "Z:/games/FiveM_b2802_GTAProcess.exe\0"s, "FiveM_b2802_GTAProcess.exe"},
      // A loader with nothing to run keeps its own name.
      {"/usr/bin/wine64", ""s, "wine64"},
      // Only the file name counts, not a longer one that contains it.
      {"/usr/bin/winedbg", "C:\\x\\FiveM.exe\0"s, "winedbg"},
  };
  for (const auto& c : cases) EXPECT_EQ(processNameFrom(c.path, c.commandLine), c.name) << c.path;
}

std::string ownName() {
  char path[4096];
  ssize_t n = ::readlink("/proc/self/exe", path, sizeof path);
  std::string text(path, n > 0 ? static_cast<size_t>(n) : 0);
  return text.substr(text.find_last_of('/') + 1);
}

packet::Endpoint toEndpoint(const asio::ip::address& address, uint16_t port) {
  return {{address.to_v4().to_uint()}, port};
}

TEST(FindProcess, FindsTheOwnerOfATcpConnection) {
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address_v4("127.0.0.1"), 0});
  asio::ip::tcp::socket client(io);
  client.connect(acceptor.local_endpoint());
  asio::ip::tcp::socket server = acceptor.accept();

  auto local = client.local_endpoint();
  auto remote = client.remote_endpoint();
  auto found = findProcess(Network::tcp, toEndpoint(local.address(), local.port()),
                           toEndpoint(remote.address(), remote.port()));
  ASSERT_TRUE(found) << found.error().text;
  EXPECT_EQ(found->pid, ::getpid());
  EXPECT_EQ(found->name, ownName());
  EXPECT_EQ(found->uid, ::getuid());
}

TEST(FindProcess, FindsTheOwnerOfAnUnconnectedUdpSocket) {
  asio::io_context io;
  asio::ip::udp::socket socket(io, {asio::ip::make_address_v4("127.0.0.1"), 0});
  auto local = socket.local_endpoint();
  // The remote end of a UDP flow can be anything: the socket is not connected.
  auto found = findProcess(Network::udp, toEndpoint(local.address(), local.port()),
                           {*packet::Ipv4Address::parse("127.0.0.1"), 9});
  ASSERT_TRUE(found) << found.error().text;
  EXPECT_EQ(found->pid, ::getpid());
  EXPECT_EQ(found->name, ownName());
}

TEST(FindProcess, ReportsAConnectionNobodyOwns) {
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address_v4("127.0.0.1"), 0});
  uint16_t port = acceptor.local_endpoint().port();
  acceptor.close();
  auto found = findProcess(Network::tcp, {*packet::Ipv4Address::parse("127.0.0.1"), port},
                           {*packet::Ipv4Address::parse("127.0.0.1"), 1});
  EXPECT_FALSE(found);
}

}  // namespace
}  // namespace vantun

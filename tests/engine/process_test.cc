// Finding the process that owns a connection: the name rules match, and the lookup over
// NETLINK_SOCK_DIAG and /proc against this process's own sockets on loopback.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "engine/process/owner_choice.h"
#include "engine/process/owner_lookup.h"
#include "engine/process/process_finder.h"
#include "engine/process/process_table.h"
#include "engine/process/socket_diag.h"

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

TEST(OwnerChoice, PrefersAnyHolderToTheWineServerThenANamedOneThenTheNewest) {
  struct Case {
    const char* what;
    std::vector<SocketHolder> holders;
    std::vector<std::string> wanted;
    int pid;  // of the chosen holder; 0 for none
  };
  const Case cases[] = {
      {"no holder", {}, {}, 0},
      {"one holder, even the Wine server", {{10, 5, "wineserver"}}, {}, 10},
      {"the program rather than the older Wine server",
       {{10, 5, "wineserver"}, {20, 9, "FiveM.exe"}},
       {},
       20},
      {"the 64-bit Wine server too, whatever the order",
       {{30, 9, "FiveM.exe"}, {10, 1, "wineserver64"}},
       {},
       30},
      {"the newest of two unnamed holders", {{40, 7, "bash"}, {41, 8, "game"}}, {}, 41},
      {"the same start time: the higher process id", {{40, 7, "a"}, {39, 7, "b"}}, {}, 40},
      {"a holder a rule names beats a newer one",
       {{50, 3, "FiveM.exe"}, {60, 9, "helper"}},
       {"FiveM.exe"},
       50},
      {"the newest of two named ones",
       {{50, 3, "FiveM.exe"}, {60, 9, "FiveM.exe"}, {70, 10, "wineserver"}},
       {"FiveM.exe"},
       60},
      {"a Wine server named by a rule still comes last",
       {{10, 1, "wineserver"}, {20, 2, "game"}},
       {"wineserver"},
       20},
  };
  for (const auto& c : cases) {
    NameFilter wanted = [&](std::string_view name) {
      return std::find(c.wanted.begin(), c.wanted.end(), name) != c.wanted.end();
    };
    auto chosen = chooseOwner(c.holders, wanted);
    EXPECT_EQ(chosen ? c.holders[*chosen].pid : 0, c.pid) << c.what;
  }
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

// Copies of a small program under chosen names, each started holding a copy of one socket.
class Holders {
 public:
  Holders()
      : dir_(std::filesystem::temp_directory_path() /
             ("vt-holders-" + std::to_string(::getpid()))) {
    std::filesystem::create_directories(dir_);
  }
  ~Holders() {
    for (pid_t pid : pids_) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    std::filesystem::remove_all(dir_);
  }
  // Starts `name` holding `fd`; returns once it runs as `name`.
  pid_t start(const std::string& name, int fd) {
    auto path = dir_ / name;
    if (!std::filesystem::exists(path)) std::filesystem::copy_file("/bin/sleep", path);
    pid_t pid = ::fork();
    if (pid == 0) {
      ::fcntl(fd, F_SETFD, 0);  // kept across exec
      ::execl(path.c_str(), name.c_str(), "60", nullptr);
      ::_exit(127);
    }
    pids_.push_back(pid);
    for (int i = 0; i < 500; ++i) {
      char link[4096];
      ssize_t n = ::readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), link, sizeof link);
      if (n > 0 && std::string(link, static_cast<size_t>(n)) == path.string()) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Start times are in clock ticks: let the next holder be measurably newer.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    return pid;
  }

 private:
  std::filesystem::path dir_;
  std::vector<pid_t> pids_;
};

// A TCP connection on loopback whose client socket only `Holders` keep.
struct HandedOver {
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor{io, {asio::ip::make_address_v4("127.0.0.1"), 0}};
  asio::ip::tcp::socket client{io};
  asio::ip::tcp::socket server{io};
  packet::Endpoint local, remote;
  HandedOver() {
    client.connect(acceptor.local_endpoint());
    server = acceptor.accept();
    local = toEndpoint(client.local_endpoint().address(), client.local_endpoint().port());
    remote = toEndpoint(client.remote_endpoint().address(), client.remote_endpoint().port());
  }
  int fd() { return client.native_handle(); }
  void dropOwnCopy() { client.close(); }
};

TEST(FindProcess, NamesTheProgramNotTheWineServerThatHoldsACopy) {
  HandedOver connection;
  Holders holders;
  // The Wine server is older (a lower process id) than the program whose socket it holds.
  holders.start("wineserver", connection.fd());
  pid_t game = holders.start("FiveM_GTAProcess", connection.fd());
  connection.dropOwnCopy();
  auto found = findProcess(Network::tcp, connection.local, connection.remote);
  ASSERT_TRUE(found) << found.error().text;
  EXPECT_EQ(found->name, "FiveM_GTAProcess");
  EXPECT_EQ(found->pid, game);
}

TEST(FindProcess, OfTwoHoldersNamesTheOneARuleNamesOrElseTheNewest) {
  HandedOver connection;
  Holders holders;
  pid_t parent = holders.start("launcher", connection.fd());
  pid_t child = holders.start("helper", connection.fd());
  connection.dropOwnCopy();
  auto newest = findProcess(Network::tcp, connection.local, connection.remote);
  ASSERT_TRUE(newest) << newest.error().text;
  EXPECT_EQ(newest->pid, child);
  EXPECT_EQ(newest->name, "helper");
  auto named = findProcess(Network::tcp, connection.local, connection.remote,
                           [](std::string_view name) { return name == "launcher"; });
  ASSERT_TRUE(named) << named.error().text;
  EXPECT_EQ(named->pid, parent);
  EXPECT_EQ(named->name, "launcher");
}

// OwnerLookup on a loop of its own: answers come back to the asking coroutine; a socket seen in
// the last pass is answered from the map, without another pass.
TEST(OwnerLookup, AnswersOffTheLoopAndRemembersWhatItFound) {
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address_v4("127.0.0.1"), 0});
  std::vector<asio::ip::tcp::socket> clients, servers;
  for (int i = 0; i < 8; ++i) {
    clients.emplace_back(io).connect(acceptor.local_endpoint());
    servers.push_back(acceptor.accept());
  }
  asio::ip::udp::socket udp(io, {asio::ip::make_address_v4("127.0.0.1"), 0});
  OwnerLookup lookup;
  std::vector<int> pids;
  std::thread::id answeredOn;
  auto ask = [&](Network network, packet::Endpoint local, packet::Endpoint remote) -> Task<void> {
    auto found = co_await lookup.find(network, local, remote);
    pids.push_back(found ? found->pid : -1);
    answeredOn = std::this_thread::get_id();
  };
  for (auto& client : clients) {
    auto local = client.local_endpoint(), remote = client.remote_endpoint();
    asio::co_spawn(io,
                   ask(Network::tcp, toEndpoint(local.address(), local.port()),
                       toEndpoint(remote.address(), remote.port())),
                   asio::detached);
  }
  auto udpLocal = toEndpoint(udp.local_endpoint().address(), udp.local_endpoint().port());
  auto anyRemote = packet::Endpoint{*packet::Ipv4Address::parse("127.0.0.1"), 9};
  asio::co_spawn(io, ask(Network::udp, udpLocal, anyRemote), asio::detached);
  io.run();
  io.restart();
  EXPECT_EQ(pids, std::vector<int>(9, ::getpid()));
  EXPECT_EQ(answeredOn, std::this_thread::get_id());
  auto before = lookup.stats();
  EXPECT_EQ(before.asked, 9u);
  EXPECT_LE(before.table.passes, before.batches);

  // The same socket again: still held where the map says, so no pass.
  asio::co_spawn(io, ask(Network::udp, udpLocal, anyRemote), asio::detached);
  io.run();
  io.restart();
  EXPECT_EQ(pids.back(), ::getpid());
  EXPECT_EQ(lookup.stats().table.passes, before.table.passes);
  EXPECT_EQ(lookup.stats().table.known, before.table.known + 1);

  // A closed socket is not answered from the map.
  udp.close();
  asio::co_spawn(io, ask(Network::udp, udpLocal, anyRemote), asio::detached);
  io.run();
  EXPECT_EQ(pids.back(), -1);
}

// A program a rule names opens one socket after another: after the first, its sockets are found
// among the recent owners without reading every process.
TEST(ProcessTable, FindsANamedProgramsNewSocketsAmongTheRecentOwners) {
  struct Case {
    const char* what;
    NameFilter wanted;
    uint64_t fullPasses, shortPasses;  // for the three sockets
  };
  std::string self = ownName();
  const Case cases[] = {
      {"this program named", [&](std::string_view name) { return name == self; }, 1, 2},
      {"another program named", [](std::string_view name) { return name == "FiveM.exe"; }, 3, 0},
      {"no rule names programs", {}, 3, 0},
  };
  for (const auto& c : cases) {
    ProcessTable table(c.wanted);
    asio::io_context io;
    for (int i = 0; i < 3; ++i) {
      asio::ip::udp::socket socket(io, {asio::ip::make_address_v4("127.0.0.1"), 0});
      auto local = socket.local_endpoint();
      auto identity = querySocket(Network::udp, toEndpoint(local.address(), local.port()),
                                  {*packet::Ipv4Address::parse("127.0.0.1"), 9});
      ASSERT_TRUE(identity) << identity.error().text;
      ProcessTable::Query query{identity->uid, identity->inode};
      auto found = table.find({&query, 1});
      ASSERT_TRUE(found[0]) << c.what << ": " << found[0].error().text;
      EXPECT_EQ(found[0]->pid, ::getpid()) << c.what;
    }
    EXPECT_EQ(table.stats().passes, c.fullPasses) << c.what;
    EXPECT_EQ(table.stats().shortPasses, c.shortPasses) << c.what;
  }
}

TEST(OwnerLookup, AnswersEveryQuestionOnceStopped) {
  asio::io_context io;
  OwnerLookup lookup;
  lookup.stop();
  bool answered = false;
  asio::co_spawn(
      io,
      [&]() -> Task<void> {
        auto found = co_await lookup.find(Network::tcp, {}, {});
        answered = !found;
      },
      asio::detached);
  io.run();
  EXPECT_TRUE(answered);
}

}  // namespace
}  // namespace vantun

// Owner lookup benchmark (not a test; run by bench/owner-lookup.sh inside namespaces of its own).
//   owner_lookup_bench hold P F   starts P processes holding F UDP sockets each, plus the targets
//                                 (held by the newest); prints "ready", waits for stdin to end
//   owner_lookup_bench measure P F  the same, then measures lookups per second:
//     one pass per lookup (findProcess), OwnerLookup with many questions at once, OwnerLookup
//     asked again about sockets it already knows, and OwnerLookup asked about each new socket
//     of a program a rule names.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "engine/process/owner_lookup.h"
#include "engine/process/process_finder.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kTargets = 200;

uint16_t udpSocketPort() {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local);
  socklen_t size = sizeof local;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &size);
  return ntohs(local.sin_port);
}

// Forks `processes` holders; the last also holds the target sockets, whose ports it reports.
std::vector<pid_t> startHolders(int processes, int sockets, std::vector<uint16_t>& targets) {
  std::vector<pid_t> pids;
  int report[2];
  if (::pipe(report) != 0) std::exit(1);
  for (int p = 0; p < processes; ++p) {
    pid_t pid = ::fork();
    if (pid == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);  // never outlives the benchmark
      for (int s = 0; s < sockets; ++s) udpSocketPort();
      if (p == processes - 1) {
        for (int t = 0; t < kTargets; ++t) {
          uint16_t port = udpSocketPort();
          if (::write(report[1], &port, sizeof port) != sizeof port) ::_exit(1);
        }
      }
      ::close(report[1]);
      ::pause();
      ::_exit(0);
    }
    pids.push_back(pid);
  }
  ::close(report[1]);
  uint16_t port;
  while (::read(report[0], &port, sizeof port) == sizeof port) targets.push_back(port);
  ::close(report[0]);
  return pids;
}

vantun::packet::Endpoint loopback(uint16_t port) {
  return {*vantun::packet::Ipv4Address::parse("127.0.0.1"), port};
}

double perSecond(size_t count, Clock::duration spent) {
  return static_cast<double>(count) / std::chrono::duration<double>(spent).count();
}

void measure(const std::vector<uint16_t>& targets, int processes) {
  auto remote = loopback(9);
  // 1. One full pass per lookup, as the loop did before.
  size_t found = 0;
  auto start = Clock::now();
  for (int i = 0; i < 20; ++i) {
    found +=
        vantun::findProcess(vantun::Network::udp, loopback(targets[static_cast<size_t>(i)]), remote)
            .ok();
  }
  auto spent = Clock::now() - start;
  std::printf("one pass per lookup:          %8.0f lookups/s (%zu/20 found, %.1f ms each)\n",
              perSecond(20, spent), found,
              std::chrono::duration<double, std::milli>(spent).count() / 20);

  // 2. Every target asked at once, as connections arriving together ask.
  vantun::OwnerLookup lookup;
  asio::io_context io;
  size_t answered = 0;
  auto askAll = [&] {
    for (uint16_t port : targets) {
      asio::co_spawn(
          io,
          [&, port]() -> vantun::Task<void> {
            auto owner = co_await lookup.find(vantun::Network::udp, loopback(port), remote);
            answered += owner.ok();
          },
          asio::detached);
    }
    io.run();
    io.restart();
  };
  start = Clock::now();
  askAll();
  spent = Clock::now() - start;
  auto stats = lookup.stats();
  std::printf("batched, %3zu at once:         %8.0f lookups/s (%zu found, %llu passes)\n",
              targets.size(), perSecond(targets.size(), spent), answered,
              static_cast<unsigned long long>(stats.table.passes));

  // 3. The same sockets again (a UDP socket opening a new flow): answered from the map.
  answered = 0;
  start = Clock::now();
  for (int round = 0; round < 5; ++round) askAll();
  spent = Clock::now() - start;
  stats = lookup.stats();
  std::printf("known sockets:                %8.0f lookups/s (%zu found, %llu passes in all)\n",
              perSecond(targets.size() * 5, spent), answered,
              static_cast<unsigned long long>(stats.table.passes));

  // 4. A program a rule names, opening one socket after another (each asked about alone).
  vantun::OwnerLookup named([](std::string_view name) { return name == "owner_lookup_bench"; });
  answered = 0;
  auto askNew = [&] {
    uint16_t port = udpSocketPort();  // kept open: a new socket each time
    asio::co_spawn(
        io,
        [&, port]() -> vantun::Task<void> {
          auto owner = co_await named.find(vantun::Network::udp, loopback(port), remote);
          answered += owner.ok();
        },
        asio::detached);
    io.run();
    io.restart();
  };
  askNew();  // the first needs a full pass
  start = Clock::now();
  for (int i = 0; i < kTargets; ++i) askNew();
  spent = Clock::now() - start;
  stats = named.stats();
  std::printf(
      "named program, new sockets:   %8.0f lookups/s (%zu found, %llu full passes, "
      "%llu at the recent owners)\n",
      perSecond(kTargets, spent), answered, static_cast<unsigned long long>(stats.table.passes),
      static_cast<unsigned long long>(stats.table.shortPasses));
  std::printf("(%d processes)\n", processes);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s hold|measure PROCESSES SOCKETS\n", argv[0]);
    return 2;
  }
  std::string mode = argv[1];
  int processes = std::atoi(argv[2]);
  int sockets = std::atoi(argv[3]);
  std::vector<uint16_t> targets;
  auto pids = startHolders(processes, sockets, targets);
  if (mode == "measure") {
    measure(targets, processes + 1);
  } else {
    std::printf("ready\n");
    std::fflush(stdout);
    char c;
    while (::read(0, &c, 1) > 0) {
    }
  }
  for (pid_t pid : pids) ::kill(pid, SIGKILL);
  for (pid_t pid : pids) ::waitpid(pid, nullptr, 0);
  return 0;
}

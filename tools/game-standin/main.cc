// game-standin: a game in miniature for the sandbox world. A developer and test tool; not
// shipped. The sandbox copies it under a game executable's name, so that routing by process
// name applies to its client side.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "tools/game-standin/client.h"
#include "tools/game-standin/server.h"
#include "tools/game-standin/stream.h"

namespace {

// The defaults named here are plain text. The 3000 ms, for one, repeats the timeout in
// PlayOptions, so a change there has to be made here as well.
constexpr const char* kUsage =
    "usage: game-standin serve ADDR:PORT...\n"
    "       game-standin listen IFADDR GROUP:PORT...\n"
    "       game-standin play [--tcp ADDR:PORT]... [--udp ADDR:PORT]... [--rounds N]\n"
    "                         [--timeout-ms MS]\n"
    "       game-standin stream ADDR:PORT [--interval-ms MS] [--seconds N] [--gap-ms MS]\n"
    "  serve  TCP and UDP echo on every ADDR:PORT; each answer names the address the client\n"
    "         was seen from\n"
    "  listen joins each multicast GROUP on the interface holding IFADDR and prints a line per\n"
    "         datagram heard\n"
    "  play   one TCP exchange per --tcp server; UDP round trips from one socket to every --udp\n"
    "         server (N each, median time printed), waiting MS (default 3000) for each\n"
    "         answer; status 0 when all answered\n"
    "  stream plays as a game does: a datagram every MS (default 20) for N seconds (default 60)\n"
    "         or until SIGTERM, reporting each silence longer than --gap-ms (default 200) and\n"
    "         every address the server saw; SIGUSR1 marks an event and the stand-in reports\n"
    "         when the first datagram sent after it was answered; status 0 when answers came\n"
    "         and the server saw one address\n";

// Returns 2, which keeps a wrong command line apart from the status 1 of a run that failed.
int usage() {
  std::fputs(kUsage, stderr);
  return 2;
}

// Program name, mode and server make three arguments and each option adds two, so a valid count is
// odd. With four, an option lacks its value and the usage text is shown.
int streamMode(int argc, char** argv) {
  auto server = argc > 2 ? gamestandin::parseEndpoint(argv[2]) : std::nullopt;
  if (!server || argc % 2 != 1) return usage();
  gamestandin::StreamOptions options;
  options.server = *server;
  for (int i = 3; i + 1 < argc; i += 2) {
    std::string_view option = argv[i];
    // atol gives 0 for text that is not a number, which the lower limit of 1 on --seconds and
    // --gap-ms then refuses. A value out of range and an unknown option both end in the last
    // branch.
    long value = std::atol(argv[i + 1]);
    if (option == "--interval-ms" && value >= gamestandin::kMinInterval.count() && value <= 1000) {
      options.interval = std::chrono::milliseconds(value);
    } else if (option == "--seconds" && value >= 1 && value <= gamestandin::kMaxLength.count()) {
      options.length = std::chrono::seconds(value);
    } else if (option == "--gap-ms" && value >= 1 && value <= 60000) {
      options.gap = std::chrono::milliseconds(value);
    } else {
      return usage();
    }
  }
  return gamestandin::stream(options);
}

}  // namespace

// Picks the mode from the first argument and checks the rest before any socket is opened. The
// modes return their own exit status.
int main(int argc, char** argv) {
  if (argc < 2) return usage();
  std::string_view mode = argv[1];
  if (mode == "serve") {
    std::vector<gamestandin::Endpoint> at;
    for (int i = 2; i < argc; ++i) {
      auto endpoint = gamestandin::parseEndpoint(argv[i]);
      if (!endpoint) return usage();
      at.push_back(*endpoint);
    }
    // Each address takes a TCP and a UDP socket, so 16 addresses make 32 descriptors, within the
    // 64 that waitAnyReadable can watch.
    if (at.empty() || at.size() > 16) return usage();
    return gamestandin::serve(at);
  }
  if (mode == "listen") {
    std::vector<gamestandin::Endpoint> groups;
    // Borrows the endpoint parser for a bare address. The parser insists on a port other than 0,
    // so a dummy :1 is appended, and only the address is used afterwards.
    auto interfaceAddress =
        argc > 2 ? gamestandin::parseEndpoint(std::string(argv[2]) + ":1") : std::nullopt;
    for (int i = 3; i < argc; ++i) {
      auto group = gamestandin::parseEndpoint(argv[i]);
      // Refused here because joining works only with a multicast address.
      if (!group || !gamestandin::isMulticast(*group)) return usage();
      groups.push_back(*group);
    }
    if (!interfaceAddress || groups.empty() || groups.size() > 16) return usage();
    return gamestandin::listenGroups(interfaceAddress->address, groups);
  }
  if (mode == "stream") return streamMode(argc, argv);
  if (mode != "play") return usage();
  gamestandin::PlayOptions options;
  // Walks option and value pairs. A last option without a value is not visited by the loop; the
  // parity check after it catches that case.
  for (int i = 2; i + 1 < argc; i += 2) {
    std::string_view option = argv[i];
    if (option == "--timeout-ms") {
      // Text that is not a number becomes 0 and fails the lower limit, here and for --rounds.
      int milliseconds = std::atoi(argv[i + 1]);
      if (milliseconds < 1 || milliseconds > 60000) return usage();
      options.timeout = std::chrono::milliseconds(milliseconds);
      continue;
    }
    if (option == "--rounds") {
      options.rounds = std::atoi(argv[i + 1]);
      if (options.rounds < 1 || options.rounds > 100000) return usage();
      continue;
    }
    // Both remaining options take an endpoint, so the value is parsed before the option name is
    // looked at. Repeated options add servers, kept in the order given within each protocol.
    auto endpoint = gamestandin::parseEndpoint(argv[i + 1]);
    if (!endpoint) return usage();
    if (option == "--tcp") {
      options.tcp.push_back(*endpoint);
    } else if (option == "--udp") {
      options.udp.push_back(*endpoint);
    } else {
      return usage();
    }
  }
  // Program name and mode plus pairs make an even count. The limit of 16 is for TCP and UDP
  // servers together.
  if (argc % 2 != 0 || options.tcp.size() + options.udp.size() > 16) return usage();
  return gamestandin::play(options);
}

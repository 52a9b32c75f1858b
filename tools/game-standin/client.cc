/*
 * Plays the client side of the echo exchange and prints a result line per server. The TCP servers
 * are tried first, each on its own connection; the UDP servers then share one socket. Both paths
 * pass the answer through seenFrom, which checks the echoed payload and extracts the address the
 * server reported. A failed server does not stop the ones after it, but it turns the final status
 * to 1.
 */
#include "tools/game-standin/client.h"

#include <algorithm>
#include <cstdio>
#include <string>

namespace gamestandin {
namespace {

// "echo <payload> seen-from a.b.c.d:p": returns the seen-from part, or "" when the answer is not
// the echo of payload.
std::string seenFrom(std::string_view answer, std::string_view payload) {
  std::string expected = "echo " + std::string(payload) + " seen-from ";
  if (answer.substr(0, expected.size()) != expected) return "";
  return std::string(answer.substr(expected.size()));
}

bool exchangeTcp(const Endpoint& server, std::chrono::milliseconds timeout) {
  std::string name = endpointText(server);
  auto connection = connectTcp(server, timeout);
  if (!connection) {
    std::printf("tcp %s failed: %s\n", name.c_str(), connection.error().text.c_str());
    return false;
  }
  const std::string payload = "hello-tcp";
  auto sent = sendAll(connection->fd(), payload + "\n");
  // A failed send is carried on as the error of line, so send and read failures share the one
  // report below.
  auto line =
      sent ? readLine(connection->fd(), 512, timeout) : vantrelo::Result<std::string>(sent.error());
  std::string seen = line ? seenFrom(*line, payload) : "";
  if (seen.empty()) {
    std::printf("tcp %s failed: %s\n", name.c_str(),
                line ? "unexpected answer" : line.error().text.c_str());
    return false;
  }
  std::printf("tcp %s ok seen-from %s\n", name.c_str(), seen.c_str());
  return true;
}

}  // namespace

int play(const PlayOptions& options) {
  bool allOk = true;
  // The exchange stands on the left of && so that it still runs after an earlier server has
  // failed.
  for (const Endpoint& server : options.tcp) allOk = exchangeTcp(server, options.timeout) && allOk;
  if (options.udp.empty()) return allOk ? 0 : 1;

  // Address 0 and port 0 let the system choose the local port. One socket for the whole list means
  // each server is contacted from the same local port.
  auto socket = bindUdp(Endpoint{});
  if (!socket) {
    std::printf("udp failed: %s\n", socket.error().text.c_str());
    return 1;
  }
  for (const Endpoint& server : options.udp) {
    std::string name = endpointText(server);
    std::vector<double> times;
    std::string seen;
    std::string failure;
    for (int round = 0; round < options.rounds && failure.empty(); ++round) {
      // The round number tells this answer from a late or repeated one. The space that seenFrom
      // expects after the payload keeps round 1 from matching an answer to round 10.
      std::string payload = "hello-udp-" + std::to_string(round);
      auto start = std::chrono::steady_clock::now();
      auto sent = sendTo(socket->fd(), payload, server);
      if (!sent) {
        failure = sent.error().text;
        break;
      }
      // Answers from anyone else, or stale ones, are skipped until the timeout.
      for (;;) {
        // Measured from the send, so skipped datagrams do not extend the wait. The check for zero
        // or less also keeps a negative value from poll, which would wait without limit.
        auto left = options.timeout - std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::steady_clock::now() - start);
        if (left.count() <= 0 || !waitReadable(socket->fd(), left)) {
          failure = "no answer";
          break;
        }
        char buffer[600];
        Endpoint from;
        auto received = receiveFrom(socket->fd(), buffer, sizeof buffer, from);
        if (!received) {
          failure = received.error().text;
          break;
        }
        std::string thisSeen = seenFrom(std::string_view(buffer, *received), payload);
        if (from != server || thisSeen.empty()) continue;
        seen = thisSeen;
        times.push_back(
            std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
                .count());
        break;
      }
    }
    if (!failure.empty()) {
      std::printf("udp %s failed: %s\n", name.c_str(), failure.c_str());
      allOk = false;
      continue;
    }
    // No failure means one time per round. Only the middle element has to be in place: index 1 of
    // 3 times, or index 2 of 4, the upper of the two middle ones.
    std::nth_element(times.begin(), times.begin() + times.size() / 2, times.end());
    std::printf("udp %s ok from %s seen-from %s rtt-us %.0f\n", name.c_str(), name.c_str(),
                seen.c_str(), times[times.size() / 2]);
  }
  std::fflush(stdout);
  return allOk ? 0 : 1;
}

}  // namespace gamestandin

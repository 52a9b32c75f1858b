/*
 * Runs the echo server and the multicast listener, each as an endless loop on one thread. Both
 * open their sockets first and give up with status 1 if one fails, then announce themselves and
 * wait for the next ready descriptor. The index that waitAnyReadable returns links a descriptor
 * back to its socket or group, so the parallel vectors must keep the same order.
 */
#include "tools/game-standin/server.h"

#include <cstdio>

namespace gamestandin {
namespace {

// Limits the echoed payload. The longest answer is 5 + 512 + 11 + 21 = 549 bytes, which fits the
// 600-byte buffers of the clients.
constexpr size_t kMaxMessage = 512;

std::string answer(std::string_view payload, const Endpoint& peer) {
  return "echo " + std::string(payload.substr(0, kMaxMessage)) + " seen-from " + endpointText(peer);
}

}  // namespace

int serve(const std::vector<Endpoint>& at) {
  std::vector<Socket> tcp;
  std::vector<Socket> udp;
  for (const Endpoint& endpoint : at) {
    auto listener = listenTcp(endpoint);
    // TCP and UDP have separate port spaces, so both can bind the same port.
    auto datagrams = bindUdp(endpoint);
    if (!listener || !datagrams) {
      std::fprintf(stderr, "game-standin: %s: %s\n", endpointText(endpoint).c_str(),
                   (!listener ? listener.error() : datagrams.error()).text.c_str());
      return 1;
    }
    tcp.push_back(std::move(*listener));
    udp.push_back(std::move(*datagrams));
  }
  // Listeners come first, then UDP sockets: with three endpoints, 0 to 2 accept and 3 to 5
  // receive. The Socket vectors own the descriptors and must outlive this list.
  std::vector<int> fds;
  for (const Socket& socket : tcp) fds.push_back(socket.fd());
  for (const Socket& socket : udp) fds.push_back(socket.fd());
  std::printf("game-standin: serving\n");
  // Output to a pipe is buffered, so without the flush a waiting parent process would not see that
  // the sockets are ready.
  std::fflush(stdout);
  const int count = static_cast<int>(fds.size());
  for (;;) {
    int ready = waitAnyReadable(fds.data(), count, std::chrono::milliseconds(1000));
    if (ready < 0) continue;
    Endpoint peer;
    if (ready < static_cast<int>(tcp.size())) {
      // One short exchange per connection; a silent client is dropped after a second.
      auto connection = acceptOne(fds[ready], peer);
      if (!connection) continue;
      auto line = readLine(connection->fd(), kMaxMessage, std::chrono::milliseconds(1000));
      if (line) (void)sendAll(connection->fd(), answer(*line, peer) + "\n");
      continue;
    }
    char buffer[kMaxMessage];
    auto received = receiveFrom(fds[ready], buffer, sizeof buffer, peer);
    if (!received) continue;
    (void)sendTo(fds[ready], answer(std::string_view(buffer, *received), peer), peer);
  }
}

int listenGroups(uint32_t interfaceAddress, const std::vector<Endpoint>& groups) {
  std::vector<Socket> sockets;
  std::vector<int> fds;
  for (const Endpoint& group : groups) {
    auto socket = joinGroup(group, interfaceAddress);
    if (!socket) {
      std::fprintf(stderr, "game-standin: %s: %s\n", endpointText(group).c_str(),
                   socket.error().text.c_str());
      return 1;
    }
    // The descriptor must be read before the move below, which leaves the source at -1.
    fds.push_back(socket->fd());
    sockets.push_back(std::move(*socket));
  }
  std::printf("game-standin: listening\n");
  std::fflush(stdout);
  for (;;) {
    int ready =
        waitAnyReadable(fds.data(), static_cast<int>(fds.size()), std::chrono::milliseconds(1000));
    if (ready < 0) continue;
    char buffer[kMaxMessage];
    Endpoint from;
    if (!receiveFrom(fds[ready], buffer, sizeof buffer, from)) continue;
    std::printf("heard %s from %s\n", endpointText(groups[ready]).c_str(),
                endpointText(from).c_str());
    std::fflush(stdout);
  }
}

}  // namespace gamestandin

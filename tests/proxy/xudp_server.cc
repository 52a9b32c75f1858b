#include "tests/proxy/xudp_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstring>

#include "engine/proxy/mux_frame.h"
#include "engine/proxy/vless_header.h"

namespace vantun::proxy::testing {

namespace {

void writeFully(int fd, ByteView bytes) {
  while (!bytes.empty()) {
    ssize_t n = write(fd, bytes.data(), bytes.size());
    if (n <= 0) return;
    bytes = bytes.subspan(static_cast<size_t>(n));
  }
}

}  // namespace

void serveXudp(int fd) {
  timeval tv{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  int udp = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  Bytes in;
  bool requestRead = false, responded = false;
  for (;;) {
    pollfd polls[2] = {{fd, POLLIN, 0}, {udp, POLLIN, 0}};
    if (poll(polls, 2, 5000) <= 0) break;
    if (polls[0].revents) {
      uint8_t buffer[65536];
      ssize_t n = read(fd, buffer, sizeof buffer);
      if (n <= 0) break;
      in.insert(in.end(), buffer, buffer + n);
      size_t at = 0;
      if (!requestRead) {
        auto request = readVlessRequest(in);
        if (!request) break;
        if (!*request) continue;
        if ((*request)->command != VlessCommand::mux) break;
        requestRead = true;
        at = (*request)->size;
      }
      for (;;) {
        auto frame = readMuxFrame(ByteView(in).subspan(at));
        if (!frame || !*frame) break;
        const auto& head = (*frame)->head;
        if ((head.option & kMuxOptionData) && head.address) {
          const auto& ip = head.address->ip;
          sockaddr_in to{};
          to.sin_family = AF_INET;
          std::memcpy(&to.sin_addr, ip.data(), 4);
          to.sin_port = htons(head.address->port);
          sendto(udp, (*frame)->data.data(), (*frame)->data.size(), 0,
                 reinterpret_cast<sockaddr*>(&to), sizeof to);
        }
        at += (*frame)->size;
      }
      in.erase(in.begin(), in.begin() + static_cast<ptrdiff_t>(at));
    }
    if (polls[1].revents) {
      uint8_t buffer[65536];
      sockaddr_in from{};
      socklen_t length = sizeof from;
      ssize_t n =
          recvfrom(udp, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &length);
      if (n < 0) continue;
      Bytes out;
      if (!responded) {
        out = {0, 0};
        responded = true;
      }
      MuxFrameHead head;
      head.status = static_cast<uint8_t>(MuxStatus::keep);
      head.option = kMuxOptionData;
      head.network = MuxNetwork::udp;
      head.address = Destination::ipv4(ntohl(from.sin_addr.s_addr), ntohs(from.sin_port));
      writeMuxFrame(out, head, {buffer, static_cast<size_t>(n)});
      writeFully(fd, out);
    }
  }
  close(udp);
}

}  // namespace vantun::proxy::testing

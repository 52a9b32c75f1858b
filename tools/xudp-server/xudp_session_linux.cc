#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include "engine/proxy/mux_frame.h"
#include "tools/xudp-server/xudp_session.h"

namespace xudpserver {

using vantun::proxy::Bytes;
using vantun::proxy::ByteView;
using vantun::proxy::Destination;
using vantun::proxy::MuxFrameHead;
using vantun::proxy::MuxNetwork;
using vantun::proxy::MuxStatus;

bool writeFully(int fd, ByteView bytes) {
  while (!bytes.empty()) {
    ssize_t n = send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes = bytes.subspan(static_cast<size_t>(n));
  }
  return true;
}

namespace {

// One frame's metadata and data, with room for the read that completes it.
constexpr size_t kMaxPending = 2 + vantun::proxy::kMuxMaxMetadata + 2 + 65535 + 65536;

class Session {
 public:
  Session(int fd, const XudpSessionOptions& options) : fd_(fd), options_(options) {
    // A client that stops reading must not hold the session forever.
    timeval tv{5, 0};
    setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    udp_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  }
  ~Session() {
    if (udp_ >= 0) close(udp_);
  }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  XudpSessionCounts run(ByteView pending) {
    if (udp_ < 0) return counts_;
    in_.assign(pending.begin(), pending.end());
    if (!takeFrames()) return counts_;
    for (;;) {
      pollfd polls[2] = {{fd_, POLLIN, 0}, {udp_, POLLIN, 0}};
      int ready = poll(polls, 2, static_cast<int>(options_.idle.count()));
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) break;
      if (polls[0].revents && !readClient()) break;
      if (polls[1].revents && !answer()) break;
    }
    return counts_;
  }

 private:
  bool readClient() {
    uint8_t buffer[65536];
    ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) return true;
    if (n <= 0) return false;
    in_.insert(in_.end(), buffer, buffer + n);
    return takeFrames() && in_.size() <= kMaxPending;
  }

  // Sends every complete frame's datagram; false when the session is over.
  bool takeFrames() {
    size_t at = 0;
    bool going = true;
    while (going) {
      auto frame = vantun::proxy::readMuxFrame(ByteView(in_).subspan(at));
      if (!frame) return false;
      if (!*frame) break;
      going = take((*frame)->head, (*frame)->data);
      at += (*frame)->size;
    }
    in_.erase(in_.begin(), in_.begin() + static_cast<ptrdiff_t>(at));
    return going;
  }

  bool take(const MuxFrameHead& head, ByteView data) {
    if (head.sessionId != 0) return true;
    auto status = static_cast<MuxStatus>(head.status);
    if (status == MuxStatus::keepAlive) return true;
    if (status != MuxStatus::open && status != MuxStatus::keep) return false;
    if (head.network && *head.network != MuxNetwork::udp) return false;
    if (status == MuxStatus::open) {
      if (first_) return false;  // one session per connection
      first_ = head.address;
    }
    if (!first_) return false;  // a keep before the session was opened
    if (!(head.option & vantun::proxy::kMuxOptionData)) return true;
    const Destination& to = head.address ? *head.address : *first_;
    if (to.kind != Destination::Kind::ipv4) {
      ++counts_.dropped;
      return true;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    std::memcpy(&address.sin_addr, to.ip.data(), 4);
    address.sin_port = htons(to.port);
    if (sendto(udp_, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&address),
               sizeof address) >= 0) {
      ++counts_.datagramsOut;
    }
    return true;
  }

  bool answer() {
    uint8_t buffer[65536];
    sockaddr_in from{};
    socklen_t length = sizeof from;
    ssize_t n =
        recvfrom(udp_, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &length);
    if (n < 0) return true;  // an ICMP error for an earlier datagram: nothing to frame
    Bytes out;
    if (!responded_) {
      out = options_.responsePrefix;
      responded_ = true;
    }
    MuxFrameHead head;
    head.status = static_cast<uint8_t>(MuxStatus::keep);
    head.option = vantun::proxy::kMuxOptionData;
    head.network = MuxNetwork::udp;
    head.address = Destination::ipv4(ntohl(from.sin_addr.s_addr), ntohs(from.sin_port));
    vantun::proxy::writeMuxFrame(out, head, {buffer, static_cast<size_t>(n)});
    ++counts_.datagramsIn;
    return writeFully(fd_, out);
  }

  int fd_;
  const XudpSessionOptions& options_;
  int udp_ = -1;
  Bytes in_;
  std::optional<Destination> first_;
  bool responded_ = false;
  XudpSessionCounts counts_;
};

}  // namespace

XudpSessionCounts serveXudpSession(int fd, ByteView pending, const XudpSessionOptions& options) {
  Session session(fd, options);
  return session.run(pending);
}

}  // namespace xudpserver

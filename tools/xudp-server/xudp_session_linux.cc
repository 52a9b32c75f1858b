/*
 * Relays UDP for one client over a single stream, in one thread, with one poll loop that watches
 * the stream and the session's UDP socket. Bytes from the client collect in a buffer, are cut into
 * frames and go out as datagrams; each datagram that comes back is framed with its sender's
 * address and written to the stream. The first frame creates or takes the socket, so polling
 * starts with the stream alone. Socket use is guarded by the session's number, because a later
 * connection with the same global id may take the socket away.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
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
    // Without MSG_NOSIGNAL, writing to a closed stream would raise SIGPIPE and by default kill the
    // process.
    ssize_t n = send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    // A send timeout set on the socket also ends up here, as EAGAIN, so a stalled client counts as
    // a broken stream.
    if (n <= 0) return false;
    bytes = bytes.subspan(static_cast<size_t>(n));
  }
  return true;
}

namespace {

// One frame's metadata and data, with room for the read that completes it.
constexpr size_t kMaxPending = 2 + vantun::proxy::kMuxMaxMetadata + 2 + 65535 + 65536;

// Sessions are numbered so that a socket knows which one holds it; 0 is none.
std::atomic<uint64_t> nextSession{1};

class Session {
 public:
  Session(int fd, const XudpSessionOptions& options) : fd_(fd), options_(options) {
    // A client that stops reading must not hold the session forever.
    timeval tv{5, 0};
    setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  }
  ~Session() {
    // The socket waits for the id's next session (unless a later one has taken it already).
    if (globalId_ && options_.kept) options_.kept->release(*globalId_, number_);
  }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  XudpSessionCounts run(ByteView pending) {
    in_.assign(pending.begin(), pending.end());
    // These bytes have already left the stream, so poll would not report them; their frames must
    // be handled before the first wait.
    if (!takeFrames()) return counts_;
    for (;;) {
      pollfd polls[2] = {{fd_, POLLIN, 0}, {udp_ ? udp_->fd() : -1, POLLIN, 0}};
      int ready = poll(polls, udp_ ? 2 : 1, static_cast<int>(options_.idle.count()));
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) return ending("idle");
      if (polls[0].revents && !readClient()) break;
      // If readClient has just opened the socket, this entry was not polled and its revents is
      // still 0, so answers wait for the next round.
      if (udp_ && polls[1].revents && !answer()) break;
    }
    return counts_;
  }

 private:
  // The first reason recorded wins.
  XudpSessionCounts ending(const char* why) {
    if (counts_.end.empty()) counts_.end = why;
    return counts_;
  }

  bool readClient() {
    uint8_t buffer[65536];
    ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) return true;
    if (n <= 0) {
      ending(n == 0 ? "the client closed" : "the stream broke");
      return false;
    }
    in_.insert(in_.end(), buffer, buffer + n);
    return takeFrames() && in_.size() <= kMaxPending;
  }

  // Sends every complete frame's datagram; false when the session is over.
  bool takeFrames() {
    // Counts the bytes consumed. With frames of 40 and 60 bytes and 10 bytes of a third, it goes
    // 0, 40, 100; the last 10 stay in the buffer until more arrive.
    size_t at = 0;
    bool going = true;
    while (going) {
      auto frame = vantun::proxy::readMuxFrame(ByteView(in_).subspan(at));
      if (!frame) {
        ending("malformed frame");
        return false;
      }
      if (!*frame) break;
      going = take((*frame)->head, (*frame)->data);
      at += (*frame)->size;
    }
    in_.erase(in_.begin(), in_.begin() + static_cast<ptrdiff_t>(at));
    return going;
  }

  bool take(const MuxFrameHead& head, ByteView data) {
    // Checked before the session id, so an oversized frame for another session also ends the
    // connection.
    if (data.size() > vantun::proxy::kMuxMaxData) {
      ending("a frame of more than 8192 bytes of data");
      return false;
    }
    if (head.sessionId != 0) return true;
    auto status = static_cast<MuxStatus>(head.status);
    if (status == MuxStatus::keepAlive) return true;
    if (status != MuxStatus::open && status != MuxStatus::keep) {
      ending("the client ended the session");
      return false;
    }
    if (head.network && *head.network != MuxNetwork::udp) {
      ending("not UDP");
      return false;
    }
    // An opening frame goes on past this block, since it may carry the first datagram itself.
    if (status == MuxStatus::open) {
      if (first_) {
        ending("a second session");  // one session per connection
        return false;
      }
      first_ = head.address;
      if (!open(head)) return false;
    }
    // Also reached when the opening frame named no address. Past this point udp_ is set, because a
    // failed open has already ended the session.
    if (!first_) {
      ending("a keep frame before the session");
      return false;
    }
    if (!(head.option & vantun::proxy::kMuxOptionData)) return true;
    // A frame without an address goes to the first frame's destination, which later frames do not
    // change.
    const Destination& to = head.address ? *head.address : *first_;
    if (to.kind != Destination::Kind::ipv4) {
      ++counts_.dropped;
      return true;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    std::memcpy(&address.sin_addr, to.ip.data(), 4);
    address.sin_port = htons(to.port);
    bool sent = false;
    if (!udp_->whileHeldBy(number_, [&] {
          sent = sendto(udp_->fd(), data.data(), data.size(), 0,
                        reinterpret_cast<sockaddr*>(&address), sizeof address) >= 0;
        })) {
      return takenOver();
    }
    // A failed sendto is just not counted; the session goes on, as UDP promises no delivery.
    if (sent) ++counts_.datagramsOut;
    return true;
  }

  // The session's socket: the one kept for its global id, or a new one.
  bool open(const MuxFrameHead& head) {
    if (head.globalId && options_.kept) {
      // Set only when there is a store, so the destructor releases only what was requested from
      // it.
      globalId_ = head.globalId;
      counts_.globalId = true;
      udp_ = options_.kept->take(*globalId_, number_);
    } else {
      udp_ = openUdpSocket(number_);
    }
    if (!udp_) ending("no UDP socket");
    return udp_ != nullptr;
  }

  bool takenOver() {
    ending("its socket was taken over by a later connection");
    return false;
  }

  bool answer() {
    uint8_t buffer[65536];
    sockaddr_in from{};
    socklen_t length = sizeof from;
    ssize_t n = -1;
    if (!udp_->whileHeldBy(number_, [&] {
          n = recvfrom(udp_->fd(), buffer, sizeof buffer, MSG_DONTWAIT,
                       reinterpret_cast<sockaddr*>(&from), &length);
        })) {
      return takenOver();
    }
    // Nothing (another session read it first), or an ICMP error for an earlier datagram.
    if (n < 0) return true;
    // An empty datagram (n is 0) is still framed and passed on.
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
    if (writeFully(fd_, out)) return true;
    ending("the stream broke");
    return false;
  }

  int fd_;
  // A reference, so the caller's options must outlive the session.
  const XudpSessionOptions& options_;
  const uint64_t number_ = nextSession.fetch_add(1);
  std::shared_ptr<SharedUdpSocket> udp_;  // from the session's first frame on
  std::optional<vantun::proxy::XudpGlobalId> globalId_;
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
